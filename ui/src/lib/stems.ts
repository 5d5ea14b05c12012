// What the Stems screen shows for a separation job.
import { fileStem, jobStatusLine, type StemJob } from './state.svelte';

/** The status line of a job card. */
export function stemStatusText(job: Pick<StemJob, 'status' | 'done' | 'total'>): string {
  return jobStatusLine(job, 'splitting');
}

/** The name saved stems are given: the input's file name without its extension. */
export function trackNameOf(job: Pick<StemJob, 'path'>): string {
  return fileStem(job.path);
}

/** Pauses every audio element of the page but the one that just started. */
export function pauseOtherPlayers(playing: EventTarget | null, root: ParentNode = document): void {
  for (const audio of root.querySelectorAll('audio')) {
    if (audio !== playing && !audio.paused) audio.pause();
  }
}
