// The job engine's usage recorder over the telemetry client.
#pragma once

#include <memory>

#include "app/engine/engine.h"
#include "telemetry/telemetry.h"

namespace app {

// Records through a copy of `client` (never blocks, never fails).
std::shared_ptr<UsageRecorder> make_usage_recorder(telemetry::TelemetryClient client);

}  // namespace app
