// Repackaging an audio track into another container without re-encoding it.
#pragma once

#include <filesystem>

#include "lirra/error.h"
#include "lirra/files.h"

namespace audio {

// The copy of a song a player needs to tell its length and to seek in it.
enum class PlaybackCopy {
  // The file serves as it is: its container states its length, or a guess
  // from its bit rate comes within a second of it.
  None,
  // A raw AAC stream (ADTS frames one after the other, as ".aac" files hold
  // them): it states neither its length nor where its frames lie, so a
  // player can only guess both from the first frames' bit rate. Only a
  // stream that keeps its configuration (profile, sample rate, channels):
  // an M4A file states one for all its frames.
  M4a,
  // An MP3 that states no length (no Xing, Info or VBRI header) and whose
  // frames last more than a second longer or shorter than the demuxer's
  // guess from its bit rate, as with a variable bit rate.
  Mp3,
};

// Which copy `path` needs, told by its content as decode_audio tells it (the
// file name plays no part). An MP3's frames are counted without decoding
// them. Errors are "opening {path}" over the system's text for a file that
// cannot be read; a file no container matches needs no copy.
lirra::Result<PlaybackCopy> playback_copy_for(const std::filesystem::path& path);

// Writes the first audio track of `input` as an M4A file (MP4 container) at
// `output`, its coded frames copied unchanged: nothing is decoded or encoded
// again. The ADTS headers of a raw AAC stream become the container's codec
// configuration, and the file states the track's length and where each frame
// lies. The file appears complete or not at all (lirra::AtomicFile). Errors
// are "writing {output}" over the cause ("opening {input}: ...",
// "unrecognized audio format: ...", "no decodable audio track", "the stream changes its
// configuration at frame {n}", or the muxer's text, e.g. for a codec an M4A
// file cannot hold). An `output` inside a lirra::Folder follows no link.
lirra::Result<void> write_m4a_copy(const std::filesystem::path& input,
                                   const lirra::Destination& output);

// Writes the frames of an MP3 `input` unchanged into an MP3 file at `output`
// that starts with a Xing (or, at a constant bit rate, Info) header stating
// the frame count and a table of where in the file each part of the song
// starts. Whole or not at all, like write_m4a_copy, with its errors
// ("writing {output}" over the cause; "not an MP3 stream" for other codecs).
lirra::Result<void> write_mp3_copy(const std::filesystem::path& input,
                                   const lirra::Destination& output);

}  // namespace audio
