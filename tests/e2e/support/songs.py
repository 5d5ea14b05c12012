"""Songs for the window tests: the shared chord and melody (`render_song`,
MP3 by default here), and the bad inputs a user might drop (a text file, a
damaged MP3)."""
import os

import mido

import lirra_songs
from lirra_songs import CHORD, CHORD_OCTAVES, MELODY, MELODY_START, MELODY_STEP  # noqa: F401  (the tests read the notes from here)


def render_song(folder, name="song", ext="mp3"):
    """Writes <folder>/<name>.<ext> (an MP3 unless asked otherwise) and returns its path."""
    return lirra_songs.render_song(folder, name, ext)


def text_file(folder, name="notes.txt"):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("a shopping list, not a song\n")
    return path


def damaged_mp3(folder, name="damaged.mp3"):
    """A file named like an MP3 whose bytes are no audio at all."""
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(b"this is not audio at all" * 100)
    return path


def midi_note_ons(path):
    """(start seconds, key) of every sounding note-on of a MIDI file."""
    out = []
    t = 0.0
    for msg in mido.MidiFile(path):
        t += msg.time
        if msg.type == "note_on" and msg.velocity > 0:
            out.append((t, msg.note))
    return out
