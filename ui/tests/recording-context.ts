// A 2D context that records what is drawn on it, with the settings in force at
// each call, so the piano roll's drawing can be checked without a canvas.
import type { RollContext } from '../src/lib/pianoRoll';

export interface DrawCall {
  op: string;
  args: number[] | [string, number, number];
  fillStyle: string;
  strokeStyle: string;
  globalAlpha: number;
  lineWidth: number;
  font: string;
  transform: number[];
}

/** A rectangle, a line or a text as it ended up on the canvas. */
export type Shape =
  | { kind: 'rect'; x: number; y: number; w: number; h: number; fill: string; alpha: number }
  | { kind: 'note'; x: number; y: number; w: number; h: number; radius: number; fill: string; alpha: number }
  | { kind: 'line'; x1: number; y1: number; x2: number; y2: number; stroke: string; alpha: number; width: number }
  | { kind: 'text'; text: string; x: number; y: number; fill: string; alpha: number; font: string };

export class RecordingContext implements RollContext {
  fillStyle: string | CanvasGradient | CanvasPattern = '#000';
  strokeStyle: string | CanvasGradient | CanvasPattern = '#000';
  globalAlpha = 1;
  lineWidth = 1;
  font = '10px sans-serif';
  calls: DrawCall[] = [];
  private transform = [1, 0, 0, 1, 0, 0];

  private record(op: string, args: DrawCall['args']): void {
    this.calls.push({
      op,
      args,
      fillStyle: String(this.fillStyle),
      strokeStyle: String(this.strokeStyle),
      globalAlpha: this.globalAlpha,
      lineWidth: this.lineWidth,
      font: this.font,
      transform: [...this.transform],
    });
  }

  setTransform(a?: number | DOMMatrix2DInit, b = 0, c = 0, d = 1, e = 0, f = 0): void {
    if (typeof a !== 'number') throw new Error('the roll sets its transform from numbers');
    this.transform = [a, b, c, d, e, f];
    this.record('setTransform', [a, b, c, d, e, f]);
  }
  clearRect(x: number, y: number, w: number, h: number): void {
    this.record('clearRect', [x, y, w, h]);
  }
  fillRect(x: number, y: number, w: number, h: number): void {
    this.record('fillRect', [x, y, w, h]);
  }
  beginPath(): void {
    this.record('beginPath', []);
  }
  moveTo(x: number, y: number): void {
    this.record('moveTo', [x, y]);
  }
  lineTo(x: number, y: number): void {
    this.record('lineTo', [x, y]);
  }
  stroke(): void {
    this.record('stroke', []);
  }
  roundRect(x: number, y: number, w: number, h: number, radii?: number | DOMPointInit | (number | DOMPointInit)[]): void {
    if (typeof radii !== 'number') throw new Error('the roll rounds its notes with one radius');
    this.record('roundRect', [x, y, w, h, radii]);
  }
  fill(): void {
    this.record('fill', []);
  }
  fillText(text: string, x: number, y: number): void {
    this.record('fillText', [text, x, y]);
  }

  /** The drawing as shapes in painting order: each path is taken when it is stroked or filled. */
  shapes(): Shape[] {
    const out: Shape[] = [];
    let path: DrawCall[] = [];
    for (const call of this.calls) {
      const a = call.args as number[];
      switch (call.op) {
        case 'fillRect':
          out.push({ kind: 'rect', x: a[0], y: a[1], w: a[2], h: a[3], fill: call.fillStyle, alpha: call.globalAlpha });
          break;
        case 'beginPath':
          path = [];
          break;
        case 'moveTo':
        case 'lineTo':
        case 'roundRect':
          path.push(call);
          break;
        case 'stroke': {
          const [from, to] = path;
          const [x1, y1] = from.args as number[];
          const [x2, y2] = to.args as number[];
          out.push({ kind: 'line', x1, y1, x2, y2, stroke: call.strokeStyle, alpha: call.globalAlpha, width: call.lineWidth });
          break;
        }
        case 'fill': {
          const [x, y, w, h, radius] = path[0].args as number[];
          out.push({ kind: 'note', x, y, w, h, radius, fill: call.fillStyle, alpha: call.globalAlpha });
          break;
        }
        case 'fillText': {
          const [text, x, y] = call.args as [string, number, number];
          out.push({ kind: 'text', text, x, y, fill: call.fillStyle, alpha: call.globalAlpha, font: call.font });
          break;
        }
      }
    }
    return out;
  }
}
