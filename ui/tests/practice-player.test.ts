// The practice players: speeds with the pitch kept, the frame loop that moves
// the playhead, seeking, track switches, exclusive playback and a player
// started again when it is stuck waiting.
import { beforeEach, describe, expect, it } from 'vitest';
import { PLAYBACK_SPEEDS, UiState } from '../src/lib/state.svelte';
import { PracticePlayers, playerPreload, STALL_MS, type PlayerElement, type PlayerHost } from '../src/lib/practicePlayer';
import { speedLabel } from '../src/lib/midiScreen';
import { midiJob, settle } from './harness';

/** An audio element as the web view runs it: the events of play and pause come as later tasks. */
class FakeAudio extends EventTarget implements PlayerElement {
  currentTime = 0;
  paused = true;
  playbackRate = 1;
  defaultPlaybackRate = 1;
  preservesPitch = false;
  preload = 'metadata';

  private later(...names: string[]) {
    setTimeout(() => names.forEach((name) => this.dispatchEvent(new Event(name))), 0);
  }
  plays = 0;
  play() {
    this.plays += 1;
    if (this.paused) {
      this.paused = false;
      this.later('play');
    }
    return Promise.resolve();
  }
  pause() {
    if (this.paused) return;
    this.paused = true;
    this.later('timeupdate', 'pause');
  }
  /** Playback moves on by `seconds` and the element reports it. */
  advance(seconds: number) {
    this.currentTime += seconds * this.playbackRate;
    this.dispatchEvent(new Event('timeupdate'));
  }
}

class FakeHost implements PlayerHost {
  elements: FakeAudio[] = [];
  private frames = new Map<number, () => void>();
  private next = 1;
  requestAnimationFrame(step: () => void) {
    this.frames.set(this.next, step);
    return this.next++;
  }
  cancelAnimationFrame(handle: number) {
    this.frames.delete(handle);
  }
  private timers = new Map<number, { step: () => void; due: number }>();
  private now = 0;
  setTimeout(step: () => void, ms: number) {
    this.timers.set(this.next, { step, due: this.now + ms });
    return this.next++;
  }
  clearTimeout(handle: number) {
    this.timers.delete(handle);
  }
  /** The page's clock moves on by `ms`; the timers due run. */
  elapse(ms: number) {
    this.now += ms;
    for (const [handle, timer] of [...this.timers]) {
      if (timer.due <= this.now) {
        this.timers.delete(handle);
        timer.step();
      }
    }
  }
  audioElements() {
    return this.elements;
  }
  get pendingFrames() {
    return this.frames.size;
  }
  /** Runs one display frame. */
  frame() {
    const steps = [...this.frames.values()];
    this.frames.clear();
    steps.forEach((step) => step());
  }
}

let ui: UiState;
let host: FakeHost;
let players: PracticePlayers;

/** An element made for job `id` and bound to it, with the page's play listener. */
function playerFor(id: number) {
  const element = new FakeAudio();
  host.elements.push(element);
  element.addEventListener('play', players.pauseOtherPlayers);
  const teardown = players.attachPlayer(element, job(id));
  return { element, teardown };
}

const job = (id: number) => ui.jobs.find((j) => j.id === id)!;

beforeEach(() => {
  ui = new UiState();
  ui.jobs = [midiJob(1, { status: 'done' }), midiJob(2, { status: 'done', speed: 0.75 })];
  host = new FakeHost();
  players = new PracticePlayers(ui, host);
});

describe('speeds', () => {
  it('offers half, three-quarter and full speed, in that order', () => {
    expect(PLAYBACK_SPEEDS.map(speedLabel)).toEqual(['0.5×', '0.75×', '1×']);
  });

  it('a new player takes the job\'s speed as its rate and default rate, keeping the pitch', () => {
    const { element } = playerFor(2);
    expect([element.playbackRate, element.defaultPlaybackRate, element.preservesPitch]).toEqual([0.75, 0.75, true]);
  });

  it('choosing a speed while playing changes the rate at once and stores it; without a player it is only stored', async () => {
    const { element } = playerFor(1);
    element.play();
    await settle();
    players.setJobSpeed(job(1), 0.5);
    expect([element.playbackRate, element.defaultPlaybackRate, element.preservesPitch, element.paused]).toEqual([0.5, 0.5, true, false]);
    expect(job(1).speed).toBe(0.5);
    players.setJobSpeed(job(2), 0.5);
    expect(job(2).speed).toBe(0.5);
  });
});

describe('a playing player whose position stands still', () => {
  /** Job 2's player (0.75x) playing from 1 s. */
  async function playing() {
    const { element, teardown } = playerFor(2);
    element.currentTime = 1;
    element.play();
    await settle();
    return { element, teardown };
  }
  /** The element once `ms` more have passed: [paused, plays, pauses in that time]. */
  async function after(element: FakeAudio, ms = STALL_MS) {
    const pauses: Event[] = [];
    element.addEventListener('pause', (event) => pauses.push(event));
    host.elapse(ms);
    await settle();
    return [element.paused, element.plays, pauses.length];
  }

  it('is paused and played again from where it stands, at its speed, each time it has stood still a while', async () => {
    const { element } = await playing();
    expect(await after(element, STALL_MS - 1)).toEqual([false, 1, 0]);
    expect(await after(element, 1)).toEqual([false, 2, 1]);
    expect([element.currentTime, element.playbackRate]).toEqual([1, 0.75]);
    expect(await after(element)).toEqual([false, 3, 1]);
    element.advance(1);
    expect(await after(element)).toEqual([false, 3, 0]);
  });

  it('is left alone while its position moves on, however long it plays', async () => {
    const { element } = await playing();
    for (let i = 0; i < 10; i += 1) {
      element.advance(0.1);
      host.elapse(STALL_MS);
    }
    expect(await after(element, 0)).toEqual([false, 1, 0]);
  });

  it.each([
    ['the user pauses it', (e: FakeAudio) => e.pause()],
    ['a seek is under way', (e: FakeAudio) => e.dispatchEvent(new Event('seeking'))],
  ])('is left alone while %s', async (_, step) => {
    const { element } = await playing();
    step(element);
    await settle();
    expect((await after(element, 10 * STALL_MS))[1]).toBe(1);
  });

  it('is looked at anew after a seek, and not at all once removed', async () => {
    const { element, teardown } = await playing();
    host.elapse(STALL_MS - 1);
    element.dispatchEvent(new Event('seeked'));
    expect(await after(element, STALL_MS - 1)).toEqual([false, 1, 0]);
    teardown();
    expect(await after(element, 10 * STALL_MS)).toEqual([false, 1, 0]);
  });
});

describe('the playhead follows the player', () => {
  it('every frame while playing copies the position into playTime; pausing stops the loop', async () => {
    const { element } = playerFor(1);
    element.play();
    await settle();
    element.currentTime = 1.25;
    host.frame();
    expect(job(1).playTime).toBe(1.25);
    element.currentTime = 1.5;
    host.frame();
    expect(job(1).playTime).toBe(1.5);
    expect(host.pendingFrames).toBe(1);
    element.pause();
    await settle();
    expect(host.pendingFrames).toBe(0);
  });

  it('a second play event does not start a second loop', async () => {
    const { element } = playerFor(1);
    element.play();
    await settle();
    element.dispatchEvent(new Event('play'));
    expect(host.pendingFrames).toBe(1);
  });

  it('a seek on the roll moves the player and the playhead together, paused or playing; without a player nothing happens', () => {
    const { element } = playerFor(1);
    players.seekJob(job(1), 42.5);
    expect([element.currentTime, job(1).playTime]).toEqual([42.5, 42.5]);
    const before = ui.jobs;
    players.seekJob({ id: 7 }, 3);
    expect(ui.jobs).toBe(before);
  });
});

describe('exclusive playback', () => {
  it('starting job B pauses job A, whose playhead stays where A stopped', async () => {
    const a = playerFor(1);
    const b = playerFor(2);
    a.element.play();
    await settle();
    a.element.advance(3);
    b.element.play();
    await settle();
    expect([a.element.paused, b.element.paused]).toEqual([true, false]);
    expect(job(1).playTime).toBe(3);
    b.element.advance(1);
    expect(job(2).playTime).toBe(0.75);
    expect(job(1).playTime).toBe(3);
  });
});

describe('preloading', () => {
  it.each([
    ['/o/job-1/drums.wav', 'metadata'],
    ['/o/job-1/source.flac', 'metadata'],
    ['/o/job-1/source.mp3', 'metadata'],
    ['/o/job-1/source.m4a', 'metadata'],
    ['/o/job-1/source.ogg', 'auto'],
    ['C:\\o\\job-1\\SOURCE.OGG', 'auto'],
    ['/o/job.ogg/source', 'metadata'],
  ])('a player of %s is made with preload %s', (path, preload) => expect(playerPreload(path)).toBe(preload));

  it('a player fetches its whole track only once it has been started; the others stay at metadata', async () => {
    const a = playerFor(1);
    const b = playerFor(2);
    a.element.play();
    await settle();
    expect([a.element.preload, b.element.preload]).toEqual(['auto', 'metadata']);
    b.element.play();
    await settle();
    expect([a.element.preload, b.element.preload, a.element.paused]).toEqual(['auto', 'auto', true]);
  });
});

describe('track tabs', () => {
  it('the tab of the track shown pauses it and hides the playhead until it plays again', async () => {
    const { element } = playerFor(1);
    element.play();
    await settle();
    element.advance(4);
    players.selectTrack(job(1), 0);
    await settle(); // the pause's own time update comes after the click
    expect(element.paused).toBe(true);
    expect(job(1)).toMatchObject({ activeTrack: 0, playTime: 0 });
    element.play();
    await settle();
    host.frame();
    expect(job(1).playTime).toBe(4);
  });

  it('another tab stops the sound; the new player starts at its beginning at the job\'s speed, with no playhead', async () => {
    players.setJobSpeed(job(1), 0.75);
    const old = playerFor(1);
    old.element.play();
    await settle();
    old.element.advance(5);
    players.selectTrack(job(1), 2);
    // The view replaces the element: the new one is bound, then the old one's teardown runs.
    const fresh = playerFor(1);
    old.teardown();
    await settle();
    expect(old.element.paused).toBe(true);
    expect(job(1)).toMatchObject({ activeTrack: 2, playTime: 0 });
    expect([fresh.element.currentTime, fresh.element.playbackRate, fresh.element.paused]).toEqual([0, 0.75, true]);
    expect(players.playerOf(1)).toBe(fresh.element);
    players.setJobSpeed(job(1), 1);
    expect([old.element.playbackRate, fresh.element.playbackRate]).toEqual([0.75, 1]);
  });

  it('a removed player stops its frame loop and leaves the registry only when it still holds it', async () => {
    const { element, teardown } = playerFor(1);
    element.play();
    await settle();
    teardown();
    expect(host.pendingFrames).toBe(0);
    expect(players.playerOf(1)).toBeUndefined();
    element.advance(2);
    expect(job(1).playTime).toBe(0);
  });
});
