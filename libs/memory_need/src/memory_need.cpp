#include "memory_need/memory_need.h"

#include <algorithm>
#include <cmath>

#include "audio/geometry.h"

namespace memory_need {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kFloat = sizeof(float);

// Bytes per second of audio that the jobs' data structures hold.
constexpr double kConverted = audio::kModelRate * kFloat;  // mono at 22050 Hz
constexpr double kOnsets = audio::kStitchedRowsPerSecond * 88 * kFloat;
constexpr double kMatrices = audio::kStitchedRowsPerSecond * (88 + 88 + 264) * kFloat;
constexpr double kModelRun = kConverted + kMatrices;  // about 0.229 MiB
constexpr double kMono44 = audio::kStereoRate * kFloat;
constexpr double kStereo44 = 2 * kMono44;
constexpr double kStereoWav = audio::kStereoRate * 2 * 2.0;  // 16-bit stereo files

// What the measured peaks add to the structures above (fitted by
// benchmarks/memory_need_bench.py; docs/performance.md, "Memory a job
// needs"): a fixed part, a part per model run side by side, and a factor on
// the bytes per second.
struct Fit {
  double fixed;    // bytes
  double per_run;  // bytes per model run
  double factor;   // on the structures' bytes per second
};
// Each is the fit raised by 16 MiB and 3% (what a memory control group
// charges beyond the resident pages, and the spread between runs).
constexpr Fit kWholeSong{20 * kMiB, 24 * kMiB, 1.09};
constexpr Fit kStemsMode{52 * kMiB, 19 * kMiB, 1.00};
constexpr Fit kSeparation{68 * kMiB, 0, 1.03};

// Loading a song as stereo at 44100 Hz, per second: both decoded channels
// at the song's rate, and beside them one converted channel when the rate
// differs.
double stereo_load(uint32_t rate) {
  return 2 * kFloat * rate + (rate == audio::kStereoRate ? 0.0 : kMono44);
}

// The structures' bytes per second of the song at its peak.
double per_second(const Job& job, uint32_t rate) {
  const double stems = static_cast<double>(job.stems);
  const double separating = (stems + 1) * kStereo44;  // the input beside its stems
  switch (job.kind) {
    case JobKind::WholeSong:
      // Decoding, converting and the model run side by side, so only the
      // converted audio and the matrices grow with the song. With one run
      // the song is decoded whole first, into a buffer that grows by
      // doubling (for a moment the old and the new copy: up to twice the
      // song), then converted beside it.
      return job.runs <= 1 ? std::max({2 * kFloat * rate, kFloat * rate + kConverted, kModelRun})
                           : kModelRun;
    case JobKind::StemsMode: {
      // The stems beside one stem's mono mix and conversion, or its
      // conversion and matrices, and the onsets the parts keep.
      const double one_stem = std::max(kMono44 + kConverted, kModelRun);
      const double transcribing = stems * kStereo44 + one_stem + stems * kOnsets;
      return std::max({stereo_load(rate), separating, transcribing});
    }
    case JobKind::Separation:
      // The stems and the instrumental mix take what the input and the
      // stems took.
      return std::max(stereo_load(rate), separating);
  }
  return 0.0;
}

// Bytes of the files a job writes into a job folder kept in memory: the
// input's copy, or the stems' WAV files (and the instrumental mix).
double files_in_memory(const Job& job, double seconds) {
  if (!job.output_in_memory) return 0.0;
  const double stems = static_cast<double>(job.stems);
  switch (job.kind) {
    case JobKind::WholeSong: return static_cast<double>(job.file_bytes);
    case JobKind::StemsMode: return stems * kStereoWav * seconds;
    case JobKind::Separation: return (stems + 1) * kStereoWav * seconds;
  }
  return 0.0;
}

const Fit& fit_of(JobKind kind) {
  switch (kind) {
    case JobKind::WholeSong: return kWholeSong;
    case JobKind::StemsMode: return kStemsMode;
    case JobKind::Separation: return kSeparation;
  }
  return kWholeSong;
}

}  // namespace

uint64_t need(const Job& job, const audio::AudioLength& len) {
  const Fit& fit = fit_of(job.kind);
  const double runs = static_cast<double>(std::max<size_t>(job.runs, 1));
  const double bytes = fit.fixed + fit.per_run * runs +
                       fit.factor * per_second(job, len.rate) * len.seconds() +
                       files_in_memory(job, len.seconds());
  return static_cast<uint64_t>(std::ceil(bytes));
}

std::string not_enough_memory_text(uint64_t need, uint64_t available) {
  constexpr uint64_t kMB = 1000 * 1000;
  return "not enough memory for this song: it needs about " + std::to_string((need + kMB - 1) / kMB) +
         " MB and " + std::to_string(available / kMB) + " MB are available";
}

Check check_song(const Job& job, const std::optional<audio::AudioLength>& probed,
                 std::optional<uint64_t> available) {
  Check check;
  if (!available) return check;
  if (probed && probed->rate != 0) {
    if (const uint64_t n = need(job, *probed); n > *available) {
      check.error = not_enough_memory_text(n, *available);
      return check;
    }
  }
  // The length told above may be a guess, or a header's lie.
  check.while_decoding = [job, room = *available](const audio::AudioLength& decoded) -> lirra::Result<void> {
    if (const uint64_t n = need(job, decoded); n > room) return lirra::Error(not_enough_memory_text(n, room));
    return lirra::Ok();
  };
  return check;
}

}  // namespace memory_need
