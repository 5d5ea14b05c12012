"""Songs for the page's window tests, rendered at test time with FluidSynth
from a MIDI file written here: a piano C major chord, then a four-note melody
above it (about 4.3 s, 16-bit stereo WAV at 44100 Hz)."""
import os
import subprocess

import mido

CHORD = (60, 64, 67)  # C4 E4 G4, held for 1.8 s
MELODY = (72, 76, 79, 77)  # C5 E5 G5 F5, half a second each
FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"


def chord_and_melody(folder, name="Chord and melody"):
    """Renders the song into `folder` as `<name>.wav` and returns its path."""
    os.makedirs(folder, exist_ok=True)
    mid = mido.MidiFile(ticks_per_beat=480)  # 120 bpm: 960 ticks a second
    track = mido.MidiTrack()
    mid.tracks.append(track)
    events = []
    for key in CHORD:
        events.append((0, mido.Message("note_on", note=key, velocity=90)))
        events.append((1728, mido.Message("note_off", note=key)))
    for i, key in enumerate(MELODY):
        begin = 1920 + 480 * i
        events.append((begin, mido.Message("note_on", note=key, velocity=90)))
        events.append((begin + 432, mido.Message("note_off", note=key)))
    # A last quiet event keeps the release of the final note in the render.
    events.append((4100, mido.Message("control_change", control=7, value=100)))
    now = 0
    for tick, msg in sorted(events, key=lambda e: (e[0], e[1].type == "note_on")):
        track.append(msg.copy(time=tick - now))
        now = tick
    midi_path = os.path.join(folder, name + ".source.mid")
    mid.save(midi_path)
    wav = os.path.join(folder, name + ".wav")
    subprocess.run(["fluidsynth", "-ni", "-q", "-F", wav, "-r", "44100", "-g", "0.8", FONT, midi_path],
                   check=True, capture_output=True)
    os.remove(midi_path)
    return wav
