"""The test song shared by the command-line, page and end-to-end tests: a piano
C major chord held for 1.8 s, then four melody notes half a second apart,
written as MIDI with mido and rendered with FluidSynth (TimGM6mb, 44100 Hz
stereo); other containers are made from the rendering with sox."""
import os
import subprocess

import mido

FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
CHORD = (60, 64, 67)  # C4 E4 G4, held from 0 to 1.8 s
MELODY = (72, 76, 79, 77)  # C5 E5 G5 F5, from 2.0 s, one every 0.5 s
# Keys the built-in model also writes while the chord sounds: C5 and E5, an
# octave above its C4 and E4, short and quiet (about 0.2 s at amplitude 0.35;
# a known weakness, docs/model.md). Everything before 1.9 s is the chord's span.
CHORD_OCTAVES = (72, 76)
MELODY_START = 2.0
MELODY_STEP = 0.5


def write_midi(path):
    """The song as a MIDI file: 120 bpm, 960 ticks a second."""
    mid = mido.MidiFile(ticks_per_beat=480)
    track = mido.MidiTrack()
    mid.tracks.append(track)
    events = []  # (tick, message)
    for key in CHORD:
        events.append((0, mido.Message("note_on", note=key, velocity=90)))
        events.append((1728, mido.Message("note_off", note=key)))
    for i, key in enumerate(MELODY):
        start = 1920 + 480 * i
        events.append((start, mido.Message("note_on", note=key, velocity=90)))
        events.append((start + 432, mido.Message("note_off", note=key)))
    # A last quiet event keeps the release of the final note in the render.
    events.append((4000, mido.Message("control_change", control=7, value=100)))
    now = 0
    for tick, msg in sorted(events, key=lambda e: (e[0], e[1].type == "note_on")):
        track.append(msg.copy(time=tick - now))
        now = tick
    mid.save(path)


def render_song(folder, name="song", ext="wav"):
    """Writes <folder>/<name>.<ext> and returns its path."""
    os.makedirs(folder, exist_ok=True)
    midi_path = os.path.join(folder, name + ".render.mid")
    write_midi(midi_path)
    wav = os.path.join(folder, name + ".render.wav")
    subprocess.run(["fluidsynth", "-ni", "-q", "-F", wav, "-r", "44100", "-g", "0.8", FONT, midi_path],
                   check=True, capture_output=True)
    os.remove(midi_path)
    song = os.path.join(folder, f"{name}.{ext}")
    if ext == "wav":
        os.replace(wav, song)
    else:
        subprocess.run(["sox", "-q", wav, song], check=True)
        os.remove(wav)
    return song
