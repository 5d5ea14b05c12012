"""Reads MusicXML files with music21 and prints the notes each part holds.

Usage: read_score.py FILE...  -> one JSON document (a list, one entry per file).

Per part: its name, its number of measures, its first clef's sign, the key
signature's sharps, and its notes after tied notes are joined, as
{"offset": quarters from the start, "duration": quarters,
 "pitches": MIDI numbers, "names": names with octave (e.g. "E-4")}.
"""
import json
import sys

from music21 import chord, clef, converter, key


def read(path):
    score = converter.parse(path, format="musicxml", forceSource=True)
    parts = []
    for part in score.parts:
        measures = part.getElementsByClass("Measure")
        clefs = list(part.recurse().getElementsByClass(clef.Clef))
        keys = list(part.recurse().getElementsByClass(key.KeySignature))
        notes = []
        for n in part.stripTies().flatten().notes:
            pitches = n.pitches if isinstance(n, chord.Chord) else [n.pitch]
            notes.append({"offset": float(n.offset),
                          "duration": float(n.quarterLength),
                          "pitches": [p.midi for p in pitches],
                          "names": [p.nameWithOctave for p in pitches]})
        parts.append({"name": part.partName, "measures": len(measures),
                      "clef": clefs[0].sign if clefs else None,
                      "sharps": keys[0].sharps if keys else None,
                      "notes": notes})
    return {"parts": parts}


if __name__ == "__main__":
    print(json.dumps([read(p) for p in sys.argv[1:]]))
