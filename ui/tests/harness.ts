// Shared set-up for the bridge tests: a fresh store and bridge over a fresh fake shell.
import { FakeShell } from '../src/shell/fake';
import { Backend } from '../src/lib/backend';
import { UiState, type MidiJob, type StemJob } from '../src/lib/state.svelte';

export function connected() {
  const shell = new FakeShell();
  const ui = new UiState();
  const backend = new Backend(shell, ui);
  const handles = backend.subscribeBackendEvents();
  return { shell, ui, backend, handles };
}

/** Lets every settled promise run its continuations. */
export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

const job = (id: number) => ({
  id,
  path: `/music/song${id}.wav`,
  name: `song${id}.wav`,
  status: 'queued' as const,
  done: 0,
  total: 0,
});

export function midiJob(id: number, fields: Partial<MidiJob> = {}): MidiJob {
  return { ...job(id), activeTrack: 0, playTime: 0, speed: 1, ...fields };
}

export function stemJob(id: number, fields: Partial<StemJob> = {}): StemJob {
  return { ...job(id), stems: [], ...fields };
}
