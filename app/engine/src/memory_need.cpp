#include "app/engine/memory_need.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "app/engine/jobs.h"
#include "audio/geometry.h"
#include "lirra/memory.h"

namespace app {
namespace fs = std::filesystem;
namespace {

constexpr double kFloat = sizeof(float);
// Bytes per second of audio.
constexpr double kConverted = audio::kModelRate * kFloat;
constexpr double kOnsets = audio::kStitchedRowsPerSecond * 88 * kFloat;
constexpr double kMatrices = audio::kStitchedRowsPerSecond * (88 + 88 + 264) * kFloat;
constexpr double kModelRun = kConverted + kMatrices;  // about 0.229 MiB
constexpr double kMono44 = audio::kStereoRate * kFloat;
constexpr double kStereo44 = 2 * kMono44;
constexpr double kStereoWav = audio::kStereoRate * 2 * 2.0;  // 16-bit stereo files

// Loading a song as stereo at 44100 Hz: both decoded channels, and beside
// them one converted channel when the rate differs.
double stereo_load(const audio::AudioLength& len) {
  const double decoded = static_cast<double>(len.frames) * 2 * kFloat;
  return decoded + (len.rate == audio::kStereoRate ? 0.0 : kMono44 * len.seconds());
}

uint64_t bytes(double b) { return static_cast<uint64_t>(std::ceil(b)); }

}  // namespace

uint64_t whole_song_need(const audio::AudioLength& len, uint64_t file_bytes, bool output_in_memory) {
  const double decoded = static_cast<double>(len.frames) * kFloat;
  return bytes(kModelRun * len.seconds() + decoded +
               (output_in_memory ? static_cast<double>(file_bytes) : 0.0));
}

uint64_t separation_need(const audio::AudioLength& len, size_t stems, bool output_in_memory) {
  const double s = static_cast<double>(stems);
  const double separating = (s + 1) * kStereo44 * len.seconds();
  const double files = output_in_memory ? (s + 1) * kStereoWav * len.seconds() : 0.0;
  return bytes(std::max(stereo_load(len), separating) + files);
}

uint64_t stems_mode_need(const audio::AudioLength& len, size_t stems, bool output_in_memory) {
  const double s = static_cast<double>(stems);
  const double separating = (s + 1) * kStereo44 * len.seconds();
  // One stem's mono mix beside its conversion, or the converted signal beside
  // the matrices, whichever is larger.
  const double one_stem = std::max(kMono44 + kConverted, kModelRun);
  const double transcribing = (s * kStereo44 + one_stem + s * kOnsets) * len.seconds();
  const double files = output_in_memory ? s * kStereoWav * len.seconds() : 0.0;
  return bytes(std::max({stereo_load(len), separating, transcribing}) + files);
}

std::string not_enough_memory_text(uint64_t need, uint64_t available) {
  constexpr uint64_t kMB = 1000 * 1000;
  return "not enough memory for this song: it needs about " + std::to_string((need + kMB - 1) / kMB) +
         " MB and " + std::to_string(available / kMB) + " MB are available";
}

MemoryCheck::MemoryCheck(WorkerState& ws, const fs::path& input, JobKind kind) {
  auto available = ws.start->available_memory ? ws.start->available_memory() : std::nullopt;
  if (!available) return;
  bool in_memory = false;
  if (auto data = ws.start->local_data_dir(); data.ok()) {
    in_memory = lirra::files_kept_in_memory(*data / "output");
  }
  const size_t stems = ws.separator ? ws.separator->stem_names().size() : audio::kStemCount;
  uint64_t file_bytes = 0;
  if (kind == JobKind::WholeSong) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(input, ec);
    file_bytes = ec ? 0 : size;
  }
  auto need_for = [kind, stems, file_bytes, in_memory](const audio::AudioLength& len) -> uint64_t {
    switch (kind) {
      case JobKind::WholeSong: return whole_song_need(len, file_bytes, in_memory);
      case JobKind::StemsMode: return stems_mode_need(len, stems, in_memory);
      case JobKind::Separation: return separation_need(len, stems, in_memory);
    }
    return 0;
  };

  if (auto len = ws.start->backend->probe_length(input); len && len->rate != 0) {
    if (const uint64_t need = need_for(*len); need > *available) {
      error_ = not_enough_memory_text(need, *available);
      return;
    }
  }
  // The length told above may be a guess, or a header's lie.
  while_decoding_ = [need_for, room = *available](const audio::AudioLength& decoded)
      -> lirra::Result<void> {
    if (const uint64_t need = need_for(decoded); need > room) {
      return lirra::Error(not_enough_memory_text(need, room));
    }
    return lirra::Ok();
  };
}

}  // namespace app
