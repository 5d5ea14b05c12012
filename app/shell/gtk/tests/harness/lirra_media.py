"""Small audio files for the window tests, written with the standard library."""

import math
import struct
import wave
from pathlib import Path

# A short melody: MIDI note numbers, a quarter second each.
MELODY = [60, 64, 67, 72, 67, 64, 60, 62, 65, 69, 72]


def write_melody_wav(path: Path, seconds: float = 3.0, rate: int = 22050) -> Path:
    """A mono 16-bit WAV of plucked tones repeating MELODY for `seconds`."""
    path.parent.mkdir(parents=True, exist_ok=True)
    step = int(rate * 0.25)
    cycle = bytearray()
    for i in range(step * len(MELODY)):
        note = MELODY[i // step]
        freq = 440.0 * 2 ** ((note - 69) / 12)
        t = (i % step) / rate
        env = math.exp(-6.0 * t)
        value = 0.5 * env * (math.sin(2 * math.pi * freq * t) + 0.3 * math.sin(4 * math.pi * freq * t))
        cycle += struct.pack("<h", int(max(-1.0, min(1.0, value)) * 32000))
    total = int(rate * seconds) * 2
    frames = (bytes(cycle) * (total // len(cycle) + 1))[:total]
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))
    return path
