// The Stems screen over the page's store and the fake shell.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import StemsView from '../src/components/StemsView.svelte';
import { stemStatusText } from '../src/lib/stems';
import type { StemJob } from '../src/lib/state.svelte';
import { stemJob } from './harness';
import { flushSync, mountPage, resetPage, settled, shell, ui, type Mounted } from './page';

const STEMS = ['drums', 'bass', 'other', 'vocals', 'guitar', 'piano', 'instrumental'].map((name) => ({
  name,
  path: `/data/output/job-7/${name}.wav`,
}));

describe('the Stems screen', () => {
  let page: Mounted;
  beforeEach(() => {
    resetPage();
    // jsdom plays no media: a removed player's release does nothing here.
    vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => {});
  });
  afterEach(() => page.destroy());

  const show = (...jobs: StemJob[]) => {
    ui.stemJobs = jobs;
    page = mountPage(StemsView);
  };

  it('an empty list shows the drop zone, whose dialog submits the chosen songs as queued cards', async () => {
    show();
    expect(page.text('.view-title')).toBe('Stems');
    expect(page.text('.view-sub')).toBe(
      'Split a song into vocals, drums, bass and other, plus an instrumental without the vocals. Each stem saves as a WAV file.',
    );
    expect(page.texts('.dropzone > span')).toEqual([
      '≋',
      'Drop a song anywhere',
      'or click to browse: mp3, wav, flac, m4a, ogg',
      'Vocals, drums, bass, other and an instrumental, saved as WAV.',
    ]);
    expect(page.target.querySelector('.jobs-bar')).toBeNull();

    shell.answerOpen(['/m/a.mp3', '/m/a.mp3']);
    page.target.querySelector<HTMLButtonElement>('.dropzone')!.click();
    await settled();
    expect(shell.dialogs[0].options).toEqual({ multiple: true, filters: [{ name: 'Audio', extensions: ['mp3', 'wav', 'flac', 'm4a', 'aac', 'ogg'] }] });
    shell.reply('separate_files', [{ id: 1, path: '/m/a.mp3' }, { id: 2, path: '/m/a.mp3' }]);
    await settled();
    expect(page.target.querySelector('.dropzone')).toBeNull();
    expect(page.texts('.jobs-bar > *')).toEqual(['+ Add songs', 'or drop audio anywhere', '', 'Clear finished']);
    expect(page.texts('.job .job-name')).toEqual(['a.mp3', 'a.mp3']);
    expect(page.texts('.job .job-status')).toEqual(['queued', 'queued']);
    expect(page.target.querySelector('.job button, .job progress')).toBeNull();
  });

  it.each([
    { what: 'working before a report', job: { status: 'working', done: 0, total: 0 }, status: 'splitting 0%', buttons: ['Cancel'], bar: [0, 1] },
    { what: 'working 3 of 8', job: { status: 'working', done: 3, total: 8 }, status: 'splitting 38%', buttons: ['Cancel'], bar: [3, 8] },
    { what: 'queued', job: { status: 'queued' }, status: 'queued', buttons: [], bar: null },
    { what: 'cancelled', job: { status: 'cancelled', done: 2, total: 8 }, status: 'cancelled', buttons: [], bar: null },
    { what: 'done without stems', job: { status: 'done', stems: [] }, status: 'done', buttons: [], bar: null, stems: 0 },
    { what: 'done with stems', job: { status: 'done', stems: STEMS.slice(0, 2) }, status: 'done', buttons: ['Save all…', 'Save…', 'Save…'], bar: null, stems: 2 },
    { what: 'failed', job: { status: 'error', error: 'ort: out of memory' }, status: 'failed', buttons: [], bar: null, error: 'ort: out of memory' },
  ] as const)('a job $what', (row) => {
    show(stemJob(1, row.job as Partial<StemJob>));
    const card = page.target.querySelector('article.job')!;
    expect(page.text('.job-status')).toBe(row.status);
    expect(card.querySelector('.job-status')!.classList.contains(row.job.status)).toBe(true);
    expect([...card.querySelectorAll('button')].map((b) => b.textContent?.trim())).toEqual(row.buttons);
    const bar = card.querySelector<HTMLProgressElement>('progress.job-progress');
    expect(bar ? [bar.value, bar.max] : null).toEqual(row.bar);
    expect(card.querySelectorAll('.stems .stem-row')).toHaveLength(('stems' in row && row.stems) || 0);
    expect(card.querySelector('.stems') !== null).toBe('stems' in row);
    expect(card.classList.contains('failed')).toBe('error' in row);
    expect(page.text('.job-error')).toBe('error' in row ? row.error : undefined);
    if (row.job.status === 'cancelled') expect(card.children).toHaveLength(1);
  });

  it('each stem row has its icon, a player that fetches nothing until started, and its own save', async () => {
    show(stemJob(7, { path: '/music/My Song.final.mp3', name: 'My Song.final.mp3', status: 'done', stems: STEMS }));
    expect(page.texts('.stem-name')).toEqual(['🥁 drums', '🎸 bass', '🎹 other', '🎤 vocals', '• guitar', '• piano', '🎼 instrumental']);
    const vocals = page.target.querySelectorAll('.stem-row')[3];
    const audio = vocals.querySelector('audio')!;
    expect(audio.getAttribute('preload')).toBe('none');
    expect(audio.hasAttribute('controls')).toBe(true);
    expect(audio.getAttribute('src')).toBe(shell.convertFileSrc('/data/output/job-7/vocals.wav'));

    shell.answerSave('/out/take.wav');
    vocals.querySelector('button')!.click();
    await settled();
    expect(shell.dialogs[0].options).toEqual({ defaultPath: 'My Song.final - vocals.wav', filters: [{ name: 'WAV audio', extensions: ['wav'] }] });
    shell.reply('export_file');
    await settled();
    expect(shell.argsOf('export_file')).toEqual([{ src: '/data/output/job-7/vocals.wav', dest: '/out/take.wav' }]);
    expect(ui.notice).toBe('Saved take.wav');

    shell.answerOpen('/out');
    page.button('Save all…')!.click();
    await settled();
    expect(shell.argsOf('export_all')).toEqual([
      { srcs: STEMS.map((s) => s.path), names: STEMS.map((s) => s.name), dir: '/out', track: 'My Song.final' },
    ]);
    shell.reply('export_all', 7);
    await settled();
    expect(ui.notice).toBe('Saved 7 files to /out');
  });

  it('starting one stem player pauses every other one, of the same or another job', () => {
    show(stemJob(1, { status: 'done', stems: STEMS.slice(0, 2) }), stemJob(2, { status: 'done', stems: STEMS.slice(0, 1) }));
    const players = [...page.target.querySelectorAll('audio')];
    const pause = players.map((audio) => {
      Object.defineProperty(audio, 'paused', { value: false, configurable: true });
      return (audio.pause = vi.fn());
    });
    players[2].dispatchEvent(new Event('play'));
    expect(pause.map((p) => p.mock.calls.length)).toEqual([1, 1, 0]);
  });

  it('"Cancel" asks the engine to stop the running job and changes nothing itself', () => {
    show(stemJob(4, { status: 'working', done: 1, total: 4 }));
    page.button('Cancel')!.click();
    flushSync();
    expect(shell.argsOf('cancel_job')).toEqual([{ id: 4 }]);
    expect(page.text('.job-status')).toBe('splitting 25%');
  });

  it('"Clear finished" keeps running jobs, and clearing the last finished ones brings the drop zone back', () => {
    show(stemJob(1, { status: 'queued' }), stemJob(2, { status: 'working' }));
    page.button('Clear finished')!.click();
    flushSync();
    expect(page.texts('.job .job-name')).toEqual(['song1.wav', 'song2.wav']);
    ui.stemJobs = [stemJob(3, { status: 'done' }), stemJob(4, { status: 'error', error: 'x' }), stemJob(5, { status: 'cancelled' })];
    flushSync();
    expect(page.target.querySelectorAll('.job')).toHaveLength(3);
    page.button('Clear finished')!.click();
    flushSync();
    expect(page.target.querySelector('.dropzone')).not.toBeNull();
  });

  it('"Clear finished" lets go of the cleared stems\' media', () => {
    const loaded: HTMLMediaElement[] = [];
    vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(function (this: HTMLMediaElement) {
      loaded.push(this);
    });
    show(stemJob(1, { status: 'done', stems: STEMS.slice(0, 2) }), stemJob(2, { status: 'working' }));
    const cleared = [...page.target.querySelectorAll('audio')];
    expect(cleared.map((a) => a.hasAttribute('src'))).toEqual([true, true]);
    page.button('Clear finished')!.click();
    flushSync();
    expect(page.target.querySelector('audio')).toBeNull();
    expect(cleared.map((a) => a.hasAttribute('src'))).toEqual([false, false]);
    expect(loaded).toEqual(cleared);
  });

  it('a progress event redraws its card in place, keeping the other cards', () => {
    show(stemJob(1, { status: 'working' }), stemJob(2, { status: 'done', stems: STEMS.slice(0, 1) }));
    const [first, second] = page.target.querySelectorAll('article.job');
    ui.patchStemJob(1, { done: 1, total: 2 });
    flushSync();
    const after = page.target.querySelectorAll('article.job');
    expect(after[0]).toBe(first);
    expect(after[1]).toBe(second);
    expect(page.text('.job-status')).toBe('splitting 50%');
  });
});

describe('the status text', () => {
  it.each([
    ['queued', 'queued'],
    ['done', 'done'],
    ['cancelled', 'cancelled'],
    ['error', 'failed'],
    ['paused', 'failed'],
  ])('the status %s reads %s', (status, text) =>
    expect(stemStatusText({ status: status as StemJob['status'], done: 0, total: 0 })).toBe(text));
});
