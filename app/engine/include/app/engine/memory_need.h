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

// The memory check of one job, made before its song is decoded and kept
// while it is. Stems mode and separation need the separator loaded, for its
// number of stems.
//
// The song's length comes from its container without decoding; when the
// song does not fit in the memory available now, error() holds the job's
// error text. Otherwise the job hands while_decoding() to the decode of its
// song, which checks again as the samples arrive wherever the container does
// not vouch for them (a length only guessed from the bit rate, none at all,
// or a stated length the song runs past): as soon as the need for the
// samples so far passes the memory that was available at the start, before
// they are kept, decoding fails with the same text. Nothing is checked when
// the available memory cannot be told (while_decoding() is then empty).
class MemoryCheck {
 public:
  MemoryCheck(WorkerState& ws, const std::filesystem::path& input, JobKind kind);
  MemoryCheck(const MemoryCheck&) = delete;
  MemoryCheck& operator=(const MemoryCheck&) = delete;

  const std::optional<std::string>& error() const { return error_; }
  const audio::GrowthCheck& while_decoding() const { return while_decoding_; }

 private:
  std::optional<std::string> error_;
  audio::GrowthCheck while_decoding_;
};

}  // namespace app
