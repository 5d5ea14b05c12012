// The MIDI screen mounted over the fake shell: its texts, the rows of jobs in
// every state, the result panel's tab and track rules, players, and saving.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import MidiView from '../src/components/MidiView.svelte';
import { shell } from '../src/shell/fake';
import { ui } from '../src/lib/state.svelte';
import { activeTrackOf, jobStatusText, keyBadge, splitModeLabel, tabLabel, tempoBadge } from '../src/lib/midiScreen';
import type { ResultTrack, TranscriptionResult } from '../src/shell';
import { midiJob, settle } from './harness';
import { RecordingContext } from './recording-context';

const dir = '/data/output/job-1/';
const track = (name: string, notes = 0): ResultTrack => ({
  name,
  notes: Array.from({ length: notes }, (_, i) => ({ start: i, end: i + 0.5, pitch: 60 + i, amplitude: 0.8 })),
  audioPath: `${dir}${name}.wav`,
  midiPath: notes > 0 ? `${dir}${name}.mid` : null,
});
const perInstrument = (fields: Partial<TranscriptionResult> = {}): TranscriptionResult => ({
  midiPath: `${dir}take.mid`,
  xmlPath: `${dir}take.musicxml`,
  tracks: [track('drums'), track('bass', 3), track('other', 2), track('vocals', 5), track('guitar', 1)],
  tempo: 119.5,
  key: 'A minor',
  duration: 12,
  stems: true,
  ...fields,
});
const wholeSong = (fields: Partial<TranscriptionResult> = {}): TranscriptionResult => ({
  midiPath: `${dir}take.mid`,
  xmlPath: null,
  tracks: [{ ...track('notes', 4), audioPath: `${dir}source.flac` }],
  tempo: null,
  key: null,
  duration: 30,
  stems: false,
  ...fields,
});
const done = (id: number, result: TranscriptionResult, fields = {}) =>
  midiJob(id, { status: 'done', result, path: `/music/take${id}.flac`, name: `take${id}.flac`, ...fields });

let target: HTMLElement;
let view: ReturnType<typeof mount>;
const all = (selector: string, root: ParentNode = target) => [...root.querySelectorAll<HTMLElement>(selector)];
const texts = (selector: string, root: ParentNode = target) => all(selector, root).map((e) => e.textContent?.replace(/\s+/g, ' ').trim());
const rows = () => all('article.job');
const click = (element: Element | undefined) => {
  (element as HTMLElement).click();
  flushSync();
};
const button = (label: string, root: ParentNode = target) =>
  all('button', root).find((b) => b.textContent?.trim() === label) as HTMLButtonElement;

beforeEach(() => {
  shell.reset();
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(
    () => new RecordingContext() as unknown as CanvasRenderingContext2D,
  );
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
  vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => {});
  target = document.createElement('div');
  document.body.append(target);
  view = mount(MidiView, { target });
  flushSync();
});

afterEach(() => {
  unmount(view);
  target.remove();
  vi.restoreAllMocks();
  Object.assign(ui, { view: 'midi', notice: '', jobs: [], splitMode: 'stems' });
});

describe('screen rules', () => {
  it.each([
    ['queued', 0, 0, 'queued'],
    ['working', 0, 0, 'transcribing 0%'],
    ['working', 1, 8, 'transcribing 13%'],
    ['done', 0, 0, 'done'],
    ['cancelled', 0, 0, 'cancelled'],
    ['error', 0, 0, 'failed'],
    ['odd', 0, 0, 'failed'],
  ] as const)('a %s job at %i of %i reads %s', (status, done, total, text) =>
    expect(jobStatusText({ status: status as 'queued', done, total })).toBe(text));

  it.each([
    [119.5, '♩ 120 BPM'],
    [95.5, '♩ 96 BPM'],
    [0, null],
    [null, null],
  ])('a tempo of %s reads %s', (tempo, text) => expect(tempoBadge(tempo)).toBe(text));

  it('keys, labels and tabs', () => {
    expect([keyBadge('F# major'), keyBadge(''), keyBadge(null)]).toEqual(['F# major', null, null]);
    expect([splitModeLabel('song'), splitModeLabel('stems'), splitModeLabel('other')]).toEqual([
      'Split by song',
      'Split by stems',
      'Split by stems',
    ]);
    expect(['drums', 'notes', 'guitar', 'piano', 'constructor'].map((name) => tabLabel({ name }))).toEqual([
      '🥁 drums ',
      '🎼 notes ',
      '• guitar ',
      '• piano ',
      '• constructor ',
    ]);
  });

  it.each([
    { activeTrack: 1, name: 'bass' },
    { activeTrack: 9, name: 'drums' },
    { activeTrack: -1, name: 'drums' },
  ])('active track $activeTrack shows $name', ({ activeTrack, name }) =>
    expect(activeTrackOf({ activeTrack, result: perInstrument() })?.name).toBe(name));

  it('a job without a result or without tracks has no active track', () => {
    expect(activeTrackOf({ activeTrack: 0 })).toBeUndefined();
    expect(activeTrackOf({ activeTrack: 0, result: perInstrument({ tracks: [] }) })).toBeUndefined();
  });
});

describe('the MIDI screen', () => {
  it('without jobs shows the drop zone, whose mode line and the mode button follow the split mode', async () => {
    expect(texts('.view-head .view-title, .view-head .view-sub')).toEqual([
      'MIDI',
      'A recording becomes MIDI and sheet music, with tempo and key, and a slow-down practice player.',
    ]);
    expect(texts('.dropzone > span')).toEqual([
      '♪♫',
      'Drop a song anywhere',
      'or click to browse: mp3, wav, flac, m4a, ogg',
      'Vocals, bass, drums and other are separated first and transcribed one by one.',
    ]);
    ui.splitMode = 'song';
    flushSync();
    expect(texts('.dropzone .dz-sub')[1]).toBe('The whole mix is transcribed as one part.');
    const mode = target.querySelector('.view-head .mode') as HTMLButtonElement;
    expect([mode.textContent?.trim(), mode.title]).toEqual(['Split by song', 'Change in Settings']);

    shell.answerOpen(['/music/a.mp3', '/music/b.wav']);
    click(target.querySelector('.dropzone') ?? undefined);
    await settle();
    expect(shell.dialogs[0].options).toEqual({ multiple: true, filters: [{ name: 'Audio', extensions: ['mp3', 'wav', 'flac', 'm4a', 'aac', 'ogg'] }] });
    shell.reply('transcribe_files', [{ id: 1, path: '/music/a.mp3' }, { id: 2, path: '/music/b.wav' }]);
    await settle();
    flushSync();
    expect(target.querySelector('.dropzone')).toBeNull();
    expect(texts('.job .job-name')).toEqual(['a.mp3', 'b.wav']);

    click(mode);
    expect(ui.view).toBe('settings');
  });

  it('shows each job state in its row', async () => {
    ui.jobs = [
      midiJob(1),
      midiJob(2, { status: 'working' }),
      midiJob(3, { status: 'working', done: 1, total: 3 }),
      midiJob(4, { status: 'error', error: 'no notes detected in this track' }),
      midiJob(5, { status: 'cancelled' }),
    ];
    flushSync();
    const [queued, starting, running, failed, cancelled] = rows();
    expect(texts('.job-status')).toEqual(['queued', 'transcribing 0%', 'transcribing 33%', 'failed', 'cancelled']);
    expect(all('.job-status').map((e) => e.className.split(' ').filter((c) => !c.startsWith('svelte-')))).toEqual([
      ['job-status', 'queued'],
      ['job-status', 'working'],
      ['job-status', 'working'],
      ['job-status', 'error'],
      ['job-status', 'cancelled'],
    ]);
    expect(queued.querySelector('.job-name')?.getAttribute('title')).toBe('/music/song1.wav');
    expect(texts('button', queued)).toEqual([]);
    expect(queued.querySelector('progress')).toBeNull();
    const bar = starting.querySelector('progress.job-progress') as HTMLProgressElement;
    expect([bar.value, bar.max]).toEqual([0, 1]);
    expect([(running.querySelector('progress') as HTMLProgressElement).value, (running.querySelector('progress') as HTMLProgressElement).max]).toEqual([1, 3]);
    expect(failed.classList.contains('failed')).toBe(true);
    expect(texts('.job-error', failed)).toEqual(['no notes detected in this track']);
    expect(cancelled.children).toHaveLength(1);

    click(button('Cancel', running));
    expect(shell.argsOf('cancel_job')).toEqual([{ id: 3 }]);
    await settle();
    expect(texts('.job-status', running)).toEqual(['transcribing 33%']);
  });

  it('a per-instrument result shows badges, saves, tabs with counts, and the drums as audio only', () => {
    ui.jobs = [done(1, perInstrument())];
    flushSync();
    const [row] = rows();
    expect(texts('.job-head .badge', row)).toEqual(['♩ 120 BPM', 'A minor']);
    expect(texts('.job-head button', row)).toEqual(['Save stems…', 'Save sheet…', 'Save MIDI…']);
    expect(button('Save MIDI…', row).classList.contains('primary')).toBe(true);
    expect(texts('.result .tabs .tab', row)).toEqual(['🥁 drums', '🎸 bass 3', '🎹 other 2', '🎤 vocals 5', '• guitar 1']);
    expect(all('.tab', row).map((t) => t.querySelector('.tab-count') !== null)).toEqual([false, true, true, true, true]);
    expect(all('.tab.active', row).map((t) => t.textContent?.trim())).toEqual(['🥁 drums']);
    expect(texts('.no-roll.muted', row)).toEqual([
      'Drums are kept as audio for practice. Rhythm has no pitched notes to chart.',
    ]);
    expect(row.querySelector('.roll')).toBeNull();
    const audio = row.querySelector('.player-row audio') as HTMLAudioElement;
    expect([audio.controls, audio.preload, audio.getAttribute('src')]).toEqual([
      true,
      'metadata',
      shell.convertFileSrc(`${dir}drums.wav`),
    ]);
    expect(texts('.player-row .speeds .speed', row)).toEqual(['0.5×', '0.75×', '1×']);
    expect(texts('.speed.active', row)).toEqual(['1×']);
    // Layout order inside the result panel.
    expect(all('.result > *', row).map((e) => e.className.split(' ')[0])).toEqual(['tabs', 'no-roll', 'player-row']);
  });

  it('a tab shows its track\'s roll and player; a chosen speed carries over to the new track', () => {
    ui.jobs = [done(1, perInstrument())];
    flushSync();
    const first = target.querySelector('audio') as HTMLAudioElement;
    click(button('0.75×'));
    expect(ui.jobs[0].speed).toBe(0.75);
    expect([first.playbackRate, first.defaultPlaybackRate]).toEqual([0.75, 0.75]);
    expect(texts('.speed.active')).toEqual(['0.75×']);

    click(all('.tab')[3]);
    expect(ui.jobs[0]).toMatchObject({ activeTrack: 3, playTime: 0 });
    expect(all('.tab.active').map((t) => t.textContent?.trim())).toEqual(['🎤 vocals 5']);
    expect(target.querySelector('.roll canvas')).not.toBeNull();
    expect(target.querySelector('.no-roll')).toBeNull();
    const second = target.querySelector('audio') as HTMLAudioElement;
    expect(second).not.toBe(first);
    expect(second.getAttribute('src')).toBe(shell.convertFileSrc(`${dir}vocals.wav`));
    expect([second.playbackRate, second.defaultPlaybackRate, second.preservesPitch]).toEqual([0.75, 0.75, true]);
  });

  it('a whole-song result has no tabs and no "Save stems…"; its roll and player show', () => {
    ui.jobs = [done(1, wholeSong()), done(2, perInstrument({ tracks: [track('bass', 2)], tempo: 0, key: '' }))];
    flushSync();
    const [song, single] = rows();
    expect(song.querySelector('.tabs')).toBeNull();
    expect(song.querySelector('.badge')).toBeNull();
    expect(texts('.job-head button', song)).toEqual(['Save MIDI…']);
    expect(song.querySelector('.roll canvas')).not.toBeNull();
    expect(song.querySelector('audio')?.getAttribute('src')).toBe(shell.convertFileSrc(`${dir}source.flac`));
    expect(single.querySelector('.tabs')).toBeNull();
    expect(single.querySelector('.badge')).toBeNull();
    expect(texts('.job-head button', single)).toEqual(['Save sheet…', 'Save MIDI…']);
  });

  it('an active track past the end shows the first track with no tab marked', () => {
    ui.jobs = [done(1, perInstrument(), { activeTrack: 7 })];
    flushSync();
    expect(target.querySelector('.tab.active')).toBeNull();
    expect(target.querySelector('.no-roll')).not.toBeNull();
    expect(target.querySelector('audio')?.getAttribute('src')).toBe(shell.convertFileSrc(`${dir}drums.wav`));
  });

  it('a playing job\'s new records keep its row and its player', () => {
    ui.jobs = [done(1, wholeSong()), midiJob(2, { status: 'working' })];
    flushSync();
    const [row] = rows();
    const audio = row.querySelector('audio');
    for (const playTime of [0.5, 1, 1.5]) {
      ui.patchJob(1, { playTime });
      ui.patchJob(2, { done: playTime * 2, total: 10 });
      flushSync();
    }
    expect(rows()[0]).toBe(row);
    expect(row.querySelector('audio')).toBe(audio);
  });

  it('starting one player pauses every other audio element of the page', () => {
    ui.jobs = [done(1, wholeSong()), done(2, perInstrument())];
    flushSync();
    const [a, b] = all('audio') as HTMLAudioElement[];
    const paused: Element[] = [];
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(function (this: HTMLMediaElement) {
      paused.push(this);
    });
    b.dispatchEvent(new Event('play'));
    expect(paused).toEqual([a]);
  });

  it('a removed player or roll lets go of its media: on "Clear finished" and on a track switch', () => {
    const loaded: HTMLMediaElement[] = [];
    vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(function (this: HTMLMediaElement) {
      loaded.push(this);
    });
    ui.jobs = [done(1, perInstrument()), midiJob(2, { status: 'working' })];
    flushSync();
    const first = target.querySelector('audio')!;
    expect(first.getAttribute('src')).toContain(encodeURIComponent(`${dir}drums.wav`));
    click(all('.tab')[1]);
    const second = target.querySelector('audio')!;
    expect(second).not.toBe(first);
    expect([first.hasAttribute('src'), loaded]).toEqual([false, [first]]);
    expect(second.getAttribute('src')).toContain(encodeURIComponent(`${dir}bass.wav`));
    const canvas = target.querySelector('canvas')!;
    canvas.width = 700;

    click(button('Clear finished'));
    expect(target.querySelector('audio, canvas')).toBeNull();
    expect([second.hasAttribute('src'), loaded]).toEqual([false, [first, second]]);
    expect([canvas.width, canvas.height]).toEqual([0, 0]);
  });

  it('"Clear finished" keeps the running and queued rows in their order, untouched', () => {
    ui.jobs = [
      done(1, wholeSong()),
      midiJob(2, { status: 'working' }),
      midiJob(3, { status: 'error' }),
      midiJob(4),
      midiJob(5, { status: 'cancelled' }),
    ];
    flushSync();
    const running = rows()[1];
    click(button('Clear finished'));
    expect(ui.jobs.map((j) => j.id)).toEqual([2, 4]);
    expect(rows()[0]).toBe(running);
    ui.jobs = [];
    flushSync();
    expect(target.querySelector('.dropzone')).not.toBeNull();
  });
});

describe('saving from the MIDI screen', () => {
  beforeEach(() => {
    ui.jobs = [done(1, perInstrument())];
    flushSync();
  });

  it('"Save MIDI…" proposes the song\'s name, copies the song\'s MIDI file and names the saved file', async () => {
    shell.answerSave('/home/me/take.mid');
    shell.answer('export_file', () => null);
    click(button('Save MIDI…'));
    await settle();
    expect(shell.dialogs).toEqual([{ kind: 'save', options: { defaultPath: 'take1.mid', filters: [{ name: 'MIDI', extensions: ['mid'] }] } }]);
    expect(shell.argsOf('export_file')).toEqual([{ src: `${dir}take.mid`, dest: '/home/me/take.mid' }]);
    expect(ui.notice).toBe('Saved take.mid');
  });

  it('"Save sheet…" copies the score and says where it opens', async () => {
    shell.answerSave('C:\\Scores\\take.musicxml');
    shell.answer('export_sheet', () => null);
    click(button('Save sheet…'));
    await settle();
    expect(shell.dialogs[0].options).toEqual({
      defaultPath: 'take1.musicxml',
      filters: [{ name: 'MusicXML', extensions: ['musicxml', 'xml'] }],
    });
    expect(shell.argsOf('export_sheet')).toEqual([{ src: `${dir}take.musicxml`, dest: 'C:\\Scores\\take.musicxml' }]);
    expect(ui.notice).toBe('Saved take.musicxml. Opens in MuseScore, Finale, Sibelius and Dorico.');
  });

  it('"Save stems…" copies every track\'s audio, drums included, in track order, into the chosen folder', async () => {
    shell.answerOpen('/home/me/out');
    shell.answer('export_all', () => 5);
    click(button('Save stems…'));
    await settle();
    expect(shell.dialogs[0]).toEqual({ kind: 'open', options: { directory: true } });
    expect(shell.argsOf('export_all')).toEqual([
      {
        srcs: ['drums', 'bass', 'other', 'vocals', 'guitar'].map((n) => `${dir}${n}.wav`),
        names: ['drums', 'bass', 'other', 'vocals', 'guitar'],
        dir: '/home/me/out',
        track: 'take1',
      },
    ]);
    expect(ui.notice).toBe('Saved 5 files to /home/me/out');
  });

  it('a failed copy shows its error text; a cancelled dialog shows nothing', async () => {
    shell.answerSave('/ro/take.mid');
    shell.answer('export_file', () => {
      throw 'could not write /ro/take.mid: Permission denied';
    });
    click(button('Save MIDI…'));
    await settle();
    expect(ui.notice).toBe('could not write /ro/take.mid: Permission denied');
    ui.notice = '';
    shell.answerSave(null);
    click(button('Save MIDI…'));
    await settle();
    expect(ui.notice).toBe('');
    expect(shell.argsOf('export_file')).toHaveLength(1);
    expect(ui.jobs[0].status).toBe('done');
  });
});
