// The memory a job takes at its peak, above what the process holds before
// it starts, and the check of a song against the memory the system can give.
//
// The need is a measured model, refitted with benchmarks/memory_need_bench.py
// (docs/performance.md, "Memory a job needs"): per kind of job a fixed part
// (the model runs' working memory, threads, buffers; growing with the number
// of model runs side by side) and a part per second of audio: the bytes the
// job's data structures hold per second at the song's rate (converted audio,
// activation matrices, decoded and separated channels), scaled by the factor
// the measured peaks show on top of them (allocator slack, note creation's
// working copies).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "audio/decode.h"

namespace memory_need {

enum class JobKind { WholeSong, StemsMode, Separation };

struct Job {
  JobKind kind = JobKind::WholeSong;
  // Model runs side by side (the CPUs the process may use): each keeps its
  // own working memory, and with one run a whole-song job decodes the whole
  // song before converting it.
  size_t runs = 1;
  size_t stems = 4;  // the separation model's stems (stems mode, separation)
  // The job folder is kept in memory (tmpfs): the files written take memory
  // too, `file_bytes` (the input's copy) in a whole-song job, the stems'
  // WAV files otherwise.
  bool output_in_memory = false;
  uint64_t file_bytes = 0;
};

// Bytes the job takes at its peak for a song of `len`.
uint64_t need(const Job& job, const audio::AudioLength& len);

// "not enough memory for this song: it needs about {N} MB and {M} MB are
// available" (decimal megabytes; the need rounded up, the room down).
std::string not_enough_memory_text(uint64_t need, uint64_t available);

// The check of one song, made before it is decoded.
struct Check {
  // The job's error text when the song does not fit.
  std::optional<std::string> error;
  // For the decode of the song (audio::GrowthCheck): wherever the container
  // does not vouch for the frames (a length only guessed from the bit rate,
  // none at all, or a stated length the song runs past), fails with the same
  // text as soon as the need for the frames so far passes `available`,
  // before they are kept. Empty when `available` is unknown.
  audio::GrowthCheck while_decoding;
};

// `probed`: the song's length as its container states it (nothing when it
// cannot be told: then only the decode checks). `available`: the bytes the
// system can give now (lirra::available_memory; nothing when it cannot be
// told: then nothing is checked).
Check check_song(const Job& job, const std::optional<audio::AudioLength>& probed,
                 std::optional<uint64_t> available);

}  // namespace memory_need
