// The job bodies run by the worker thread (used by the worker and its tests).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/engine.h"
#include "app/engine/backend.h"
#include "app/engine/output.h"
#include "app/engine/progress.h"

namespace app {

// The worker thread's own state after a successful model load.
struct WorkerState {
  WorkerStart* start = nullptr;  // events, backend, shared holders, folders, clock
  std::unique_ptr<TranscriptionSession> session;
  std::unique_ptr<StemSeparator> separator;  // loaded lazily, dropped by SetGpu
  bool gpu = true;

  ProgressContext progress_context(JobId id) const;
};

// Loads the separator unless one is cached; emits "amt:gpu" when it loads.
// nullopt on success, else the error text ("NO_STEMS_MODEL" when the model
// file is missing).
std::optional<std::string> ensure_separator(WorkerState& ws);

JobOutcome<TranscriptionResult> run_transcription_job(WorkerState& ws,
                                                       const std::filesystem::path& path,
                                                       JobId id, bool stems);
JobOutcome<std::vector<StemFile>> run_separation_job(WorkerState& ws,
                                                     const std::filesystem::path& path, JobId id);

}  // namespace app
