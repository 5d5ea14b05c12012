"""The install rule puts the program, its desktop entry and its icons in place:
cmake --install into a fresh prefix, then the installed tree is read back."""

import configparser
import os
import struct
import subprocess
import sys
import tempfile
from pathlib import Path


def png_size(path: Path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", data[16:24])


def main(build_dir: str) -> int:
    with tempfile.TemporaryDirectory(prefix="lirra-install-") as prefix:
        subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        root = Path(prefix)
        exe = root / "bin" / "lirra"
        assert exe.is_file() and os.access(exe, os.X_OK), "bin/lirra"
        assert (root / "bin" / "libonnxruntime.so.1").is_file(), "the runtime beside the program"
        entry = root / "share" / "applications" / "com.quorvel.lirra.desktop"
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        parser.read(entry)
        d = parser["Desktop Entry"]
        assert d["Type"] == "Application" and d["Name"] == "Quorvel Lirra"
        assert d["Exec"] == "lirra" and d["Icon"] == "com.quorvel.lirra"
        assert "Windows" not in d["Comment"] and "Linux" in d["Comment"]
        for size in (32, 128, 256):
            icon = root / "share" / "icons" / "hicolor" / f"{size}x{size}" / "apps" / "com.quorvel.lirra.png"
            assert png_size(icon) == (size, size), icon
        # The installed program finds its runtime library through its own folder.
        ldd = subprocess.run(["ldd", str(exe)], capture_output=True, text=True, check=True).stdout
        line = next(l for l in ldd.splitlines() if "libonnxruntime" in l)
        assert str(root / "bin") in line, line
    print("install tree complete")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
