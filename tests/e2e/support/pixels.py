"""Looking at what the window draws: how many colours a crop of a
screenshot holds, and whether a character has a real glyph."""
from PIL import Image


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
