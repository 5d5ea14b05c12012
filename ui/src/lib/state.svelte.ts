// The page's one store: everything the user interface knows, in memory only.
// Screens read its fields and write the plain ones (view, the four settings,
// showOnboarding, updateDismissed, notice); a job is changed only through
// patchJob / patchStemJob, which put a new record into a new list.
import type { QueuedJob, SplitMode, StemFile, TranscriptionResult, UpdateCheckResult } from '../shell';

/** The screen shown. */
export type View = 'midi' | 'stems' | 'settings';
export type JobStatus = 'queued' | 'working' | 'done' | 'cancelled' | 'error';
export type SubmissionKind = 'midi' | 'stems';

/** What every job holds, whichever list it is in. */
export interface JobBase {
  readonly id: number;
  readonly path: string;
  readonly name: string;
  readonly status: JobStatus;
  readonly done: number;
  readonly total: number;
  readonly error?: string;
}

/** A transcription job; the practice player keeps its place in it. */
export interface MidiJob extends JobBase {
  readonly activeTrack: number;
  readonly playTime: number;
  readonly speed: number;
  readonly result?: TranscriptionResult;
}

/** A separation job. */
export interface StemJob extends JobBase {
  readonly stems: readonly StemFile[];
}

/** A submission refused for the missing separation model, sent again once the model is in place. */
export interface WaitingSubmission {
  readonly kind: SubmissionKind;
  readonly paths: readonly string[];
}

export const AUDIO_EXTENSIONS = ['mp3', 'wav', 'flac', 'm4a', 'aac', 'ogg'] as const;
export const PLAYBACK_SPEEDS = [0.5, 0.75, 1] as const;
export const TRACK_ICONS: Readonly<Record<string, string>> = {
  notes: '🎼',
  vocals: '🎤',
  bass: '🎸',
  other: '🎹',
  drums: '🥁',
  instrumental: '🎼',
};
/** Shown before a track or stem whose name has no icon of its own. */
export const DEFAULT_TRACK_ICON = '•';
export const STATUS_LABELS: Readonly<Record<string, string>> = {
  starting: 'Starting…',
  loading: 'Loading model…',
  ready: 'Ready',
  working: 'Working…',
  error: 'Engine error',
};
/** Replaced at build time with the build setting LIRRA_MAKER_SITE_URL (vite.config.ts). */
declare const __LIRRA_MAKER_SITE_URL__: string;
/** The maker's web site; the shell's URL opener is granted exactly this site. */
export const MAKER_SITE_URL = __LIRRA_MAKER_SITE_URL__;

export class UiState {
  view = $state<View>('midi');
  status = $state<string>('starting');
  error = $state<string | null>(null);
  gpuActive = $state<boolean | null>(null);
  dragOver = $state(false);
  notice = $state('');
  jobs = $state.raw<readonly MidiJob[]>([]);
  stemJobs = $state.raw<readonly StemJob[]>([]);
  gpu = $state('auto');
  splitMode = $state<SplitMode>('stems');
  analyticsOn = $state(true);
  checkUpdatesOn = $state(true);
  settingsNote = $state('');
  modelInstalled = $state(true);
  modelSizeMb = $state(158);
  downloading = $state(false);
  dlReceived = $state(0);
  dlTotal = $state(0);
  /** Submissions refused for the missing separation model, oldest first; empty when none waits. */
  waiting = $state.raw<readonly WaitingSubmission[]>([]);
  update = $state.raw<UpdateCheckResult | null>(null);
  updateDismissed = $state(false);
  onboarded = $state(true);
  showOnboarding = $state(false);

  /** Replaces `jobs` by a new list in which the job `id` is a new record with `fields` laid over it. */
  patchJob(id: number, fields: Partial<MidiJob>): void {
    this.jobs = patched(this.jobs, id, fields);
  }

  /** The same as `patchJob`, for `stemJobs`. */
  patchStemJob(id: number, fields: Partial<StemJob>): void {
    this.stemJobs = patched(this.stemJobs, id, fields);
  }
}

/** A new list in which the job `id` is a new record with `fields` laid over it; the others are shared. */
function patched<J extends JobBase>(jobs: readonly J[], id: number, fields: Partial<J>): readonly J[] {
  return jobs.map((job) => (job.id === id ? { ...job, ...fields } : job));
}

/** A job as its submission's reply lists it: queued, named after its file, no progress yet. */
export function queuedJob({ id, path }: QueuedJob): JobBase {
  return { id, path, name: fileName(path), status: 'queued', done: 0, total: 0 };
}

/** The page's one instance, created when the script loads. */
export const ui = new UiState();

/** The text after the last slash or backslash; the whole text when it holds neither. */
export function fileName(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return path.slice(cut + 1);
}

/** The file name less its last extension (a final "." and one or more non-dot characters). */
export function fileStem(path: string): string {
  return fileName(path).replace(/\.[^.]+$/, '');
}

/** True when the text after the whole path's last "." is one of the audio extensions, in any case. */
export function isAudioPath(path: string): boolean {
  const ext = path.slice(path.lastIndexOf('.') + 1).toLowerCase();
  return (AUDIO_EXTENSIONS as readonly string[]).includes(ext);
}

/** A byte count as whole mebibytes, halves rounded up, as text. */
export function toMegabytes(bytes: number): string {
  return String(Math.round(bytes / 1024 / 1024));
}

/** The job's progress in whole percent, halves rounded up; 0 before the first report. Not clamped. */
export function jobPercent(job: { done?: number; total?: number }): number {
  if (!job.total) return 0;
  return Math.round((100 * (job.done ?? 0)) / job.total);
}

/**
 * The status line of a job card: the state itself, `<working> <percent>%`
 * while it runs, "failed" after an error.
 */
export function jobStatusLine(
  job: Pick<JobBase, 'status' | 'done' | 'total'>,
  working: string,
): string {
  switch (job.status) {
    case 'queued':
    case 'done':
    case 'cancelled':
      return job.status;
    case 'working':
      return `${working} ${jobPercent(job)}%`;
    default:
      return 'failed';
  }
}

/** The icon, a space and the name of a track or stem. */
export function trackLabel(name: string): string {
  const icon = Object.hasOwn(TRACK_ICONS, name) ? TRACK_ICONS[name] : DEFAULT_TRACK_ICON;
  return `${icon} ${name}`;
}
