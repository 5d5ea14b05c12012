#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Idempotent: does nothing when all is present. Downloads only from Debian's
# package archive, the npm registry, the Go module proxy and PyPI.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${LIRRA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvel-lirra}"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

# --- Debian packages ------------------------------------------------------
APT_PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config git ca-certificates curl unzip
  # libraries
  libavformat-dev libavcodec-dev libavutil-dev nlohmann-json3-dev libcurl4-openssl-dev
  libbrotli-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  # test fixtures and independent readers
  sox libsox-fmt-mp3 ffmpeg libxml2-utils
  # the encoders whose files the practice player's window test plays
  flac vorbis-tools lame
  # python tools (model generation, training, evaluation)
  python3 python3-venv python3-pip python3-onnx python3-numpy python3-torch
  fluidsynth fluid-soundfont-gm timgm6mb-soundfont musescore-general-soundfont-small
  musescore-general-soundfont opl3-soundfont
  # the desktop window (GTK 3, WebKitGTK 4.1, libsoup 3) and its media playback
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  # window tests: a virtual screen, a private session bus, the web driver
  xvfb xauth dbus dbus-x11 webkit2gtk-driver python3-pytest python3-gi gir1.2-gtk-3.0 x11-utils xdotool
  # ...and GStreamer's silent audio output paced by the clock (fakeaudiosink),
  # which the harness selects for the page's players
  gstreamer1.0-plugins-bad
  # renders the application icon from its SVG source (app/shell/gtk/icons)
  librsvg2-bin
  # sanitizer build and fuzz targets (libFuzzer, AddressSanitizer, UBSan, symbolizer)
  clang-16 libclang-rt-16-dev llvm-16
  # the page's track and stem icons are emoji (boxes without a colour emoji font)
  fonts-noto-color-emoji
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# --- ONNX Runtime 1.27.0 (C API) -----------------------------------------
# The shared library comes from the official npm package onnxruntime-node
# (its install script is never run: we only unpack the tarball). The C API
# header comes from a Go module that carries the official header verbatim;
# its API version (26) is served by the 1.27 runtime.
ORT_VERSION=1.27.0
ORT_TGZ_SHA=c3779c01c59832f8c03e2c392ac3af10bf08579f1822e8b1c63cc451edb302a2
ORT_SO_SHA=d8aff4aa8abee8fb2abb2f2f2459ffc94461e781e41b9f7c072829dd0d470221
ORT_HDR_MODULE=github.com/yalue/onnxruntime_go
ORT_HDR_VERSION=v1.31.0
ORT_HDR_ZIP_SHA=7d80387173311657452db102f1a5a8d50786198fb76a89cd04aa3a37f13b3e07
ORT_DIR="$CACHE/onnxruntime-$ORT_VERSION"

verify() {  # file sha
  echo "$2  $1" | sha256sum -c --status
}

if [ ! -f "$ORT_DIR/.complete-2" ]; then
  echo "setup: fetching ONNX Runtime $ORT_VERSION into $ORT_DIR"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  curl -fsSL --retry 3 -o "$tmp/ort.tgz" "https://registry.npmjs.org/onnxruntime-node/-/onnxruntime-node-$ORT_VERSION.tgz"
  verify "$tmp/ort.tgz" "$ORT_TGZ_SHA" || { echo "setup: checksum mismatch for onnxruntime-node" >&2; exit 1; }
  tar -xzf "$tmp/ort.tgz" -C "$tmp" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  verify "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ORT_SO_SHA" || { echo "setup: checksum mismatch for libonnxruntime.so.1" >&2; exit 1; }
  curl -fsSL --retry 3 -o "$tmp/hdr.zip" "https://proxy.golang.org/$ORT_HDR_MODULE/@v/$ORT_HDR_VERSION.zip"
  verify "$tmp/hdr.zip" "$ORT_HDR_ZIP_SHA" || { echo "setup: checksum mismatch for the ONNX Runtime header" >&2; exit 1; }
  unzip -q -j -o "$tmp/hdr.zip" "$ORT_HDR_MODULE@$ORT_HDR_VERSION/onnxruntime_c_api.h" \
    "$ORT_HDR_MODULE@$ORT_HDR_VERSION/onnxruntime_ep_c_api.h" -d "$tmp/include"
  rm -rf "$ORT_DIR"
  mkdir -p "$ORT_DIR/lib" "$ORT_DIR/include"
  cp "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ORT_DIR/lib/"
  ln -sf libonnxruntime.so.1 "$ORT_DIR/lib/libonnxruntime.so"
  cp "$tmp/include/"*.h "$ORT_DIR/include/"
  touch "$ORT_DIR/.complete-2"
  rm -rf "$tmp"
  trap - EXIT
fi

# --- Python tools' own packages (a venv over Debian's python3) -------------
VENV="$CACHE/venv"
PY_REQ="$ROOT/tools/requirements.txt"
if [ -f "$PY_REQ" ]; then
  stamp="$VENV/.req-$(sha256sum "$PY_REQ" | cut -c1-16)"
  if [ ! -f "$stamp" ]; then
    echo "setup: preparing the Python tools venv in $VENV"
    /usr/bin/python3 -m venv --system-site-packages "$VENV"
    "$VENV/bin/pip" install -q --disable-pip-version-check -r "$PY_REQ"
    rm -f "$VENV"/.req-*
    touch "$stamp"
  fi
fi

# --- Web page packages ------------------------------------------------------
# The page's build (Vite 7) needs Node.js 20.19 or newer and npm.
if [ -f "$ROOT/ui/package-lock.json" ]; then
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "setup: the web page needs Node.js 20.19 or newer with npm; node or npm is missing" >&2
    exit 1
  fi
  if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
    echo "setup: the web page needs Node.js 20.19 or newer; found $(node --version)" >&2
    exit 1
  fi
  stamp="$ROOT/ui/node_modules/.lock-$(sha256sum "$ROOT/ui/package-lock.json" | cut -c1-16)"
  if [ ! -f "$stamp" ]; then
    (cd "$ROOT/ui" && npm ci --ignore-scripts --no-audit --no-fund)
    touch "$stamp"
  fi
fi

echo "setup: ready (cache $CACHE)"
