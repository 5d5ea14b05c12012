// The working memory of a job, estimated from its song's length before
// anything large is allocated, and the check against what the system can
// give at that moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "audio/decode.h"

namespace app {

struct WorkerState;

// What a job keeps in memory at its peak, in bytes.
//   Whole song: the converted audio and the model's three matrices (about
//   0.229 MiB per second of audio) plus the decoded input at its own rate;
//   with `output_in_memory` (a job folder on tmpfs) also the input's copy of
//   `file_bytes`.
//   Separation: the larger of loading (the decoded stereo input beside one
//   converted channel) and separating (the input and every stem, or the stems
//   and the instrumental mix, all stereo at 44100 Hz); in memory also the
//   stem files.
//   Stems mode: as separation, or the stems beside one stem's transcription
//   and the onset matrices the parts keep, whichever is larger.
uint64_t whole_song_need(const audio::AudioLength& len, uint64_t file_bytes, bool output_in_memory);
uint64_t separation_need(const audio::AudioLength& len, size_t stems, bool output_in_memory);
uint64_t stems_mode_need(const audio::AudioLength& len, size_t stems, bool output_in_memory);

// "not enough memory for this song: it needs about {N} MB and {M} MB are
// available" (decimal megabytes; the need rounded up, the room down).
std::string not_enough_memory_text(uint64_t need, uint64_t available);

enum class JobKind { WholeSong, StemsMode, Separation };

// The job's error text when its song does not fit in the memory available
// now; nullopt when it fits or when the song's length or the available memory
// cannot be told (decoding then goes ahead as before). Stems mode and
// separation need the separator loaded, for its number of stems.
std::optional<std::string> check_memory(WorkerState& ws, const std::filesystem::path& input,
                                        JobKind kind);

}  // namespace app
