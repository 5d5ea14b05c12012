// The piano roll's drawing: one pass that paints the whole canvas from the
// notes, the measured width, the device pixel ratio, the play position and the
// theme's colours. It keeps no state between frames and allocates nothing per
// note, so it can run on every animation frame of a long song.
import type { ResultNote } from '../shell';

/** Height of the roll in CSS pixels. */
export const ROLL_HEIGHT = 240;
/** Shading of the black keys' rows. */
export const BLACK_KEY_SHADE = 'rgba(255,255,255,0.03)';
export const PLAYHEAD_COLOUR = '#e8c15a';
export const ROLL_FONT = '10px system-ui';
/** Lowest and highest note number the roll ever shows (the piano's keys). */
export const LOWEST_PITCH = 21;
export const HIGHEST_PITCH = 108;

export interface PitchRange {
  readonly lo: number;
  readonly hi: number;
}

/** The four theme colours the roll paints with, read from the document root. */
export interface RollColours {
  background: string;
  lines: string;
  notes: string;
  labels: string;
}

/** What the drawing needs of the canvas element: its pixel size. */
export interface RollCanvas {
  width: number;
  height: number;
}

/** The part of a 2D context that the drawing uses. */
export type RollContext = Pick<
  CanvasRenderingContext2D,
  | 'fillStyle'
  | 'strokeStyle'
  | 'globalAlpha'
  | 'lineWidth'
  | 'font'
  | 'setTransform'
  | 'clearRect'
  | 'fillRect'
  | 'beginPath'
  | 'moveTo'
  | 'lineTo'
  | 'stroke'
  | 'roundRect'
  | 'fill'
  | 'fillText'
>;

export interface RollFrame {
  notes: readonly ResultNote[];
  /** The rows shown, `pitchRange(notes)`; passed in so a host can keep it between frames. */
  range: PitchRange;
  /** Length of the song in seconds: the right edge of the roll. */
  duration: number;
  /** Playhead position in seconds; none is drawn at 0. */
  currentTime: number;
  /** Inner width of the roll in whole CSS pixels; nothing is drawn while it is 0. */
  width: number;
  /** The window's device pixel ratio. */
  ratio: number;
  colours: RollColours;
}

/** Two spare rows below and above the notes, within the piano's keys; C3 to C5 without notes. */
export function pitchRange(notes: readonly ResultNote[]): PitchRange {
  if (notes.length === 0) return { lo: 48, hi: 72 };
  let lowest = Infinity;
  let highest = -Infinity;
  for (let i = 0; i < notes.length; i++) {
    const pitch = notes[i].pitch;
    if (pitch < lowest) lowest = pitch;
    if (pitch > highest) highest = pitch;
  }
  return { lo: Math.max(LOWEST_PITCH, lowest - 2), hi: Math.min(HIGHEST_PITCH, highest + 2) };
}

// Row shading by pitch class: C#, D#, F#, G#, A#.
const BLACK_KEYS = [false, true, false, true, false, false, true, false, true, false, true, false];

// Label texts are made once and reused, so a frame builds no strings.
const octaveLabels: string[] = [];
const secondLabels: string[] = [];

function octaveLabel(pitch: number): string {
  const octave = Math.floor(pitch / 12) - 1;
  return (octaveLabels[octave + 1] ??= 'C' + octave);
}

function secondLabel(t: number): string {
  return (secondLabels[t] ??= t + 's');
}

/**
 * Paints the whole roll. The canvas gets W × ratio by 240 × ratio pixels
 * (fractions dropped), changed only when that differs from its present size;
 * the drawing itself is in CSS pixels. Layers, from the bottom: background,
 * rows (black-key shading, then a line and a label at every C), the time grid
 * with its labels, the notes in list order, the playhead.
 */
export function drawPianoRoll(canvas: RollCanvas, ctx: RollContext, frame: RollFrame): void {
  const W = frame.width;
  if (!(W > 0)) return;
  const H = ROLL_HEIGHT;
  const r = frame.ratio > 0 ? frame.ratio : 1;
  const pixelWidth = Math.floor(W * r);
  const pixelHeight = Math.floor(H * r);
  if (canvas.width !== pixelWidth) canvas.width = pixelWidth;
  if (canvas.height !== pixelHeight) canvas.height = pixelHeight;
  // A canvas kept at its size still holds the last frame and its settings.
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalAlpha = 1;
  ctx.clearRect(0, 0, pixelWidth, pixelHeight);
  ctx.setTransform(r, 0, 0, r, 0, 0);

  const { notes, colours } = frame;
  const { lo, hi } = frame.range;
  const duration = frame.duration > 0 ? frame.duration : 0;
  const rowHeight = H / (hi - lo + 1);
  const scale = W / Math.max(duration, 0.001);
  ctx.font = ROLL_FONT;
  ctx.lineWidth = 1;

  ctx.fillStyle = colours.background;
  ctx.fillRect(0, 0, W, H);

  for (let p = lo; p <= hi; p++) {
    const y = H - (p - lo + 1) * rowHeight;
    const pitchClass = p % 12;
    if (BLACK_KEYS[pitchClass]) {
      ctx.fillStyle = BLACK_KEY_SHADE;
      ctx.fillRect(0, y, W, rowHeight);
    } else if (pitchClass === 0) {
      const bottom = y + rowHeight;
      ctx.strokeStyle = colours.lines;
      ctx.beginPath();
      ctx.moveTo(0, bottom);
      ctx.lineTo(W, bottom);
      ctx.stroke();
      ctx.fillStyle = colours.labels;
      ctx.fillText(octaveLabel(p), 3, bottom - 3);
    }
  }

  const step = duration <= 20 ? 1 : 5;
  ctx.strokeStyle = colours.lines;
  for (let t = step; t < duration; t += step) {
    const x = t * scale;
    ctx.globalAlpha = 0.5;
    ctx.beginPath();
    ctx.moveTo(x, 0);
    ctx.lineTo(x, H);
    ctx.stroke();
    ctx.globalAlpha = 1;
    ctx.fillStyle = colours.labels;
    ctx.fillText(secondLabel(t), x + 3, 11);
  }

  ctx.fillStyle = colours.notes;
  const noteHeight = Math.max(rowHeight - 2, 2);
  for (let i = 0; i < notes.length; i++) {
    const note = notes[i];
    ctx.globalAlpha = 0.45 + 0.55 * Math.min(note.amplitude, 1);
    ctx.beginPath();
    ctx.roundRect(
      note.start * scale,
      H - (note.pitch - lo + 1) * rowHeight + 1,
      Math.max((note.end - note.start) * scale, 2),
      noteHeight,
      2,
    );
    ctx.fill();
  }

  ctx.globalAlpha = 1;
  if (frame.currentTime > 0) {
    const x = frame.currentTime * scale;
    ctx.strokeStyle = PLAYHEAD_COLOUR;
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    ctx.moveTo(x, 0);
    ctx.lineTo(x, H);
    ctx.stroke();
  }
}

/** The theme's colours for the roll, from the computed style of the document root, trimmed. */
export function readRollColours(root: Element): RollColours {
  const style = getComputedStyle(root);
  const read = (name: string) => style.getPropertyValue(name).trim();
  return { background: read('--bg'), lines: read('--border'), notes: read('--accent-bright'), labels: read('--muted') };
}

/**
 * The time under a click: the pointer's distance from the canvas's left edge as
 * a share of its width, times the song's length. Null without a length.
 */
export function seekTimeAt(clientX: number, box: { left: number; width: number }, duration: number): number | null {
  if (!(duration > 0)) return null;
  return ((clientX - box.left) / box.width) * duration;
}
