"""Looking at whole-window screenshots: the box of an element in screenshot
pixels, and what a crop of that box holds."""
from PIL import Image


def box_of(app, css, index=0):
    """The element's box in screenshot pixels: (left, top, right, bottom)."""
    r = app.js("""const e = document.querySelectorAll(arguments[0])[arguments[1]];
                  const b = e.getBoundingClientRect();
                  return [b.left, b.top, b.right, b.bottom, window.devicePixelRatio || 1];""", css, index)
    k = r[4]
    return tuple(int(round(v * k)) for v in r[:4])


def crop_colours(png_path, box, out_path):
    """Crops the screenshot to `box`, saves the crop and returns how many
    distinct colours it holds and its size."""
    with Image.open(png_path) as im:
        crop = im.convert("RGB").crop(box)
        crop.save(out_path)
        colours = crop.getcolors(maxcolors=1 << 20)
        return (len(colours) if colours is not None else 1 << 20), crop.size


def glyph_drawn(app, css, index=0):
    """Whether the first character of the element's text is drawn with a
    real glyph in the element's font: its drawing differs from that of a
    character no font has (the empty box of a missing glyph)."""
    return app.js(r"""
        const e = document.querySelectorAll(arguments[0])[arguments[1]];
        const first = [...e.textContent.trim()][0];
        const font = getComputedStyle(e).font;
        const draw = (text) => {
          const c = document.createElement('canvas');
          c.width = 64; c.height = 64;
          const x = c.getContext('2d');
          x.font = font;
          x.fillText(text, 8, 44);
          return x.getImageData(0, 0, 64, 64).data.join(',');
        };
        return draw(first) !== draw('\u{10FFFD}');""", css, index)
