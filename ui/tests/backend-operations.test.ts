// The start-up chain, submissions and the model download, drops, saves and
// settings, against the fake shell with replies given in the test's order.
import { describe, expect, it } from 'vitest';
import { DROP_HINT } from '../src/lib/backend';
import { connected, midiJob, settle, stemJob } from './harness';

const settingsReply = { gpu: 'off', splitMode: null, analytics: null, checkUpdates: false };

describe('start-up chain', () => {
  it('fills the store from the five replies, then asks for the dev autodrop', async () => {
    const { shell, ui, backend } = connected();
    const started = backend.initialiseUi();
    shell.reply('get_settings', settingsReply);
    await settle();
    shell.reply('get_status', { state: 'ready', message: null });
    await settle();
    shell.reply('stems_model_info', { installed: false, sizeMb: 158 });
    await settle();
    shell.reply('onboarded', false);
    await settle();
    shell.reply('dev_autodrop', []);
    await started;
    expect(shell.sent.map((c) => c.cmd)).toEqual(['get_settings', 'get_status', 'stems_model_info', 'onboarded', 'dev_autodrop']);
    expect(ui).toMatchObject({
      gpu: 'off', splitMode: 'stems', analyticsOn: true, checkUpdatesOn: false,
      status: 'ready', modelInstalled: false, modelSizeMb: 158, onboarded: false, showOnboarding: true, notice: '',
    });
  });

  it.each([
    [{ gpu: null, splitMode: 'song', analytics: false, checkUpdates: true }, { gpu: 'auto', splitMode: 'song', analyticsOn: false, checkUpdatesOn: true }],
    [{ splitMode: 'Song' }, { gpu: 'auto', splitMode: 'stems', analyticsOn: true, checkUpdatesOn: true }],
  ])('reads the settings %o', async (reply, expected) => {
    const { shell, ui, backend } = connected();
    shell.answer('get_settings', () => reply);
    void backend.initialiseUi();
    await settle();
    expect(ui).toMatchObject(expected);
  });

  it('checks for updates without waiting for the answer while the check is on', async () => {
    const { shell, ui, backend } = connected();
    void backend.initialiseUi();
    shell.reply('get_settings', { checkUpdates: null });
    await settle();
    expect(shell.sent.map((c) => c.cmd)).toEqual(['get_settings', 'check_updates', 'get_status']);
    shell.reply('get_status', { state: 'loading', message: null });
    await settle();
    expect(ui.status).toBe('loading');
    const update = { latest: '0.9.0', url: 'https://x.invalid', notes: null, updateAvailable: true, updateRequired: false };
    shell.reply('check_updates', update);
    await settle();
    expect(ui.update).toEqual(update);
  });

  it('keeps the load error that get_status reports when the engine failed before the page listened', async () => {
    const { shell, ui, backend } = connected();
    shell.answer('get_settings', () => ({ checkUpdates: false }));
    shell.answer('get_status', () => ({ state: 'error', message: 'ort: model failed to load' }));
    void backend.initialiseUi();
    await settle();
    expect(ui).toMatchObject({ status: 'error', error: 'ort: model failed to load' });
  });

  it.each(['get_settings', 'get_status', 'stems_model_info', 'onboarded'])(
    'a failing %s shows its error, skips the later steps and still runs the dev autodrop',
    async (failing) => {
      const { shell, ui, backend } = connected();
      const chain = ['get_settings', 'get_status', 'stems_model_info', 'onboarded'];
      shell.answer('get_settings', () => ({ checkUpdates: false, gpu: 'off' }));
      shell.answer('get_status', () => ({ state: 'ready', message: null }));
      shell.answer('stems_model_info', () => ({ installed: false, sizeMb: 150 }));
      shell.answer('onboarded', () => false);
      shell.answer('dev_autodrop', () => []);
      shell.answer(failing, () => {
        throw `${failing} broke`;
      });
      await backend.initialiseUi();
      const sent = shell.sent.map((c) => c.cmd);
      expect(sent).toEqual([...chain.slice(0, chain.indexOf(failing) + 1), 'dev_autodrop']);
      expect(ui.notice).toBe(`${failing} broke`);
      if (failing === 'get_settings') expect(ui.gpu).toBe('auto');
      expect(ui.showOnboarding).toBe(false);
    },
  );

  it('submits each autodrop entry on its own, switching to Stems only for "stems:" entries', async () => {
    const { shell, ui, backend } = connected();
    shell.answer('get_settings', () => ({ checkUpdates: false }));
    shell.answer('get_status', () => ({ state: 'ready', message: null }));
    shell.answer('stems_model_info', () => ({ installed: true, sizeMb: 158 }));
    shell.answer('onboarded', () => true);
    shell.answer('dev_autodrop', () => ['midi:/m/a.wav', 'stems:/m/b.wav', '/m/c.flac']);
    await backend.initialiseUi();
    expect(ui.view).toBe('stems');
    expect(shell.argsOf('transcribe_files')).toEqual([
      { paths: ['/m/a.wav'], stems: true },
      { paths: ['/m/c.flac'], stems: true },
    ]);
    expect(shell.argsOf('separate_files')).toEqual([{ paths: ['/m/b.wav'] }]);
  });

  it('a failing dev autodrop is silent', async () => {
    const { shell, ui, backend } = connected();
    shell.answer('get_settings', () => ({ checkUpdates: false }));
    shell.answer('get_status', () => ({ state: 'ready', message: null }));
    shell.answer('stems_model_info', () => ({ installed: true, sizeMb: 158 }));
    shell.answer('onboarded', () => true);
    shell.answer('dev_autodrop', () => {
      throw 'no';
    });
    await backend.initialiseUi();
    expect(ui.notice).toBe('');
  });
});

describe('submissions and the missing separation model', () => {
  it('a refused submission downloads the model and is sent again on model:done', async () => {
    const { shell, ui, backend } = connected();
    ui.notice = 'old';
    const submitted = backend.submitTranscription(['/m/a.wav']);
    shell.fail('transcribe_files', 'NO_STEMS_MODEL');
    await settle();
    expect(ui.waiting).toEqual([{ kind: 'midi', paths: ['/m/a.wav'] }]);
    shell.reply('download_stems_model');
    await submitted;
    expect(ui).toMatchObject({ downloading: true, notice: '' });
    shell.emit('model:progress', { received: 5, total: 10 });
    shell.emit('model:done', {});
    expect(ui).toMatchObject({ downloading: false, modelInstalled: true, waiting: [] });
    expect(shell.argsOf('transcribe_files')).toEqual([
      { paths: ['/m/a.wav'], stems: true },
      { paths: ['/m/a.wav'], stems: true },
    ]);
    shell.reply('transcribe_files', [{ id: 3, path: '/m/a.wav' }]);
    await settle();
    expect(ui.jobs.map((j) => [j.id, j.status])).toEqual([[3, 'queued']]);
  });

  it('model:error after a refusal shows the message and sends nothing again', async () => {
    const { shell, ui, backend } = connected();
    const submitted = backend.submitSeparation(['/m/a.wav']);
    shell.fail('separate_files', 'NO_STEMS_MODEL');
    await settle();
    shell.reply('download_stems_model');
    await submitted;
    shell.emit('model:error', { message: 'download failed: 503 Service Unavailable' });
    shell.emit('model:done', {});
    await settle();
    expect(ui.notice).toBe('Model download failed: download failed: 503 Service Unavailable');
    expect(shell.argsOf('separate_files')).toHaveLength(1);
  });

  it('a second refusal while the download runs waits too, and both are sent again in order', async () => {
    const { shell, ui, backend } = connected();
    const first = backend.submitTranscription(['/m/a.wav']);
    shell.fail('transcribe_files', 'NO_STEMS_MODEL');
    await settle();
    shell.reply('download_stems_model');
    await first;
    const second = backend.submitSeparation(['/m/b.wav', '/m/c.wav']);
    shell.fail('separate_files', 'NO_STEMS_MODEL');
    await second;
    expect(shell.argsOf('download_stems_model')).toHaveLength(1);
    expect(ui.waiting).toHaveLength(2);
    shell.emit('model:done', {});
    await settle();
    shell.reply('transcribe_files', [{ id: 5, path: '/m/a.wav' }]);
    await settle();
    shell.reply('separate_files', [{ id: 6, path: '/m/b.wav' }, { id: 7, path: '/m/c.wav' }]);
    await settle();
    expect(shell.sent.map((c) => c.cmd).slice(-2)).toEqual(['transcribe_files', 'separate_files']);
    expect(ui.jobs.map((j) => j.id)).toEqual([5]);
    expect(ui.stemJobs.map((j) => j.id)).toEqual([6, 7]);
  });

  it('a refusal whose download start is refused because one already runs keeps waiting', async () => {
    const { shell, ui, backend } = connected();
    const first = backend.submitTranscription(['/m/a.wav']);
    const second = backend.submitTranscription(['/m/b.wav']);
    shell.fail('transcribe_files', 'NO_STEMS_MODEL');
    shell.fail('transcribe_files', 'NO_STEMS_MODEL');
    await settle();
    expect(shell.argsOf('download_stems_model')).toHaveLength(2);
    shell.reply('download_stems_model');
    shell.fail('download_stems_model', 'a download is already in progress');
    await Promise.all([first, second]);
    expect(ui.notice).toBe('');
    expect(ui.waiting.map((w) => w.paths)).toEqual([['/m/a.wav'], ['/m/b.wav']]);
    shell.emit('model:done', {});
    await settle();
    shell.reply('transcribe_files', [{ id: 1, path: '/m/a.wav' }]);
    await settle();
    shell.reply('transcribe_files', [{ id: 2, path: '/m/b.wav' }]);
    await settle();
    expect(ui.jobs.map((j) => j.path)).toEqual(['/m/a.wav', '/m/b.wav']);
  });

  it('a download start failing otherwise drops that submission and shows the error', async () => {
    const { shell, ui, backend } = connected();
    const submitted = backend.submitTranscription(['/m/a.wav']);
    shell.fail('transcribe_files', 'NO_STEMS_MODEL');
    await settle();
    shell.fail('download_stems_model', 'no data directory');
    await submitted;
    expect(ui).toMatchObject({ waiting: [], downloading: false, notice: 'no data directory' });
  });

  it('a download that ends before its start is answered is not shown as running', async () => {
    const { shell, ui, backend } = connected();
    const started = backend.startModelDownload();
    shell.emit('model:done', {});
    shell.reply('download_stems_model');
    await started;
    expect(ui).toMatchObject({ downloading: false, modelInstalled: true });
  });

  it('any other refusal is the notice, unchanged', async () => {
    const { shell, ui, backend } = connected();
    const submitted = backend.submitTranscription([]);
    shell.fail('transcribe_files', 'no files given');
    await submitted;
    expect(ui).toMatchObject({ notice: 'no files given', waiting: [] });
    expect(shell.argsOf('download_stems_model')).toHaveLength(0);
  });

  it('the split mode "song" transcribes without stems', async () => {
    const { shell, ui, backend } = connected();
    ui.splitMode = 'song';
    void backend.submitTranscription(['/m/a.wav']);
    expect(shell.argsOf('transcribe_files')).toEqual([{ paths: ['/m/a.wav'], stems: false }]);
  });

  it('startModelDownload resets the figures and puts its failure into the settings note', async () => {
    const { shell, ui, backend } = connected();
    Object.assign(ui, { dlReceived: 9, dlTotal: 10, settingsNote: 'old' });
    const started = backend.startModelDownload();
    expect(ui).toMatchObject({ dlReceived: 0, dlTotal: 0, settingsNote: '' });
    shell.fail('download_stems_model', 'a download is already in progress');
    await started;
    expect(ui).toMatchObject({ settingsNote: 'a download is already in progress', notice: '' });
  });

  it('cancelling the download ends in the notice of the cancelled download', async () => {
    const { shell, ui, backend } = connected();
    ui.downloading = true;
    backend.cancelModelDownload();
    expect(shell.sent.map((c) => c.cmd)).toEqual(['cancel_download']);
    shell.fail('cancel_download', 'ignored');
    shell.emit('model:error', { message: 'download cancelled' });
    await settle();
    expect(ui).toMatchObject({ downloading: false, notice: 'Model download failed: download cancelled' });
  });

  it('cancelJob sends the id and changes nothing, also when it fails', async () => {
    const { shell, ui, backend } = connected();
    ui.jobs = [midiJob(1, { status: 'working' })];
    const before = ui.jobs;
    const cancelled = backend.cancelJob(1);
    shell.fail('cancel_job', 'x');
    await cancelled;
    expect(shell.argsOf('cancel_job')).toEqual([{ id: 1 }]);
    expect(ui.jobs).toBe(before);
    expect(ui.notice).toBe('');
  });

  it('clearing finished jobs keeps queued and working ones in order', () => {
    const { ui, backend } = connected();
    const kept = [midiJob(2, { status: 'working' }), midiJob(4)];
    ui.jobs = [midiJob(1, { status: 'done' }), kept[0], midiJob(3, { status: 'error' }), kept[1], midiJob(5, { status: 'cancelled' })];
    ui.stemJobs = [stemJob(6, { status: 'done' })];
    backend.clearFinishedJobs();
    backend.clearFinishedStemJobs();
    expect(ui.jobs).toEqual(kept);
    expect(ui.jobs[0]).toBe(kept[0]);
    expect(ui.stemJobs).toEqual([]);
  });
});

describe('the end of a model download, whatever order its reply and events come in', () => {
  type Arrival = 'reply' | 'progress' | 'end';
  // The download's events come in the order they were sent; the reply to
  // download_stems_model can come before, between or after them.
  const ORDERS = [
    ['reply', 'progress', 'end'],
    ['progress', 'reply', 'end'],
    ['progress', 'end', 'reply'],
    ['reply', 'end'],
    ['end', 'reply'],
  ].map((order) => ({ order: order as Arrival[], arrivals: order.join(', ') }));
  const REFUSED = 'download failed: connection refused (127.0.0.1:9)';

  /** Lets each reply and event arrive as a message of its own, handled before the next. */
  async function arrive(shell: ReturnType<typeof connected>['shell'], order: Arrival[], end: 'model:error' | 'model:done') {
    for (const arrival of order) {
      if (arrival === 'reply') shell.reply('download_stems_model');
      else if (arrival === 'progress') shell.emit('model:progress', { received: 0, total: 1000 });
      else shell.emit(end, end === 'model:error' ? { message: REFUSED } : {});
      await settle();
    }
  }

  async function refusedDrop() {
    const page = connected();
    await settle();
    page.shell.emit('lirra://drag-drop', { paths: ['/m/first song.wav'] });
    page.shell.fail('transcribe_files', 'NO_STEMS_MODEL: the separation model is not installed');
    await settle();
    expect(page.shell.argsOf('download_stems_model')).toHaveLength(1);
    return page;
  }

  it.each(ORDERS)('a refused drop, then $arrivals of a failed download: the failure stays reported', async ({ order }) => {
    const { shell, ui } = await refusedDrop();
    await arrive(shell, order, 'model:error');
    expect(ui).toMatchObject({ notice: 'Model download failed: ' + REFUSED, downloading: false, waiting: [], jobs: [] });
    expect(shell.argsOf('transcribe_files')).toHaveLength(1);
    expect(shell.pending).toEqual([]);
  });

  it.each(ORDERS)('a refused drop, then $arrivals of a finished download: the song is sent again once', async ({ order }) => {
    const { shell, ui } = await refusedDrop();
    shell.answer('transcribe_files', () => [{ id: 7, path: '/m/first song.wav' }]);
    await arrive(shell, order, 'model:done');
    expect(ui).toMatchObject({ notice: '', downloading: false, modelInstalled: true, waiting: [] });
    expect(ui.jobs.map((j) => [j.id, j.status])).toEqual([[7, 'queued']]);
    expect(shell.argsOf('transcribe_files')).toHaveLength(2);
  });

  it.each(ORDERS)('a resubmission refused after $arrivals of the download keeps its own notice', async ({ order }) => {
    const { shell, ui } = await refusedDrop();
    shell.answer('transcribe_files', () => {
      throw 'transcription worker is not running';
    });
    await arrive(shell, order, 'model:done');
    expect(ui).toMatchObject({ notice: 'transcription worker is not running', downloading: false, jobs: [] });
  });

  it.each(ORDERS)('the Settings download, then $arrivals of a failed download: the failure stays reported', async ({ order }) => {
    const { shell, ui, backend } = connected();
    const started = backend.startModelDownload();
    await arrive(shell, order, 'model:error');
    await started;
    expect(ui).toMatchObject({ notice: 'Model download failed: ' + REFUSED, downloading: false, settingsNote: '' });
  });
});

describe('drops', () => {
  it.each([
    { what: 'a text file alone', view: 'midi', paths: ['/m/readme.txt'], notice: DROP_HINT, sent: [], viewAfter: 'midi' },
    { what: 'an aac file', view: 'midi', paths: ['/m/a.aac'], notice: '', sent: [['transcribe_files', ['/m/a.aac']]], viewAfter: 'midi' },
    { what: 'a mix of audio and text', view: 'midi', paths: ['/m/a.txt', '/m/b.MP3'], notice: '', sent: [['transcribe_files', ['/m/b.MP3']]], viewAfter: 'midi' },
    { what: 'audio on the Settings screen', view: 'settings', paths: ['/m/a.wav'], notice: '', sent: [['transcribe_files', ['/m/a.wav']]], viewAfter: 'midi' },
    { what: 'audio on the Stems screen', view: 'stems', paths: ['/m/a.wav', '/m/b.ogg'], notice: '', sent: [['separate_files', ['/m/a.wav', '/m/b.ogg']]], viewAfter: 'stems' },
  ])('$what', async ({ view, paths, notice, sent, viewAfter }) => {
    const { shell, ui } = connected();
    await settle();
    Object.assign(ui, { view, dragOver: true });
    shell.emit('lirra://drag-drop', { paths });
    expect(ui).toMatchObject({ dragOver: false, notice, view: viewAfter });
    expect(shell.sent.map((c) => [c.cmd, c.args?.paths])).toEqual(sent);
  });
});

describe('file dialogs and saves', () => {
  const done = midiJob(1, {
    path: 'C:\\Music\\take.flac',
    status: 'done',
    result: { midiPath: '/o/job-1/take.mid', xmlPath: null, tracks: [], tempo: null, key: null, duration: 1, stems: false },
  });

  it('browsing offers the audio filter and submits what was chosen', async () => {
    const { shell, backend } = connected();
    shell.answerOpen('/m/one.wav');
    shell.answerOpen(['/m/a.wav', '/m/b.wav']);
    shell.answerOpen(null);
    void backend.browseAudioFiles('midi');
    await settle();
    void backend.browseAudioFiles('stems');
    await settle();
    await backend.browseAudioFiles('stems');
    expect(shell.dialogs[0].options).toEqual({
      multiple: true,
      filters: [{ name: 'Audio', extensions: ['mp3', 'wav', 'flac', 'm4a', 'aac', 'ogg'] }],
    });
    expect(shell.sent.map((c) => [c.cmd, c.args?.paths])).toEqual([
      ['transcribe_files', ['/m/one.wav']],
      ['separate_files', ['/m/a.wav', '/m/b.wav']],
    ]);
  });

  it('saveMidi proposes the song name, copies and reports the saved file', async () => {
    const { shell, ui, backend } = connected();
    shell.answerSave('/home/ann/take.mid');
    const saving = backend.saveMidi(done);
    await settle();
    shell.reply('export_file');
    await saving;
    expect(shell.dialogs[0].options).toEqual({ defaultPath: 'take.mid', filters: [{ name: 'MIDI', extensions: ['mid'] }] });
    expect(shell.argsOf('export_file')).toEqual([{ src: '/o/job-1/take.mid', dest: '/home/ann/take.mid' }]);
    expect(ui.notice).toBe('Saved take.mid');
  });

  it.each([
    { what: 'a cancelled dialog', answer: null, failure: undefined, notice: 'Saved earlier.mid' },
    { what: 'a failed copy', answer: '/x/t.mid', failure: 'could not write /x/t.mid: Permission denied', notice: 'could not write /x/t.mid: Permission denied' },
  ])('saveMidi with $what', async ({ answer, failure, notice }) => {
    const { shell, ui, backend } = connected();
    ui.notice = 'Saved earlier.mid';
    shell.answerSave(answer);
    if (failure) shell.answer('export_file', () => { throw failure; });
    await backend.saveMidi(done);
    expect(ui.notice).toBe(notice);
    expect(ui.jobs).toEqual([]);
  });

  it('saveSheet and saveMidi do nothing without their file', async () => {
    const { shell, backend } = connected();
    await backend.saveSheet(done);
    await backend.saveMidi(midiJob(2));
    expect(shell.dialogs).toEqual([]);
  });

  it('saveSheet names the notation programs', async () => {
    const { shell, ui, backend } = connected();
    shell.answerSave('/x/take.musicxml');
    shell.answer('export_sheet', () => null);
    await backend.saveSheet({ ...done, result: { ...done.result!, xmlPath: '/o/job-1/take.musicxml' } });
    expect(shell.dialogs[0].options).toEqual({ defaultPath: 'take.musicxml', filters: [{ name: 'MusicXML', extensions: ['musicxml', 'xml'] }] });
    expect(ui.notice).toBe('Saved take.musicxml. Opens in MuseScore, Finale, Sibelius and Dorico.');
  });

  it('saveStem proposes "track - stem.wav"', async () => {
    const { shell, ui, backend } = connected();
    shell.answerSave('/x/take - vocals.wav');
    shell.answer('export_file', () => null);
    await backend.saveStem('take', { name: 'vocals', path: '/o/job-2/vocals.wav' });
    expect(shell.dialogs[0].options).toEqual({ defaultPath: 'take - vocals.wav', filters: [{ name: 'WAV audio', extensions: ['wav'] }] });
    expect(ui.notice).toBe('Saved take - vocals.wav');
  });

  it.each([
    { answer: 'C:\\Out', sent: true, notice: 'Saved 3 files to C:\\Out' },
    { answer: ['C:\\Out'], sent: true, notice: 'Saved 3 files to C:\\Out' },
    { answer: ['C:\\A', 'C:\\B'], sent: false, notice: '' },
    { answer: null, sent: false, notice: '' },
  ])('saveAllToFolder with the folder answer $answer', async ({ answer, sent, notice }) => {
    const { shell, ui, backend } = connected();
    shell.answerOpen(answer);
    shell.answer('export_all', () => 3);
    const files = ['drums', 'bass', 'vocals'].map((name) => ({ name, path: `/o/job-2/${name}.wav` }));
    await backend.saveAllToFolder('take', files);
    expect(shell.dialogs[0].options).toEqual({ directory: true });
    expect(shell.argsOf('export_all')).toEqual(
      sent ? [{ srcs: files.map((f) => f.path), names: ['drums', 'bass', 'vocals'], dir: 'C:\\Out', track: 'take' }] : [],
    );
    expect(ui.notice).toBe(notice);
  });
});

describe('settings, onboarding and updates', () => {
  it('persistSettings always sends the whole record and notes a failure', async () => {
    const { shell, ui, backend } = connected();
    Object.assign(ui, { gpu: 'off', splitMode: 'song', analyticsOn: false, checkUpdatesOn: true });
    shell.answer('set_settings', () => {
      throw 'writing settings.json: disk full';
    });
    await backend.persistSettings();
    expect(shell.argsOf('set_settings')).toEqual([{ settings: { gpu: 'off', splitMode: 'song', analytics: false, checkUpdates: true } }]);
    expect(ui.settingsNote).toBe('writing settings.json: disk full');
  });

  it('finishOnboarding closes the wizard, stores the marker and the settings, ignoring a marker failure', async () => {
    const { shell, ui, backend } = connected();
    Object.assign(ui, { showOnboarding: true, onboarded: false });
    backend.finishOnboarding();
    expect(ui).toMatchObject({ showOnboarding: false, onboarded: true });
    expect(shell.sent.map((c) => c.cmd)).toEqual(['set_onboarded', 'set_settings']);
    expect(shell.argsOf('set_onboarded')).toEqual([{ on: true }]);
    shell.fail('set_onboarded', 'no config directory');
    shell.reply('set_settings');
    await settle();
    expect(ui.notice).toBe('');
    expect(ui.settingsNote).toBe('');
  });

  it('a failed update check leaves update unset', async () => {
    const { shell, ui, backend } = connected();
    const checking = backend.checkForUpdates();
    shell.fail('check_updates', 'update service unreachable');
    await checking;
    expect(ui.update).toBeNull();
    expect(ui.notice).toBe('');
  });

  it('openUpdatePage sends the url only when the record has one', () => {
    const { shell, ui, backend } = connected();
    ui.update = { latest: '1.0.0', url: null, notes: null, updateAvailable: true, updateRequired: false };
    backend.openUpdatePage();
    ui.update = { ...ui.update, url: 'https://quorvel.invalid/get' };
    backend.openUpdatePage();
    expect(shell.argsOf('open_update_url')).toEqual([{ url: 'https://quorvel.invalid/get' }]);
  });
});
