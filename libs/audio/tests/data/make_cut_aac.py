"""Writes cut.aac beside this script: a raw AAC stream (ADTS) cut off in the
middle of a frame, as a download or a copy that stopped short leaves it.

0.5 s of a 440 Hz tone, mono, 22050 Hz, coded by FFmpeg's AAC encoder; kept
are its first 8 whole frames and the first half of the ninth. Needs sox and
ffmpeg. Run: python3 make_cut_aac.py
"""
import pathlib
import subprocess
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
WHOLE_FRAMES = 8


def adts_frames(data):
    """(start, length) of each ADTS frame, from the headers' frame lengths."""
    at = 0
    while at + 7 <= len(data):
        assert data[at] == 0xFF and data[at + 1] & 0xF6 == 0xF0, f"no ADTS header at {at}"
        length = (data[at + 3] & 0x03) << 11 | data[at + 4] << 3 | data[at + 5] >> 5
        yield at, length
        at += length


def main():
    with tempfile.TemporaryDirectory() as tmp:
        wav = pathlib.Path(tmp) / "tone.wav"
        aac = pathlib.Path(tmp) / "tone.aac"
        subprocess.run(["sox", "-n", "-r", "22050", "-c", "1", "-b", "16", str(wav),
                        "synth", "0.5", "sine", "440", "vol", "0.5"], check=True)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", str(wav), "-c:a", "aac",
                        "-b:a", "48k", "-fflags", "+bitexact", "-flags:a", "+bitexact", str(aac)],
                       check=True)
        data = aac.read_bytes()
    frames = list(adts_frames(data))
    assert len(frames) > WHOLE_FRAMES
    start, length = frames[WHOLE_FRAMES]
    (HERE / "cut.aac").write_bytes(data[:start + length // 2])


if __name__ == "__main__":
    main()
