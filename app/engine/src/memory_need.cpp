/*
 * Gathers what the memory estimate for one job needs (the job's kind, CPU count, stem count, where
 * the output lands, input size and length) and leaves the verdict to memory_need::check_song.
 */
#include "app/engine/memory_need.h"

#include <system_error>

#include "app/engine/jobs.h"
#include "audio/geometry.h"
#include "lirra/cpus.h"
#include "lirra/memory.h"

namespace app {
namespace fs = std::filesystem;

MemoryCheck::MemoryCheck(WorkerState& ws, const fs::path& input, JobKind kind) {
  auto available = ws.start->available_memory ? ws.start->available_memory() : std::nullopt;
  // Without a reading of available memory there is nothing to compare with, so check_ stays as it
  // was initialized.
  if (!available) return;
  memory_need::Job job;
  job.kind = kind;
  job.runs = lirra::usable_cpus();  // as many model runs as the model makes
  job.stems = ws.separator ? ws.separator->stem_names().size() : audio::kStemCount;
  if (auto data = ws.start->local_data_dir(); data.ok()) {
    job.output_in_memory = lirra::files_kept_in_memory(*data / "output");
  }
  if (kind == JobKind::WholeSong) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(input, ec);
    job.file_bytes = ec ? 0 : size;
  }
  check_ = memory_need::check_song(job, ws.start->backend->probe_length(input), available);
}

}  // namespace app
