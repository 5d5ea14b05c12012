// The practice players of the MIDI screen: one audio element per finished job,
// bound to the job's record. While an element plays, every animation frame
// copies its position into the job's `playTime` (the piano roll's playhead);
// a click on the roll moves the element; speeds keep the pitch; starting one
// element pauses every other audio element of the page; a playing element
// whose position stands still is started again.
import { fileName, type MidiJob, type UiState } from './state.svelte';

/** What a player needs of an audio element (an HTMLAudioElement in the page). */
export interface PlayerElement extends EventTarget {
  currentTime: number;
  readonly paused: boolean;
  playbackRate: number;
  defaultPlaybackRate: number;
  preservesPitch: boolean;
  preload: string;
  pause(): void;
  play(): Promise<void>;
}

/** The page's facilities the players use; the window's own in the page, a fake in tests. */
export interface PlayerHost {
  requestAnimationFrame(step: () => void): number;
  cancelAnimationFrame(handle: number): void;
  setTimeout(step: () => void, ms: number): number;
  clearTimeout(handle: number): void;
  /** Every audio element of the page. */
  audioElements(): Iterable<PlayerElement>;
}

export const pageHost: PlayerHost = {
  requestAnimationFrame: (step) => window.requestAnimationFrame(step),
  cancelAnimationFrame: (handle) => window.cancelAnimationFrame(handle),
  setTimeout: (step, ms) => window.setTimeout(step, ms),
  clearTimeout: (handle) => window.clearTimeout(handle),
  audioElements: () => document.querySelectorAll('audio'),
};

interface Binding {
  readonly element: PlayerElement;
  /** Pending animation-frame request, 0 while none. */
  frame: number;
  /**
   * Set when a tab click has paused the player and hidden its playhead: the
   * element's own reports (the time update that follows the pause) stay out
   * of `playTime` until it plays again or is moved.
   */
  hidden: boolean;
}

/**
 * The players' preload. A finished job's track is not fetched in full until
 * its player is started: a player is made with preload "metadata", and the
 * one the user starts switches to "auto" (the whole track) on its first play.
 * With "auto" the web engine keeps the track in a download buffer (a deleted
 * file in the temporary folder, per player, until the element goes), so a
 * long list of finished songs would otherwise hold every song's audio at once.
 */
export const PLAYER_PRELOAD = 'metadata';
/** The preload of a player that has been started. */
export const STARTED_PRELOAD = 'auto';
type Preload = typeof PLAYER_PRELOAD | typeof STARTED_PRELOAD;

/**
 * Extensions (lower case) of tracks whose length or seeks come out wrong while
 * only their metadata is read: these are loaded whole from the start. Ogg
 * Vorbis, streamed, gets a length guessed from its nominal bitrate (15.1 s for
 * a 28.0 s song from ffmpeg's encoder) and its seeks may land far from where
 * they were asked (a seek to 7.0 s in oggenc's file played on from 24.6 s);
 * read from the download buffer its length and seeks are the container's own.
 * Every other accepted format (WAV, FLAC, MP3, M4A, and raw AAC, which the job
 * hands on as M4A) has its length and seeks right under "metadata".
 */
export const WHOLE_TRACK_EXTENSIONS: ReadonlySet<string> = new Set<string>(['ogg']);

/** The preload a new player of the track at `audioPath` is made with. */
export function playerPreload(audioPath: string): Preload {
  const name = fileName(audioPath);
  const dot = name.lastIndexOf('.');
  const extension = dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
  return WHOLE_TRACK_EXTENSIONS.has(extension) ? STARTED_PRELOAD : PLAYER_PRELOAD;
}

/**
 * How long a playing player's position may stand still before the player is
 * started again. Its track is a local file, so this is no slow download: the
 * web engine applies a rate other than 1 by seeking, and on a busy machine
 * that seek can leave the engine stopped for good while the element says it
 * plays (with or without a "waiting" event first). Pausing and playing again
 * takes the engine out of that state.
 */
export const STALL_MS = 1500;
/** The least progress, in seconds of the track, that counts as playing in that time. */
const STALL_PROGRESS = 0.05;

/**
 * Until `signal` aborts: while the element plays, looks every `STALL_MS` at
 * its position and, when it has not moved, pauses the element and plays it
 * again. A seek under way is not looked at; the look starts anew after it.
 */
function restartWhenStuck(element: PlayerElement, host: PlayerHost, signal: AbortSignal): void {
  let check = 0;
  const stop = () => {
    if (check !== 0) host.clearTimeout(check);
    check = 0;
  };
  const watch = () => {
    stop();
    if (element.paused) return;
    const position = element.currentTime;
    check = host.setTimeout(() => {
      check = 0;
      if (element.paused) return;
      if (element.currentTime - position > STALL_PROGRESS) {
        watch();
        return;
      }
      // The pause and play events that follow end and start the watch again.
      element.pause();
      // Refused or cut short by a pause, this play leaves the element paused as the user sees it.
      element.play().catch(() => {});
    }, STALL_MS);
  };
  for (const name of ['play', 'seeked']) element.addEventListener(name, watch, { signal });
  for (const name of ['pause', 'seeking']) element.addEventListener(name, stop, { signal });
  signal.addEventListener('abort', stop);
}

/** Sets the element's rate so that a later load of its source keeps it too, with the pitch kept. */
function applySpeed(element: PlayerElement, speed: number): void {
  element.preservesPitch = true;
  element.defaultPlaybackRate = speed;
  element.playbackRate = speed;
}

export class PracticePlayers {
  /** The element serving as each job's player, by job id. */
  private readonly activePlayers = new Map<number, Binding>();

  constructor(
    private readonly ui: UiState,
    private readonly host: PlayerHost = pageHost,
  ) {}

  /** The element that plays job `id` now, if any. */
  playerOf(id: number): PlayerElement | undefined {
    return this.activePlayers.get(id)?.element;
  }

  /**
   * Binds a newly placed element to the job (its record when the element was
   * made) and returns the teardown to run when the element is removed.
   */
  attachPlayer(element: PlayerElement, job: Pick<MidiJob, 'id' | 'speed'>): () => void {
    const { id } = job;
    const binding: Binding = { element, frame: 0, hidden: false };
    this.activePlayers.set(id, binding);
    applySpeed(element, job.speed);

    const report = () => {
      if (!binding.hidden) this.ui.patchJob(id, { playTime: element.currentTime });
    };
    const loop = () => {
      binding.frame = 0;
      report();
      if (!element.paused) binding.frame = this.host.requestAnimationFrame(loop);
    };
    const stopLoop = () => {
      if (binding.frame !== 0) this.host.cancelAnimationFrame(binding.frame);
      binding.frame = 0;
    };
    const listening = new AbortController();
    const options = { signal: listening.signal };
    element.addEventListener('timeupdate', report, options);
    element.addEventListener('seeking', () => (binding.hidden = false), options);
    element.addEventListener(
      'play',
      () => {
        // Started: from now on the whole track is wanted.
        element.preload = STARTED_PRELOAD;
        binding.hidden = false;
        stopLoop();
        binding.frame = this.host.requestAnimationFrame(loop);
      },
      options,
    );
    element.addEventListener('pause', stopLoop, options);

    restartWhenStuck(element, this.host, listening.signal);

    return () => {
      stopLoop();
      // A removed element still sends its last events (the pause of its
      // removal); they must not move the playhead of whatever replaced it.
      listening.abort();
      if (this.activePlayers.get(id) === binding) this.activePlayers.delete(id);
    };
  }

  /** On "play" of a player: pauses every other audio element of the page. */
  pauseOtherPlayers = (event: Event): void => {
    for (const element of this.host.audioElements()) {
      if (element !== event.currentTarget && element !== event.target) element.pause();
    }
  };

  /** Stores the job's speed and applies it at once to its player, keeping the pitch. */
  setJobSpeed(job: Pick<MidiJob, 'id'>, speed: number): void {
    this.ui.patchJob(job.id, { speed });
    const element = this.playerOf(job.id);
    if (element) applySpeed(element, speed);
  }

  /** The piano roll's seek: moves the job's player and its playhead together. */
  seekJob(job: Pick<MidiJob, 'id'>, time: number): void {
    const binding = this.activePlayers.get(job.id);
    if (!binding) return;
    binding.hidden = false;
    binding.element.currentTime = time;
    this.ui.patchJob(job.id, { playTime: time });
  }

  /** A track tab's click: pauses the job's player and shows that track from its beginning. */
  selectTrack(job: Pick<MidiJob, 'id'>, index: number): void {
    const binding = this.activePlayers.get(job.id);
    if (binding) {
      binding.element.pause();
      binding.hidden = true;
    }
    this.ui.patchJob(job.id, { activeTrack: index, playTime: 0 });
  }
}
