// The memory check of a job: its song's need (libs/memory_need) against what
// the system can give at that moment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "audio/decode.h"
#include "memory_need/memory_need.h"

namespace app {

struct WorkerState;

using JobKind = memory_need::JobKind;

// The memory check of one job, made before its song is decoded (stems mode
// and separation: after the separator is loaded, for its number of stems;
// the room then already holds it).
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

  const std::optional<std::string>& error() const { return check_.error; }
  const audio::GrowthCheck& while_decoding() const { return check_.while_decoding; }

 private:
  memory_need::Check check_;
};

}  // namespace app
