#!/usr/bin/env bash
# Writes the fuzz targets' seed corpora beside this script: a few tiny audio
# files in each container and sample format the decoder meets, and small
# documents of each JSON reader and command argument. Rerun to regenerate;
# the fuzzers only read these.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# --- audio: 50 ms of a tone, kept tiny ------------------------------------
A="$HERE/decode"
rm -rf "$A" && mkdir -p "$A"
tone() { sox -q -n -r "$1" -c "$2" "${@:3}" synth 0.05 sine 440 gain -6; }
tone 8000 1 -b 16 "$A/s16_mono.wav"
tone 8000 2 -b 24 "$A/s24_stereo.wav"
tone 8000 1 -b 8 -e unsigned-integer "$A/u8_mono.wav"
tone 8000 1 -b 32 -e floating-point "$A/f32_mono.wav"
tone 4000 3 -b 16 "$A/three_channels.wav"
tone 8000 1 "$A/mono.flac"
tone 8000 2 "$A/stereo.ogg"
tone 8000 1 -C 8 "$A/mono.mp3"
tone 8000 1 "$A/mono.aiff"

# --- JSON readers ---------------------------------------------------------
J="$HERE/json"
rm -rf "$J" && mkdir -p "$J"
printf '%s' '{"gpu":"off","splitMode":"song","analytics":false,"checkUpdates":true}' >"$J/settings"
printf '%s' '["auto",null,true,false]' >"$J/settings_sequence"
printf '%s' '{"latest":"0.9.1","notes":"fixes","url":"https://example.invalid/get","published":null}' >"$J/manifest"
printf '%s' '{"e":"transcribe_run","d":1234.5,"s":"ok","t":1734400000}' >"$J/event"
printf '%s' '{"message":"boom","location":"core.cpp:10","thread":"main","backtrace":"0: lirra"}' >"$J/crash"
printf '%s' '{"mcpServers":{"other":{"command":"x","args":["-v"]}},"big":123456789012345678901234567890,"f":1.50e+3}' >"$J/client_config"
printf '%s' '[[[[{"a":[{"b":[[[]]]}]}]]]]' >"$J/nested"
printf '%s' '{"s":"\u00e9\ud83c\udfb5\"\\","n":-0,"m":-0.0,"k":1,"k":2}' >"$J/escapes_and_repeats"

# --- command dispatcher: a command byte, then the arguments -----------------
D="$HERE/dispatch"
rm -rf "$D" && mkdir -p "$D"
seed() { printf "\\x$1"; printf '%s' "$2"; }
seed 00 '{"path":"/music/song.flac"}' >"$D/text"
seed 01 '{"stems":true}' >"$D/boolean"
seed 02 '{"srcs":["/a.wav","/b.mp3"]}' >"$D/texts"
seed 03 '{"dest":"/out/x.mid\u0000.txt"}' >"$D/path_with_nul"
seed 04 '{"paths":["/a","/b"]}' >"$D/paths"
seed 05 '{"id":18446744073709551615}' >"$D/u64"
seed 06 '{"settings":{"gpu":"off","gpu":"auto"}}' >"$D/settings_repeated"
seed 07 '{"paths":["/a"],"stems":false,"id":7,"settings":["auto","song",true,false]}' >"$D/all"
seed 87 '' >"$D/bytes_payload"
seed 45 '{"id":3,"args" : {"id":-0} ,"cmd":"cancel_job"}' >"$D/request_u64"
seed 46 '{"cmd":"set_settings","\u0061rgs":{"settings":{"gpu":"off","gpu":"auto"}}}' >"$D/request_settings"
