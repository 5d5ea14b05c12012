// Time per frame of the piano roll's drawing for a 20-minute song, as the
// practice player repaints it on every display frame. Run on demand:
//   npm run bench
// The context does no painting, so this is the drawing routine's own cost
// (what runs on the page's thread before the canvas rasterises); the heap
// figure shows whether a frame allocates in proportion to its notes.
import { bench, describe } from 'vitest';
import { drawPianoRoll, pitchRange, type RollContext, type RollFrame } from '../src/lib/pianoRoll';
import type { ResultNote } from '../src/shell';

// The bench runs under Node; the page's type set has no Node types.
declare const process: { memoryUsage(): { heapUsed: number } };

const SONG_SECONDS = 20 * 60;

/** A busy song: chords and a melody over 20 minutes, about ten notes a second. */
function longSong(): ResultNote[] {
  const notes: ResultNote[] = [];
  let seed = 12345;
  const random = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  for (let t = 0; t < SONG_SECONDS; t += 0.5) {
    for (const pitch of [48, 52, 55]) notes.push({ start: t, end: t + 0.45, pitch: pitch + (Math.floor(t / 8) % 5), amplitude: 0.4 });
    notes.push({ start: t, end: t + 0.2, pitch: 60 + Math.floor(random() * 24), amplitude: random() });
    notes.push({ start: t + 0.25, end: t + 0.45, pitch: 60 + Math.floor(random() * 24), amplitude: random() });
  }
  return notes;
}

const noop = () => {};
const context: RollContext = {
  fillStyle: '',
  strokeStyle: '',
  globalAlpha: 1,
  lineWidth: 1,
  font: '',
  setTransform: noop,
  clearRect: noop,
  fillRect: noop,
  beginPath: noop,
  moveTo: noop,
  lineTo: noop,
  stroke: noop,
  roundRect: noop,
  fill: noop,
  fillText: noop,
};

const notes = longSong();
const canvas = { width: 0, height: 0 };
const frame: RollFrame = {
  notes,
  range: pitchRange(notes),
  duration: SONG_SECONDS,
  currentTime: 0,
  width: 1200,
  ratio: 2,
  colours: { background: '#16141c', lines: '#2f2a3d', notes: '#9b7ff0', labels: '#948da6' },
};

function paint() {
  frame.currentTime = (frame.currentTime + 1 / 60) % SONG_SECONDS;
  drawPianoRoll(canvas, context, frame);
}

function heapPerFrame(frames: number): number {
  for (let i = 0; i < 50; i++) paint();
  const before = process.memoryUsage().heapUsed;
  for (let i = 0; i < frames; i++) paint();
  return (process.memoryUsage().heapUsed - before) / frames;
}

describe(`piano roll: ${notes.length} notes over 20 minutes, 1200 px at ratio 2`, () => {
  console.log(`heap growth per frame: ${Math.round(heapPerFrame(200))} bytes for ${notes.length} notes`);
  bench('one frame', paint, { time: 2000 });
});
