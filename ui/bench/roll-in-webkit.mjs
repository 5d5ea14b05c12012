// Time per frame of the piano roll painting a 20-minute song onto a real
// canvas in WebKitGTK (the engine of the app's window), run on demand:
//   node bench/roll-in-webkit.mjs [--cpu-canvas]
// Needs Xvfb, WebKitWebDriver and MiniBrowser (bench/webkit.mjs). Each frame
// is followed by a one-pixel read, so the time includes the canvas's
// rasterisation and not only the drawing calls; a last run paints one frame
// per animation frame and gives the frame clock's interval.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { transformWithEsbuild } from 'vite';
import { CPU_CANVAS, openInWebKit } from './webkit.mjs';

const FRAMES = 60;
const here = fileURLToPath(new URL('.', import.meta.url));

// The page: the drawing routine as the app ships it, and a loop of frames.
const page = `<!doctype html><meta charset="utf-8"><body style="margin:0">
<div style="width:1200px"><canvas id="c" style="width:100%;height:240px;display:block"></canvas></div>
<script src="roll.js"></script></body>`;

const pageScript = `
const SONG = 20 * 60;
const notes = [];
let seed = 12345;
const random = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
for (let t = 0; t < SONG; t += 0.5) {
  for (const p of [48, 52, 55]) notes.push({ start: t, end: t + 0.45, pitch: p + (Math.floor(t / 8) % 5), amplitude: 0.4 });
  notes.push({ start: t, end: t + 0.2, pitch: 60 + Math.floor(random() * 24), amplitude: random() });
  notes.push({ start: t + 0.25, end: t + 0.45, pitch: 60 + Math.floor(random() * 24), amplitude: random() });
}
// Frames as the player paints them: one drawing per animation frame, timed by the frame clock.
window.runInFrames = (frames) => new Promise((resolve) => {
  const canvas = document.getElementById('c');
  const ctx = canvas.getContext('2d');
  const frame = { notes, range: Roll.pitchRange(notes), duration: SONG, currentTime: 0, width: 1200, ratio: 1,
    colours: { background: '#16141c', lines: '#2f2a3d', notes: '#9b7ff0', labels: '#948da6' } };
  let i = 0;
  let first = 0;
  const step = (now) => {
    if (i === 5) first = now;
    frame.currentTime = 30 + i / 60;
    Roll.drawPianoRoll(canvas, ctx, frame);
    if (++i < frames + 5) requestAnimationFrame(step);
    else resolve((now - first) / (frames - 1));
  };
  requestAnimationFrame(step);
});
window.runBench = (frames, ratio) => {
  const canvas = document.getElementById('c');
  const ctx = canvas.getContext('2d');
  const frame = { notes, range: Roll.pitchRange(notes), duration: SONG, currentTime: 0, width: 1200, ratio,
    colours: { background: '#16141c', lines: '#2f2a3d', notes: '#9b7ff0', labels: '#948da6' } };
  const times = [];
  for (let i = 0; i < frames + 5; i++) {
    frame.currentTime = 30 + i / 60;
    const start = performance.now();
    Roll.drawPianoRoll(canvas, ctx, frame);
    ctx.getImageData(0, 0, 1, 1);
    if (i >= 5) times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return { notes: notes.length, canvas: canvas.width + 'x' + canvas.height,
    median: times[times.length >> 1], p95: times[Math.floor(times.length * 0.95)], mean: times.reduce((a, b) => a + b) / times.length };
};`;

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'roll-bench-'));
  let browser;
  try {
    // The drawing module imports only types, so it stands alone once they are stripped.
    const source = join(here, '../src/lib/pianoRoll.ts');
    const { code } = await transformWithEsbuild(readFileSync(source, 'utf8'), source, {
      format: 'iife',
      globalName: 'Roll',
      target: 'es2022',
    });
    writeFileSync(join(dir, 'roll.js'), code + pageScript);
    writeFileSync(join(dir, 'index.html'), page);

    browser = await openInWebKit(join(dir, 'index.html'), process.argv.includes('--cpu-canvas') ? [CPU_CANVAS] : []);
    const results = [];
    for (const ratio of [1, 2]) {
      results.push(await browser.run('return window.runBench(arguments[0], arguments[1]);', [FRAMES, ratio]));
    }
    const inFrames = await browser.runAsync('window.runInFrames(arguments[0]).then(arguments[1]);', [FRAMES]);
    for (const r of results) {
      console.log(
        `${r.notes} notes, canvas ${r.canvas}: median ${r.median.toFixed(2)} ms, ` +
          `p95 ${r.p95.toFixed(2)} ms, mean ${r.mean.toFixed(2)} ms per frame`,
      );
    }
    console.log(`in animation frames at ratio 1: ${inFrames.toFixed(2)} ms per frame`);
  } finally {
    await browser?.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err.message ?? err);
  process.exitCode = 1;
});
