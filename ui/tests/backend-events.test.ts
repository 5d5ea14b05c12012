// Every event the page listens to, against a store holding one MIDI job (1)
// and one separation job (2).
import { describe, expect, it } from 'vitest';
import type { UiState } from '../src/lib/state.svelte';
import type { TranscriptionResult } from '../src/shell';
import { connected, midiJob, settle, stemJob } from './harness';

const result: TranscriptionResult = {
  midiPath: '/out/job-1/song1.mid',
  xmlPath: '/out/job-1/song1.musicxml',
  tracks: [{ name: 'notes', notes: [{ start: 0, end: 1, pitch: 60, amplitude: 0.5 }], audioPath: '/out/job-1/source.wav', midiPath: null }],
  tempo: 120,
  key: 'C major',
  duration: 3,
  stems: false,
};
const stems = [{ name: 'vocals', path: '/out/job-2/vocals.wav' }];

interface JobRow {
  what: string;
  event: string;
  payload: unknown;
  midi?: Record<string, unknown>;
  stem?: Record<string, unknown>;
}

const jobRows: JobRow[] = [
  { what: 'amt:start of a MIDI job', event: 'amt:start', payload: { id: 1 }, midi: { status: 'working' } },
  { what: 'amt:start of a separation job', event: 'amt:start', payload: { id: 2 }, stem: { status: 'working' } },
  { what: 'amt:progress of a MIDI job', event: 'amt:progress', payload: { id: 1, done: 3, total: 10 }, midi: { done: 3, total: 10, status: 'queued' } },
  { what: 'amt:progress of a separation job', event: 'amt:progress', payload: { id: 2, done: 7, total: 9 }, stem: { done: 7, total: 9 } },
  { what: 'amt:result success', event: 'amt:result', payload: { id: 1, ok: true, cancelled: false, result, error: null }, midi: { status: 'done', result } },
  { what: 'amt:result ok without a result', event: 'amt:result', payload: { id: 1, ok: true, cancelled: false, result: null, error: null }, midi: { status: 'error', error: 'failed' } },
  { what: 'amt:result cancelled', event: 'amt:result', payload: { id: 1, ok: false, cancelled: true, result: null, error: null }, midi: { status: 'cancelled', error: undefined } },
  { what: 'amt:result failure with its text', event: 'amt:result', payload: { id: 1, ok: false, cancelled: false, result: null, error: 'no notes detected in this track' }, midi: { status: 'error', error: 'no notes detected in this track' } },
  { what: 'amt:result failure without a text', event: 'amt:result', payload: { id: 1, ok: false, cancelled: false, result: null, error: null }, midi: { status: 'error', error: 'failed' } },
  { what: 'amt:result for a separation job', event: 'amt:result', payload: { id: 2, ok: true, cancelled: false, result, error: null } },
  { what: 'stems:result success', event: 'stems:result', payload: { id: 2, ok: true, cancelled: false, stems, error: null }, stem: { status: 'done', stems } },
  { what: 'stems:result cancelled', event: 'stems:result', payload: { id: 2, ok: false, cancelled: true, stems: [], error: null }, stem: { status: 'cancelled', error: undefined } },
  { what: 'stems:result failure with its text', event: 'stems:result', payload: { id: 2, ok: false, cancelled: false, stems: [], error: 'decoding audio' }, stem: { status: 'error', error: 'decoding audio' } },
  { what: 'stems:result failure without a text', event: 'stems:result', payload: { id: 2, ok: false, cancelled: false, stems: [], error: null }, stem: { status: 'error', error: 'failed' } },
  { what: 'stems:result for a MIDI job', event: 'stems:result', payload: { id: 1, ok: true, cancelled: false, stems, error: null } },
];

describe('job events', () => {
  it.each(jobRows)('$what', async ({ event, payload, midi, stem }) => {
    const { shell, ui } = connected();
    await settle();
    const [m, s] = [midiJob(1), stemJob(2)];
    ui.jobs = [m];
    ui.stemJobs = [s];
    const [jobsBefore, stemsBefore] = [ui.jobs, ui.stemJobs];

    shell.emit(event, payload);

    if (midi) {
      expect(ui.jobs[0]).not.toBe(m);
      expect(ui.jobs[0]).toEqual({ ...m, ...midi });
      expect(m.status).toBe('queued');
    } else {
      expect(ui.jobs[0]).toBe(m);
    }
    if (stem) {
      expect(ui.stemJobs[0]).toEqual({ ...s, ...stem });
    } else {
      expect(ui.stemJobs[0]).toBe(s);
    }
    expect(jobsBefore).toEqual([m]);
    expect(stemsBefore).toEqual([s]);
  });

  it('a result keeps the fields that earlier events set', async () => {
    const { shell, ui } = connected();
    await settle();
    ui.jobs = [midiJob(1)];
    shell.emit('amt:start', { id: 1 });
    shell.emit('amt:progress', { id: 1, done: 5, total: 5 });
    shell.emit('amt:result', { id: 1, ok: false, cancelled: true, result: null, error: null });
    expect(ui.jobs[0]).toMatchObject({ status: 'cancelled', done: 5, total: 5 });
    expect(ui.jobs[0].error).toBeUndefined();
  });
});

interface StateRow {
  what: string;
  event: string;
  payload: unknown;
  before?: Partial<Record<keyof UiState, unknown>>;
  after: Partial<Record<keyof UiState, unknown>>;
}

const stateRows: StateRow[] = [
  { what: 'amt:status with an error', event: 'amt:status', payload: { state: 'error', message: 'ort: bad model' }, after: { status: 'error', error: 'ort: bad model' } },
  { what: 'amt:status without a message clears the error', event: 'amt:status', payload: { state: 'ready', message: null }, before: { error: 'old' }, after: { status: 'ready', error: null } },
  { what: 'amt:gpu on the processor', event: 'amt:gpu', payload: { active: false }, after: { gpuActive: false } },
  { what: 'amt:gpu on the graphics card', event: 'amt:gpu', payload: { active: true }, after: { gpuActive: true } },
  { what: 'model:progress', event: 'model:progress', payload: { received: 1024, total: 165_675_008 }, after: { downloading: true, dlReceived: 1024, dlTotal: 165_675_008 } },
  { what: 'model:done', event: 'model:done', payload: {}, before: { downloading: true, modelInstalled: false }, after: { downloading: false, modelInstalled: true } },
  {
    what: 'model:error drops the waiting submissions',
    event: 'model:error',
    payload: { message: 'download cancelled' },
    before: { downloading: true, waiting: [{ kind: 'midi', paths: ['/a.wav'] }], dlReceived: 10, dlTotal: 20 },
    after: { downloading: false, notice: 'Model download failed: download cancelled', waiting: [], dlReceived: 10, dlTotal: 20 },
  },
  { what: 'a drag over the window', event: 'lirra://drag-over', payload: { paths: [] }, after: { dragOver: true } },
  { what: 'a drag entering the window', event: 'lirra://drag-enter', payload: { paths: ['/a.wav'] }, before: { dragOver: true }, after: { dragOver: false } },
  { what: 'a drag leaving the window', event: 'lirra://drag-leave', payload: { paths: [] }, before: { dragOver: true }, after: { dragOver: false } },
];

describe('state events', () => {
  it.each(stateRows)('$what', async ({ event, payload, before, after }) => {
    const { shell, ui } = connected();
    await settle();
    Object.assign(ui, before ?? {});
    shell.emit(event, payload);
    for (const [key, value] of Object.entries(after)) expect(ui[key as keyof UiState]).toEqual(value);
  });
});

describe('subscriptions', () => {
  it('listens to the nine events in order, then to the drag-and-drop events, as ten handles', async () => {
    const { shell, handles } = connected();
    expect(handles).toHaveLength(10);
    expect(shell.listenedTo).toEqual([
      'amt:status', 'amt:gpu', 'amt:start', 'amt:progress', 'amt:result', 'stems:result',
      'model:progress', 'model:done', 'model:error',
      'lirra://drag-enter', 'lirra://drag-over', 'lirra://drag-drop', 'lirra://drag-leave',
    ]);
    for (const handle of handles) (await handle)();
    expect(shell.listenerCount('amt:status')).toBe(0);
    expect(shell.listenerCount('lirra://drag-drop')).toBe(0);
  });
});

describe('events and replies in either order', () => {
  it('events that come before the reply are applied when the reply adds the job', async () => {
    const { shell, ui, backend } = connected();
    const submitted = backend.submitTranscription(['/m/a.wav']);
    shell.emit('amt:start', { id: 4 });
    shell.emit('amt:progress', { id: 4, done: 2, total: 8 });
    shell.emit('amt:result', { id: 4, ok: false, cancelled: false, result: null, error: 'engine not loaded' });
    expect(ui.jobs).toEqual([]);
    shell.reply('transcribe_files', [{ id: 4, path: '/m/a.wav' }]);
    await submitted;
    expect(ui.jobs).toEqual([
      { id: 4, path: '/m/a.wav', name: 'a.wav', status: 'error', done: 2, total: 8, activeTrack: 0, playTime: 0, speed: 1, error: 'engine not loaded' },
    ]);
  });

  it('an early start of a separation job makes it working once listed, and later events still apply', async () => {
    const { shell, ui, backend } = connected();
    const submitted = backend.submitSeparation(['/m/a.wav']);
    shell.emit('amt:start', { id: 9 });
    shell.reply('separate_files', [{ id: 9, path: '/m/a.wav' }]);
    await submitted;
    expect(ui.stemJobs[0].status).toBe('working');
    shell.emit('stems:result', { id: 9, ok: true, cancelled: false, stems, error: null });
    expect(ui.stemJobs[0]).toMatchObject({ status: 'done', stems });
  });

  it('events after the reply change the queued job', async () => {
    const { shell, ui, backend } = connected();
    const submitted = backend.submitTranscription(['/m/a.wav']);
    shell.reply('transcribe_files', [{ id: 1, path: '/m/a.wav' }]);
    await submitted;
    expect(ui.jobs[0].status).toBe('queued');
    shell.emit('amt:start', { id: 1 });
    expect(ui.jobs[0].status).toBe('working');
  });

  it('a progress event while a submission waits is not lost when its reply lands', async () => {
    const { shell, ui, backend } = connected();
    ui.jobs = [midiJob(1)];
    const submitted = backend.submitTranscription(['/m/b.wav']);
    shell.emit('amt:progress', { id: 1, done: 1, total: 2 });
    shell.reply('transcribe_files', [{ id: 2, path: '/m/b.wav' }]);
    await submitted;
    expect(ui.jobs.map((j) => [j.id, j.done])).toEqual([[1, 1], [2, 0]]);
  });
});
