// The one record the commands share. Created by the set-up hook and never
// dropped; each feature's commands hold it by a shared pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "app/engine/engine.h"
#include "app/services/models.h"
#include "app/services/settings.h"
#include "telemetry/telemetry.h"

namespace app {

struct AppState {
  JobSender job_sender;
  std::shared_ptr<EngineShared> engine;  // engine_status and cancel_slot
  telemetry::TelemetryClient telemetry_client;
  std::mutex settings_mutex;
  Settings current_settings;
  std::atomic<uint64_t> next_job_id{1};
  models::DownloadSlot download;  // download_cancel
};

}  // namespace app
