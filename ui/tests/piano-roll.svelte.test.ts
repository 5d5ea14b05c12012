// The piano roll's drawing against a recording context, and the component
// that wires it to a canvas, a size observer and a click.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import PianoRoll from '../src/components/PianoRoll.svelte';
import {
  BLACK_KEY_SHADE,
  PLAYHEAD_COLOUR,
  ROLL_FONT,
  drawPianoRoll,
  pitchRange,
  seekTimeAt,
  type RollFrame,
} from '../src/lib/pianoRoll';
import type { ResultNote } from '../src/shell';
import { RecordingContext, type Shape } from './recording-context';

const colours = { background: '#16141c', lines: '#2f2a3d', notes: '#9b7ff0', labels: '#948da6' };
const note = (pitch: number, start = 0, end = 1, amplitude = 0.5): ResultNote => ({ start, end, pitch, amplitude });

function draw(fields: Partial<RollFrame> & { notes?: ResultNote[] } = {}, canvas = { width: 0, height: 0 }) {
  const notes = fields.notes ?? [];
  const ctx = new RecordingContext();
  drawPianoRoll(canvas, ctx, {
    notes,
    range: pitchRange(notes),
    duration: 10,
    currentTime: 0,
    width: 800,
    ratio: 1,
    colours,
    ...fields,
  });
  const shapes = ctx.shapes();
  const of = <K extends Shape['kind']>(kind: K) => shapes.filter((s): s is Extract<Shape, { kind: K }> => s.kind === kind);
  return { ctx, canvas, shapes, rects: of('rect'), notes: of('note'), lines: of('line'), texts: of('text') };
}

const shaded = (rects: Extract<Shape, { kind: 'rect' }>[]) => rects.filter((r) => r.fill === BLACK_KEY_SHADE);
const cLines = (lines: Extract<Shape, { kind: 'line' }>[]) => lines.filter((l) => l.y1 === l.y2);
const gridLabels = (texts: Extract<Shape, { kind: 'text' }>[]) => texts.filter((t) => t.text.endsWith('s')).map((t) => t.text);

describe('pitch range', () => {
  it.each([
    { what: 'no notes', pitches: [], lo: 48, hi: 72 },
    { what: 'one note', pitches: [60], lo: 58, hi: 62 },
    { what: 'the lowest key', pitches: [21, 21], lo: 21, hi: 23 },
    { what: 'the highest key', pitches: [108], lo: 106, hi: 108 },
    { what: 'the whole keyboard', pitches: [40, 108, 21], lo: 21, hi: 108 },
  ])('$what gives $lo to $hi', ({ pitches, lo, hi }) => {
    expect(pitchRange(pitches.map((p) => note(p)))).toEqual({ lo, hi });
  });
});

describe('drawing the roll', () => {
  it('an empty track shows C3 to C5 with shading, C lines, grid and playhead, and no notes', () => {
    const { rects, lines, texts, notes, shapes } = draw({ currentTime: 2.5 });
    expect(rects[0]).toEqual({ kind: 'rect', x: 0, y: 0, w: 800, h: 240, fill: colours.background, alpha: 1 });
    // 25 rows of 9.6 px; ten black keys between 48 and 72.
    const shades = shaded(rects);
    expect(shades.map((r) => Math.round(r.y * 10) / 10)).toEqual(
      [49, 51, 54, 56, 58, 61, 63, 66, 68, 70].map((p) => Math.round((240 - (p - 48 + 1) * 9.6) * 10) / 10),
    );
    expect(shades.every((r) => r.x === 0 && r.w === 800 && Math.abs(r.h - 9.6) < 1e-9)).toBe(true);
    const cs = cLines(lines);
    expect(cs.map((l) => [l.x1, l.x2, Math.round(l.y1 * 10) / 10, l.stroke, l.width])).toEqual([
      [0, 800, 240, colours.lines, 1],
      [0, 800, 124.8, colours.lines, 1],
      [0, 800, 9.6, colours.lines, 1],
    ]);
    const cLabels = texts.filter((t) => t.text.startsWith('C'));
    expect(cLabels.map((t) => [t.text, t.x, Math.round(t.y * 10) / 10, t.fill, t.font])).toEqual([
      ['C3', 3, 237, colours.labels, ROLL_FONT],
      ['C4', 3, 121.8, colours.labels, ROLL_FONT],
      ['C5', 3, 6.6, colours.labels, ROLL_FONT],
    ]);
    expect(gridLabels(texts)).toEqual(['1s', '2s', '3s', '4s', '5s', '6s', '7s', '8s', '9s']);
    expect(notes).toEqual([]);
    expect(shapes.at(-1)).toEqual({ kind: 'line', x1: 200, y1: 0, x2: 200, y2: 240, stroke: PLAYHEAD_COLOUR, alpha: 1, width: 1.5 });
  });

  it('a single note of pitch 60 fills five rows of 48 px, 46 px high, with C4 under its row', () => {
    const { notes, lines, texts } = draw({ notes: [note(60, 2, 4, 1)] });
    expect(notes).toEqual([{ kind: 'note', x: 160, y: 97, w: 160, h: 46, radius: 2, fill: colours.notes, alpha: 1 }]);
    expect(cLines(lines).map((l) => l.y1)).toEqual([144]);
    expect(texts.filter((t) => t.text.startsWith('C')).map((t) => [t.text, t.y])).toEqual([['C4', 141]]);
  });

  it.each([
    { what: 'only the lowest key', pitches: [21], rows: 3, labels: [] },
    { what: 'only the highest key', pitches: [108], rows: 3, labels: [['C8', 77]] },
  ])('$what: $rows rows, C labels $labels', ({ pitches, labels }) => {
    const { texts, notes } = draw({ notes: pitches.map((p) => note(p)) });
    expect(texts.filter((t) => t.text.startsWith('C')).map((t) => [t.text, t.y])).toEqual(labels);
    expect(notes[0].h).toBe(78);
  });

  it('the whole keyboard gives 88 rows, every note 2 px high starting 1 px below its row top', () => {
    const { notes, rects } = draw({ notes: [note(21), note(108), note(64)] });
    const h = 240 / 88;
    expect(shaded(rects)).toHaveLength(36);
    expect(notes.map((n) => n.h)).toEqual([2, 2, 2]);
    [240 - h + 1, 1, 240 - (64 - 21 + 1) * h + 1].forEach((y, i) => expect(notes[i].y).toBeCloseTo(y, 9));
  });

  it('notes keep list order, get at least 2 px of width and an opacity from their amplitude', () => {
    const { notes } = draw({
      notes: [note(60, 1, 1.001, 0), note(62, 3, 2, 1.7), note(61, 5, 6, 0.5)],
    });
    expect(notes.map((n) => [n.x, n.w, n.alpha])).toEqual([
      [80, 2, 0.45],
      [240, 2, 1],
      [400, 80, 0.45 + 0.55 * 0.5],
    ]);
  });

  it.each([
    { duration: 20, labels: Array.from({ length: 19 }, (_, i) => `${i + 1}s`) },
    { duration: 20.5, labels: ['5s', '10s', '15s', '20s'] },
    { duration: 5, labels: ['1s', '2s', '3s', '4s'] },
    { duration: 0, labels: [] },
  ])('a duration of $duration s puts grid labels at $labels', ({ duration, labels }) => {
    const { lines, texts } = draw({ duration });
    expect(gridLabels(texts)).toEqual(labels);
    const grid = lines.filter((l) => l.x1 === l.x2);
    expect(grid).toHaveLength(labels.length);
    if (labels.length > 0) {
      const k = 800 / duration;
      const first = parseFloat(labels[0]);
      expect(grid[0]).toMatchObject({ x1: first * k, y1: 0, y2: 240, stroke: colours.lines, alpha: 0.5, width: 1 });
      expect(texts.find((t) => t.text === labels[0])).toMatchObject({ x: first * k + 3, y: 11, alpha: 1, fill: colours.labels });
    }
  });

  it('a duration of 0 draws a note at 0 from the left edge and pushes later ones past the right edge', () => {
    const { notes } = draw({ duration: 0, notes: [note(60, 0, 0.0005), note(60, 0.001, 0.002)] });
    expect(notes.map((n) => n.x)).toEqual([0, 800]);
  });

  it('layers stack background, rows, grid, notes, playhead; the playhead is absent at 0', () => {
    const layer = (s: Shape) => {
      if (s.kind === 'note') return 'notes';
      if (s.kind === 'line') return s.stroke === PLAYHEAD_COLOUR ? 'playhead' : s.x1 === s.x2 ? 'grid' : 'rows';
      if (s.kind === 'text') return s.text.endsWith('s') ? 'grid' : 'rows';
      return s.fill === colours.background ? 'background' : 'rows';
    };
    const kinds = (shapes: Shape[]) => shapes.map(layer);
    const order = kinds(draw({ notes: [note(60), note(64)], currentTime: 3 }).shapes);
    const compact = order.filter((k, i) => k !== order[i - 1]);
    expect(compact).toEqual(['background', 'rows', 'grid', 'notes', 'playhead']);
    expect(kinds(draw({ notes: [note(60)], currentTime: 0 }).shapes)).not.toContain('playhead');
  });

  it('a device pixel ratio of 2 doubles the canvas and scales the whole drawing', () => {
    const { canvas, ctx } = draw({ ratio: 2, width: 640, currentTime: 1 });
    expect(canvas).toEqual({ width: 1280, height: 480 });
    const drawing = ctx.calls.filter((c) => !['setTransform', 'clearRect'].includes(c.op));
    expect(drawing.every((c) => c.transform.join() === '2,0,0,2,0,0')).toBe(true);
    expect(ctx.calls.find((c) => c.op === 'clearRect')).toMatchObject({ args: [0, 0, 1280, 480], transform: [1, 0, 0, 1, 0, 0] });
    expect(ctx.calls.find((c) => c.op === 'fillRect')?.args).toEqual([0, 0, 640, 240]);
  });

  it('fractional pixel sizes are cut, and a canvas already at its size is not resized', () => {
    expect(draw({ ratio: 1.5, width: 801 }).canvas).toEqual({ width: 1201, height: 360 });
    let writes = 0;
    const size = { w: 1201, h: 360 };
    const canvas = {
      get width() { return size.w; },
      set width(v: number) { writes++; size.w = v; },
      get height() { return size.h; },
      set height(v: number) { writes++; size.h = v; },
    };
    draw({ ratio: 1.5, width: 801 }, canvas);
    expect(writes).toBe(0);
    draw({ ratio: 1.5, width: 700 }, canvas);
    expect(writes).toBe(1);
    expect(size).toEqual({ w: 1050, h: 360 });
  });

  it('without a width nothing is drawn and the canvas keeps its size; a missing ratio counts as 1', () => {
    const empty = draw({ width: 0 }, { width: 30, height: 40 });
    expect(empty.ctx.calls).toEqual([]);
    expect(empty.canvas).toEqual({ width: 30, height: 40 });
    expect(draw({ ratio: 0 }).canvas).toEqual({ width: 800, height: 240 });
  });
});

describe('seeking on the roll', () => {
  it.each([
    { x: 450, duration: 90, time: 45 },
    { x: 50, duration: 90, time: 0 },
    { x: 850, duration: 90, time: 90 },
    { x: 450, duration: 0, time: null },
  ])('a click at $x on a roll from 50 to 850 with $duration s seeks to $time', ({ x, duration, time }) => {
    expect(seekTimeAt(x, { left: 50, width: 800 }, duration)).toBe(time);
  });
});

describe('the roll in the page', () => {
  let target: HTMLElement;
  let ctx: RecordingContext;
  let observed: (() => void)[];

  beforeEach(() => {
    ctx = new RecordingContext();
    observed = [];
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => ctx as unknown as CanvasRenderingContext2D);
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(600);
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(private readonly callback: () => void) {}
        observe() {
          observed.push(this.callback);
        }
        disconnect() {
          observed = observed.filter((c) => c !== this.callback);
        }
      },
    );
    target = document.createElement('div');
    document.body.append(target);
  });

  afterEach(() => {
    target.remove();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  it('draws at the measured width, again for a new play time and a new width, and seeks on a click', () => {
    const props = $state({ notes: [note(60, 0, 1)], duration: 90, currentTime: 0 });
    const onseek = vi.fn();
    const roll = mount(PianoRoll, {
      target,
      props: {
        get notes() { return props.notes; },
        get duration() { return props.duration; },
        get currentTime() { return props.currentTime; },
        onseek,
      },
    });
    flushSync();
    const canvas = target.querySelector('.roll > canvas') as HTMLCanvasElement;
    expect(canvas.getAttribute('role')).toBe('none');
    expect(canvas.getAttribute('style')).toBe('width:100%;height:240px');
    expect([canvas.width, canvas.height]).toEqual([600, 240]);
    const frames = () => ctx.calls.filter((c) => c.op === 'clearRect').length;
    const before = frames();
    expect(before).toBeGreaterThan(0);

    props.currentTime = 30;
    flushSync();
    expect(frames()).toBe(before + 1);
    expect(ctx.shapes().at(-1)).toMatchObject({ stroke: PLAYHEAD_COLOUR, x1: 200 });

    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(300);
    observed.forEach((c) => c());
    flushSync();
    expect(canvas.width).toBe(300);

    vi.spyOn(canvas, 'getBoundingClientRect').mockReturnValue({ left: 10, width: 300 } as DOMRect);
    canvas.dispatchEvent(new MouseEvent('click', { clientX: 160, bubbles: true }));
    expect(onseek).toHaveBeenCalledWith(45);

    unmount(roll);
    expect(observed).toEqual([]);
  });
});
