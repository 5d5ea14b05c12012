// What the MIDI screen shows of the store, as plain functions of its records.
import { fileStem, jobStatusLine, trackLabel, type MidiJob } from './state.svelte';
import type { NamedFile } from './backend';
import type { ResultTrack, TranscriptionResult } from '../shell';

export const MIDI_SUB =
  'A recording becomes MIDI and sheet music, with tempo and key, and a slow-down practice player.';
export const NO_ROLL_TEXT = 'Drums are kept as audio for practice. Rhythm has no pitched notes to chart.';

export function splitModeLabel(splitMode: string): string {
  return splitMode === 'song' ? 'Split by song' : 'Split by stems';
}

/** The drop zone's line about what happens to a song in the current split mode. */
export function modeLine(splitMode: string): string {
  return splitMode === 'song'
    ? 'The whole mix is transcribed as one part.'
    : 'Vocals, bass, drums and other are separated first and transcribed one by one.';
}

/** The track shown: the one at `activeTrack`, else the first; none without a result or tracks. */
export function activeTrackOf(job: Pick<MidiJob, 'activeTrack' | 'result'>): ResultTrack | undefined {
  const tracks = job.result?.tracks;
  if (!tracks || tracks.length === 0) return undefined;
  return (Number.isInteger(job.activeTrack) ? tracks[job.activeTrack] : undefined) ?? tracks[0];
}

export function jobStatusText(job: Pick<MidiJob, 'status' | 'done' | 'total'>): string {
  return jobStatusLine(job, 'transcribing');
}

/** "♩ 120 BPM"; null when there is no tempo to show (none, or 0). */
export function tempoBadge(tempo: number | null | undefined): string | null {
  if (typeof tempo !== 'number' || tempo === 0 || !Number.isFinite(tempo)) return null;
  return `♩ ${Math.round(tempo)} BPM`;
}

export function keyBadge(key: string | null | undefined): string | null {
  return typeof key === 'string' && key !== '' ? key : null;
}

/** A track tab's text before its note count: icon, name and a trailing space. */
export function tabLabel(track: Pick<ResultTrack, 'name'>): string {
  return trackLabel(track.name) + ' ';
}

export function showTabs(result: TranscriptionResult): boolean {
  return result.tracks.length > 1;
}

export function showSaveStems(result: TranscriptionResult): boolean {
  return result.stems === true && result.tracks.length > 1;
}

export function showSaveSheet(result: TranscriptionResult): boolean {
  return typeof result.xmlPath === 'string' && result.xmlPath !== '';
}

/** What "Save stems…" copies: the song's name and every track's audio, in track order. */
export function stemsToSave(job: Pick<MidiJob, 'path' | 'result'>): { track: string; files: NamedFile[] } {
  return {
    track: fileStem(job.path),
    files: (job.result?.tracks ?? []).map((t) => ({ name: t.name, path: t.audioPath })),
  };
}

/** A speed button's text: the rate as a decimal number and "×". */
export function speedLabel(speed: number): string {
  return `${speed}×`;
}
