// The practice players of the MIDI screen: one audio element per finished job,
// bound to the job's record. While an element plays, every animation frame
// copies its position into the job's `playTime` (the piano roll's playhead);
// a click on the roll moves the element; speeds keep the pitch; starting one
// element pauses every other audio element of the page. An element asks only
// for its track's metadata until the user turns to it; then it loads the
// whole track.
import type { MidiJob, UiState } from './state.svelte';

/** What a player needs of an audio element (an HTMLAudioElement in the page). */
export interface PlayerElement extends EventTarget {
  currentTime: number;
  readonly paused: boolean;
  playbackRate: number;
  defaultPlaybackRate: number;
  preservesPitch: boolean;
  preload: string;
  pause(): void;
  load(): void;
}

/** The page's facilities the players use; the window's own in the page, a fake in tests. */
export interface PlayerHost {
  requestAnimationFrame(step: () => void): number;
  cancelAnimationFrame(handle: number): void;
  /** Every audio element of the page. */
  audioElements(): Iterable<PlayerElement>;
}

export const pageHost: PlayerHost = {
  requestAnimationFrame: (step) => window.requestAnimationFrame(step),
  cancelAnimationFrame: (handle) => window.cancelAnimationFrame(handle),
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

/** Sets the element's rate so that a later load of its source keeps it too, with the pitch kept. */
function applySpeed(element: PlayerElement, speed: number): void {
  element.preservesPitch = true;
  element.defaultPlaybackRate = speed;
  element.playbackRate = speed;
}

/**
 * The events by which the user turns to a player, before it plays: a press
 * on its controls, a key on them, or focus reaching them.
 */
const INTENT_EVENTS = ['pointerdown', 'keydown', 'focusin'] as const;

/**
 * Has the element load its whole track, once the user turns to it. The web
 * engine applies a rate other than 1 by seeking, and an element that holds
 * only its metadata fetches the track again for that seek; on a busy machine
 * the engine can then pause for buffering and never resume, the element
 * saying it plays with its position near 0. An element that keeps the whole
 * track seeks within it. The engine sets up its download of the track only
 * when it loads the source, so a paused element loads again and goes back to
 * where it stood (its rate stays: it is also the default rate); one that
 * plays is not interrupted and only changes its preload.
 */
function loadWholeTrack(element: PlayerElement): void {
  if (element.preload === 'auto') return;
  element.preload = 'auto';
  if (!element.paused) return;
  const position = element.currentTime;
  element.load();
  if (position > 0) element.currentTime = position;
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
        binding.hidden = false;
        stopLoop();
        binding.frame = this.host.requestAnimationFrame(loop);
      },
      options,
    );
    element.addEventListener('pause', stopLoop, options);
    const turnedTo = () => loadWholeTrack(element);
    for (const name of INTENT_EVENTS) element.addEventListener(name, turnedTo, options);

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

  /**
   * Stores the job's speed and applies it at once to its player, keeping the
   * pitch; choosing a speed turns the user to that player.
   */
  setJobSpeed(job: Pick<MidiJob, 'id'>, speed: number): void {
    this.ui.patchJob(job.id, { speed });
    const element = this.playerOf(job.id);
    if (!element) return;
    applySpeed(element, speed);
    loadWholeTrack(element);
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
