// Compares a candidate drawing of the piano roll with the shipped one in
// WebKitGTK's canvas, run on demand:
//   node bench/roll-compare-in-webkit.mjs <candidate.ts> [all|variants|times|compare|probe] [--cpu-canvas]
// <candidate.ts> is a copy of src/lib/pianoRoll.ts with the change to try (it
// must export drawPianoRoll as the shipped module does).
// variants: what a frame's time goes into (the notes drawn in different ways);
// times: time per frame of both drawings for a 20-minute song and a 3,000-note
// song; compare: both drawings of the same frame read back pixel by pixel,
// with the differing pixels counted where no two notes' rectangles meet (both
// frames are saved as PNG under build/roll-compare); probe: whether a small
// rectangle's pixels change when other shapes share its path.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { transformWithEsbuild } from 'vite';
import { CPU_CANVAS, openInWebKit } from './webkit.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));

const page = `<!doctype html><meta charset="utf-8"><body style="margin:0">
<div style="width:1200px"><canvas id="c" style="width:100%;height:240px;display:block"></canvas>
<canvas id="d" style="width:100%;height:240px;display:block"></canvas></div>
<script src="candidate.js"></script><script src="roll.js"></script></body>`;

const pageScript = `
const colours = { background: '#16141c', lines: '#2f2a3d', notes: '#9b7ff0', labels: '#948da6' };
function makeSong(seconds, seedStart) {
  const notes = [];
  let seed = seedStart;
  const random = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  for (let t = 0; t < seconds; t += 0.5) {
    for (const p of [48, 52, 55]) notes.push({ start: t, end: t + 0.45, pitch: p + (Math.floor(t / 8) % 5), amplitude: 0.4 });
    notes.push({ start: t, end: t + 0.2, pitch: 60 + Math.floor(random() * 24), amplitude: random() });
    notes.push({ start: t + 0.25, end: t + 0.45, pitch: 60 + Math.floor(random() * 24), amplitude: random() });
  }
  return notes;
}
// A played song: a bass line, chords held over the bar and a melody with
// rests, amplitudes as a transcription gives them.
function realisticSong(count, seedStart) {
  const notes = [];
  let seed = seedStart;
  const random = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  let t = 0;
  const beat = 0.5;
  while (notes.length < count) {
    const root = 36 + [0, 5, 7, 3][Math.floor(t / 4) % 4];
    notes.push({ start: t, end: t + beat * 0.9, pitch: root, amplitude: 0.5 + 0.3 * random() });
    if (Math.floor(t / beat) % 4 === 0) for (const iv of [12, 16, 19]) notes.push({ start: t, end: t + 4 * beat * 0.95, pitch: root + iv, amplitude: 0.2 + 0.4 * random() });
    for (let k = 0; k < 2; k++) if (random() > 0.25) {
      const s = t + k * beat / 2;
      notes.push({ start: s, end: s + beat / 2 * (0.5 + 0.45 * random()), pitch: 64 + Math.floor(random() * 20), amplitude: random() });
    }
    t += beat;
  }
  notes.length = count;
  return { notes, duration: t + 1 };
}
function frameOf(notes, duration, width, ratio) {
  return { notes, range: Roll.pitchRange(notes), duration, currentTime: 30, width, ratio, colours };
}
function timeIt(draw, canvas, ctx, frames) {
  const times = [];
  for (let i = 0; i < frames + 3; i++) {
    const start = performance.now();
    draw(i);
    ctx.getImageData(0, 0, 1, 1);
    if (i >= 3) times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return { median: times[times.length >> 1], p95: times[Math.floor(times.length * 0.95)] };
}
window.runTimes = (frames) => {
  const canvas = document.getElementById('c');
  const ctx = canvas.getContext('2d');
  const out = [];
  const long = makeSong(1200, 12345);
  const short = realisticSong(3000, 777);
  const cases = [
    ['12000 notes 1200x240', long, 1200, 1200, 1],
    ['12000 notes 2400x480', long, 1200, 1200, 2],
    ['3000-note song 1200x240', short.notes, short.duration, 1200, 1],
  ];
  for (const [name, notes, duration, width, ratio] of cases) {
    const f = frameOf(notes, duration, width, ratio);
    for (const [which, mod] of [['shipped', Roll], ['candidate', Candidate]]) {
      const r = timeIt((i) => { f.currentTime = 30 + i / 60; mod.drawPianoRoll(canvas, ctx, f); }, canvas, ctx, frames);
      out.push(name + ' ' + which + ': median ' + r.median.toFixed(1) + ' ms, p95 ' + r.p95.toFixed(1) + ' ms');
    }
  }
  return out;
};
// What dominates: the notes alone, drawn in different ways on a cleared canvas.
window.runVariants = (frames) => {
  const canvas = document.getElementById('c');
  const ctx = canvas.getContext('2d');
  const notes = makeSong(1200, 12345);
  canvas.width = 1200; canvas.height = 240;
  const range = Roll.pitchRange(notes);
  const rowHeight = 240 / (range.hi - range.lo + 1);
  const scale = 1;
  const geom = notes.map((n) => [n.start * scale, 240 - (n.pitch - range.lo + 1) * rowHeight + 1, Math.max((n.end - n.start) * scale, 2), Math.max(rowHeight - 2, 2), 0.45 + 0.55 * Math.min(n.amplitude, 1)]);
  const paths = geom.map((g) => { const p = new Path2D(); p.roundRect(g[0], g[1], g[2], g[3], 2); return p; });
  const groupMap = new Map();
  for (const g of geom) { const b = Math.round(g[4] * 255); if (!groupMap.has(b)) groupMap.set(b, [g[4], []]); groupMap.get(b)[1].push(g); }
  const groups = [...groupMap.values()];
  const clear = () => { ctx.globalAlpha = 1; ctx.fillStyle = '#16141c'; ctx.fillRect(0, 0, 1200, 240); ctx.fillStyle = '#9b7ff0'; };
  const variants = {
    'nothing (clear only)': () => clear(),
    'per note roundRect+fill, alpha per note': () => { clear(); for (const g of geom) { ctx.globalAlpha = g[4]; ctx.beginPath(); ctx.roundRect(g[0], g[1], g[2], g[3], 2); ctx.fill(); } },
    'per note roundRect+fill, one alpha': () => { clear(); ctx.globalAlpha = 0.7; for (const g of geom) { ctx.beginPath(); ctx.roundRect(g[0], g[1], g[2], g[3], 2); ctx.fill(); } },
    'per note rect path+fill, alpha per note': () => { clear(); for (const g of geom) { ctx.globalAlpha = g[4]; ctx.beginPath(); ctx.rect(g[0], g[1], g[2], g[3]); ctx.fill(); } },
    'per note fillRect, alpha per note': () => { clear(); for (const g of geom) { ctx.globalAlpha = g[4]; ctx.fillRect(g[0], g[1], g[2], g[3]); } },
    'per note fillRect, one alpha': () => { clear(); ctx.globalAlpha = 0.7; for (const g of geom) ctx.fillRect(g[0], g[1], g[2], g[3]); },
    'per note prebuilt Path2D fill, alpha per note': () => { clear(); for (let i = 0; i < geom.length; i++) { ctx.globalAlpha = geom[i][4]; ctx.fill(paths[i]); } },
    'grouped by alpha byte (~150 paths)': () => { clear(); for (const [alpha, list] of groups) { ctx.globalAlpha = alpha; ctx.beginPath(); for (const g of list) ctx.roundRect(g[0], g[1], g[2], g[3], 2); ctx.fill(); } },
    'one path of all roundRects, one fill': () => { clear(); ctx.globalAlpha = 0.7; ctx.beginPath(); for (const g of geom) ctx.roundRect(g[0], g[1], g[2], g[3], 2); ctx.fill(); },
    'one path of all rects, one fill': () => { clear(); ctx.globalAlpha = 0.7; ctx.beginPath(); for (const g of geom) ctx.rect(g[0], g[1], g[2], g[3]); ctx.fill(); },
  };
  const out = [];
  for (const [name, draw] of Object.entries(variants)) {
    const r = timeIt(draw, canvas, ctx, frames);
    out.push(name + ': median ' + r.median.toFixed(1) + ' ms, p95 ' + r.p95.toFixed(1) + ' ms');
  }
  return out;
};
// The same frame both ways; every differing pixel, and whether it lies where
// two notes' rectangles (with a pixel of edge around them) meet.
window.runCompare = (count, ratio, seedStart) => {
  const song = realisticSong(count, seedStart);
  const a = document.getElementById('c');
  const b = document.getElementById('d');
  const f = frameOf(song.notes, song.duration, 1200, ratio);
  f.currentTime = song.duration / 3;
  Roll.drawPianoRoll(a, a.getContext('2d'), f);
  Candidate.drawPianoRoll(b, b.getContext('2d'), f);
  const w = a.width, h = a.height;
  const pa = a.getContext('2d').getImageData(0, 0, w, h).data;
  const pb = b.getContext('2d').getImageData(0, 0, w, h).data;
  const cover = new Uint8Array(w * h);
  const range = f.range;
  const rowHeight = 240 / (range.hi - range.lo + 1);
  const scale = 1200 / song.duration;
  for (const n of song.notes) {
    const x = n.start * scale * ratio, y = (240 - (n.pitch - range.lo + 1) * rowHeight + 1) * ratio;
    const ww = Math.max((n.end - n.start) * scale, 2) * ratio, hh = Math.max(rowHeight - 2, 2) * ratio;
    for (let py = Math.max(0, Math.floor(y) - 1); py < Math.min(h, Math.ceil(y + hh) + 1); py++)
      for (let px = Math.max(0, Math.floor(x) - 1); px < Math.min(w, Math.ceil(x + ww) + 1); px++) cover[py * w + px] = Math.min(255, cover[py * w + px] + 1);
  }
  let max = 0, differing = 0, alone = 0, maxAlone = 0;
  const samples = [];
  for (let i = 0; i < w * h; i++) {
    let d = 0;
    for (let c = 0; c < 4; c++) d = Math.max(d, Math.abs(pa[i * 4 + c] - pb[i * 4 + c]));
    if (d === 0) continue;
    differing++;
    max = Math.max(max, d);
    if (cover[i] <= 1) { alone++; maxAlone = Math.max(maxAlone, d); }
    if (samples.length < 4) samples.push({ x: i % w, y: Math.floor(i / w), d, cover: cover[i], shipped: Array.from(pa.slice(i * 4, i * 4 + 4)).join(), candidate: Array.from(pb.slice(i * 4, i * 4 + 4)).join(), notes: song.notes.filter((n) => { const x = n.start * scale * ratio; const y = (240 - (n.pitch - range.lo + 1) * rowHeight + 1) * ratio; return Math.abs(x - i % w) < 4 && Math.abs(y - Math.floor(i / w)) < 6; }) });
  }
  let noted = 0;
  for (let i = 0; i < w * h; i++) if (cover[i] > 0) noted++;
  return { notes: song.notes.length, duration: song.duration, canvas: w + 'x' + h, pixels: w * h, notePixels: noted, differing, max, differingOutsideOverlaps: alone, maxOutsideOverlaps: maxAlone, samples,
    shipped: a.toDataURL('image/png'), candidate: b.toDataURL('image/png') };
};
// One small rounded rectangle filled alone, or as the first of a path with
// other far-away rectangles: do its pixels change?
window.runProbe = () => {
  const a = document.getElementById('c');
  const ctx = a.getContext('2d');
  a.width = 1200; a.height = 240;
  const out = [];
  const target = [54.55, 9.3, 2, 2.6];
  const pixels = () => Array.from(ctx.getImageData(50, 5, 12, 10).data);
  for (const extra of [0, 1, 5, 20, 40, 100, 1000]) {
    for (const shape of ['roundRect', 'rect']) {
      ctx.globalAlpha = 1; ctx.fillStyle = '#000'; ctx.fillRect(0, 0, 1200, 240);
      ctx.fillStyle = '#fff'; ctx.globalAlpha = 0.749;
      ctx.beginPath();
      if (shape === 'roundRect') ctx.roundRect(...target, 2); else ctx.rect(...target);
      for (let k = 0; k < extra; k++) { const x = 100 + (k * 7.3) % 1090, y = 30 + (k * 13.7) % 200; if (shape === 'roundRect') ctx.roundRect(x, y, 2.3, 2.6, 2); else ctx.rect(x, y, 2.3, 2.6); }
      ctx.fill();
      out.push({ extra, shape, px: pixels().filter((_, i) => i % 4 === 0 && pixels()[i] > 0).join(' ') });
    }
  }
  return out;
};`;

async function main() {
  const cpuCanvas = process.argv.includes('--cpu-canvas');
  const [candidate, what = 'all'] = process.argv.slice(2).filter((a) => a !== '--cpu-canvas');
  if (!candidate || !existsSync(candidate)) {
    throw new Error('usage: node bench/roll-compare-in-webkit.mjs <candidate.ts> [all|variants|times|compare|probe] [--cpu-canvas]');
  }
  const shots = join(here, '../../build/roll-compare');
  mkdirSync(shots, { recursive: true });
  const dir = mkdtempSync(join(tmpdir(), 'roll-compare-'));
  let browser;
  try {
    const build = async (source, name) =>
      (await transformWithEsbuild(readFileSync(source, 'utf8'), source, { format: 'iife', globalName: name, target: 'es2022' })).code;
    writeFileSync(join(dir, 'candidate.js'), await build(candidate, 'Candidate'));
    writeFileSync(join(dir, 'roll.js'), (await build(join(here, '../src/lib/pianoRoll.ts'), 'Roll')) + pageScript);
    writeFileSync(join(dir, 'index.html'), page);
    browser = await openInWebKit(join(dir, 'index.html'), cpuCanvas ? [CPU_CANVAS] : []);
    const { run } = browser;
    if (what === 'probe') for (const l of await run('return window.runProbe();')) console.log('probe', JSON.stringify(l));
    if (what === 'all' || what === 'variants') for (const l of await run('return window.runVariants(arguments[0]);', [30])) console.log('variant', l);
    if (what === 'all' || what === 'times') for (const l of await run('return window.runTimes(arguments[0]);', [30])) console.log('time', l);
    if (what === 'all' || what === 'compare') {
      for (const [count, ratio, seed] of [[2000, 1, 1], [2000, 2, 1], [2000, 1, 99], [12000, 1, 5]]) {
        const r = await run('return window.runCompare(arguments[0], arguments[1], arguments[2]);', [count, ratio, seed]);
        for (const k of ['shipped', 'candidate']) {
          writeFileSync(join(shots, `${k}-${count}-${ratio}-${seed}${cpuCanvas ? '-cpu' : ''}.png`), Buffer.from(r[k].split(',')[1], 'base64'));
          delete r[k];
        }
        console.log('compare', JSON.stringify(r));
      }
    }
  } finally {
    await browser?.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err.message ?? err);
  process.exitCode = 1;
});
