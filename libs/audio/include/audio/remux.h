// Repackaging an audio track into another container without re-encoding it.
#pragma once

#include <filesystem>

#include "lirra/error.h"
#include "lirra/files.h"

namespace audio {

// Whether the container probe (by content, as decode_audio does; the file name
// plays no part) takes the file for a raw AAC stream (ADTS frames one after
// the other, as ".aac" files hold them). Such a stream states neither its
// length nor where its frames lie, so a player can only guess both. Errors
// are "opening {path}" over the system's text for a file that cannot be read;
// a file no container matches is simply not raw AAC.
lirra::Result<bool> is_raw_aac(const std::filesystem::path& path);

// Writes the first audio track of `input` as an M4A file (MP4 container) at
// `output`, its coded frames copied unchanged: nothing is decoded or encoded
// again. The ADTS headers of a raw AAC stream become the container's codec
// configuration, and the file states the track's length and where each frame
// lies. The file appears complete or not at all (lirra::AtomicFile). Errors
// are "writing {output}" over the cause ("opening {input}: ...",
// "unrecognized audio format: ...", "no audio track", or the muxer's text,
// e.g. for a codec an M4A file cannot hold). An `output` inside a
// lirra::Folder follows no link.
lirra::Result<void> write_m4a_copy(const std::filesystem::path& input,
                                   const lirra::Destination& output);

}  // namespace audio
