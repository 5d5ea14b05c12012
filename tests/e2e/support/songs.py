"""Songs for the window tests, made here: a piano chord and a melody written
as MIDI with mido, rendered with FluidSynth and stored as MP3 with sox; and
the bad inputs a user might drop (a text file, a damaged MP3)."""
import os
import subprocess

import mido

FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
CHORD = (60, 64, 67)  # C4 E4 G4, held from 0 to 1.8 s
MELODY = (72, 76, 79, 77)  # C5 E5 G5 F5, from 2.0 s, one every 0.5 s
MELODY_START = 2.0
MELODY_STEP = 0.5


def render_song(folder, name="song", ext="mp3"):
    """Writes <folder>/<name>.<ext> and returns its path. 120 bpm, 960 ticks
    a second: the chord for 1.8 s, then the four melody notes."""
    mid = mido.MidiFile(ticks_per_beat=480)
    track = mido.MidiTrack()
    mid.tracks.append(track)
    events = []
    for key in CHORD:
        events.append((0, mido.Message("note_on", note=key, velocity=90)))
        events.append((1728, mido.Message("note_off", note=key)))
    for i, key in enumerate(MELODY):
        start = 1920 + 480 * i
        events.append((start, mido.Message("note_on", note=key, velocity=90)))
        events.append((start + 432, mido.Message("note_off", note=key)))
    events.append((4000, mido.Message("control_change", control=7, value=100)))
    now = 0
    for tick, msg in sorted(events, key=lambda e: (e[0], e[1].type == "note_on")):
        track.append(msg.copy(time=tick - now))
        now = tick
    os.makedirs(folder, exist_ok=True)
    midi_path = os.path.join(folder, name + ".render.mid")
    mid.save(midi_path)
    wav = os.path.join(folder, name + ".render.wav")
    subprocess.run(["fluidsynth", "-ni", "-q", "-F", wav, "-r", "44100", "-g", "0.8", FONT, midi_path],
                   check=True, capture_output=True)
    song = os.path.join(folder, f"{name}.{ext}")
    subprocess.run(["sox", "-q", wav, song], check=True)
    os.remove(midi_path)
    os.remove(wav)
    return song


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
