"""Reads Standard MIDI Files with mido and prints what a synthesizer would play.

Usage: read_midi.py FILE...  -> one JSON document (a list, one entry per file).

Per track: its name, its program changes, and its notes as
[start_tick, end_tick, key, velocity, channel, bend_at_note_on], sorted. Notes
are paired the way a synthesizer plays them: a note-on on a sounding key
restarts it, a note-off (or a note-on with velocity 0) ends the sounding note on
that key and is ignored when none sounds. bend_at_note_on is the channel's
pitch-bend value (0..16383, 8192 = centre) when the note starts. final_bends
maps each channel the track bent to its value after the last event.
"""
import json
import sys

import mido


def read(path):
    mid = mido.MidiFile(path)
    out = {"type": mid.type, "ticks_per_beat": mid.ticks_per_beat, "tempos": [], "tracks": []}
    for track in mid.tracks:
        tick = 0
        name = None
        programs = []
        bends = {}
        sounding = {}  # (channel, key) -> [start, velocity, bend]
        notes = []

        def release(k):
            start, velocity, bend = sounding.pop(k)
            notes.append([start, tick, k[1], velocity, k[0], bend])

        for msg in track:
            tick += msg.time
            if msg.type == "track_name":
                name = msg.name.encode("latin-1").decode("utf-8")  # mido reads latin-1
            elif msg.type == "set_tempo":
                out["tempos"].append(msg.tempo)
            elif msg.type == "program_change":
                programs.append([msg.channel, msg.program])
            elif msg.type == "pitchwheel":
                bends[msg.channel] = msg.pitch + 8192
            elif msg.type in ("note_on", "note_off"):
                k = (msg.channel, msg.note)
                if k in sounding:
                    release(k)
                if msg.type == "note_on" and msg.velocity > 0:
                    sounding[k] = [tick, msg.velocity, bends.get(msg.channel, 8192)]
        for k in list(sounding):  # never released: ends with the track
            release(k)
        notes.sort()
        out["tracks"].append({"name": name, "programs": programs, "notes": notes,
                              "final_bends": {str(c): v for c, v in sorted(bends.items())}})
    return out


if __name__ == "__main__":
    print(json.dumps([read(p) for p in sys.argv[1:]]))
