// For tests only: puts the process-wide analytics flags and the data folder
// back to their state before any start.
#pragma once

namespace telemetry::for_tests {
void reset_process_state();
}  // namespace telemetry::for_tests
