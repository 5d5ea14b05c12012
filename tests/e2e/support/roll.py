"""What the piano roll shows, read two ways: from the canvas's own pixels in
the page (which pitch rows hold notes, and where each run of note colour
starts), and from a whole-window screenshot cropped to the roll's box (not
blank, not one colour)."""
from lirra_page import box_of

# Runs in the page. Rebuilds the roll's rows the way the roll lays them out
# (two spare rows around the notes, 240 CSS pixels high) and scans the middle
# line of every row for the note colour (--accent-bright laid over --bg at the
# note's opacity, 0.45 to 1). Returns per pitch the CSS x of each run's start.
_READ_ROLL = r"""
const [lo, hi, minRun] = arguments;
const canvas = document.querySelector('canvas');
if (!canvas || canvas.width === 0) return null;
const ctx = canvas.getContext('2d');
const img = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
const ratio = canvas.height / 240;
const css = getComputedStyle(document.documentElement);
const parse = (name) => {
  const probe = document.createElement('div');
  probe.style.color = css.getPropertyValue(name).trim();
  document.body.appendChild(probe);
  const m = getComputedStyle(probe).color.match(/[\d.]+/g).map(Number);
  probe.remove();
  return m.slice(0, 3);
};
const bg = parse('--bg'), note = parse('--accent-bright');
const d = note.map((v, i) => v - bg[i]);
const dd = d.reduce((s, v) => s + v * v, 0);
const rows = {};
const n = hi - lo + 1, rowH = 240 / n;
for (let p = lo; p <= hi; p++) {
  const y = Math.floor((240 - (p - lo + 0.5) * rowH) * ratio);
  // Runs of note colour at least minRun CSS pixels long: notes, not the
  // strokes of the C labels and the seconds labels drawn over the rows.
  const starts = [];
  let runStart = -1;
  for (let x = 0; x <= canvas.width; x++) {
    let isNote = false;
    if (x < canvas.width) {
      const o = (y * canvas.width + x) * 4;
      const px = [img[o], img[o + 1], img[o + 2]];
      const t = px.reduce((s, v, i) => s + (v - bg[i]) * d[i], 0) / dd;
      const off = Math.hypot(...px.map((v, i) => v - (bg[i] + t * d[i])));
      isNote = t > 0.35 && t < 1.15 && off < 30;
    }
    if (isNote && runStart < 0) runStart = x;
    if (!isNote && runStart >= 0) {
      if (x - runStart >= minRun * ratio) starts.push(runStart / ratio);
      runStart = -1;
    }
  }
  rows[p] = starts;
}
return { rows, width: canvas.width / ratio };
"""


def read_roll(app, lo, hi, min_run=6):
    """{pitch: [start x in CSS pixels, ...]} for the rows lo..hi the roll
    shows (runs of note colour at least `min_run` CSS pixels long), and the
    roll's width in CSS pixels."""
    found = app.js(_READ_ROLL, lo, hi, min_run)
    assert found is not None, "no piano roll canvas with a size"
    return {int(k): v for k, v in found["rows"].items()}, found["width"]


def roll_box(app):
    """The roll canvas's box in screenshot pixels: (left, top, right, bottom)."""
    return box_of(app, "canvas")


def playhead_x(app):
    """CSS x of the playhead on the roll, or None when none is drawn: the
    centre of the columns of the roll's middle line that lean towards the
    playhead colour (a line at a fractional x is blended over two columns)."""
    return app.js(r"""
        const c = document.querySelector('canvas');
        const ratio = c.height / 240;
        const y = Math.floor(c.height / 2) + Math.floor(5 * ratio);
        const line = c.getContext('2d').getImageData(0, y, c.width, 1).data;
        const css = getComputedStyle(document.documentElement);
        const probe = document.createElement('div');
        probe.style.color = css.getPropertyValue('--bg').trim();
        document.body.appendChild(probe);
        const bg = getComputedStyle(probe).color.match(/[\d.]+/g).map(Number).slice(0, 3);
        probe.remove();
        const head = [0xe8, 0xc1, 0x5a];
        const d = head.map((v, i) => v - bg[i]);
        const dd = d.reduce((s, v) => s + v * v, 0);
        let sum = 0, weight = 0;
        for (let x = 0; x < c.width; x++) {
          const px = [line[4 * x], line[4 * x + 1], line[4 * x + 2]];
          const t = px.reduce((s, v, i) => s + (v - bg[i]) * d[i], 0) / dd;
          const off = Math.hypot(...px.map((v, i) => v - (bg[i] + t * d[i])));
          if (t > 0.2 && off < 40) { sum += t * x; weight += t; }
        }
        return weight > 0 ? sum / weight / ratio : null;""")
