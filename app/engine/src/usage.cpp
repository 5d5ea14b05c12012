/*
 * Lets the engine report usage through UsageRecorder by forwarding names and values, unchanged, to
 * a telemetry client that the recorder holds as its own member.
 */
#include "app/engine/usage.h"

#include <utility>

namespace app {
namespace {

class TelemetryUsage : public UsageRecorder {
 public:
  explicit TelemetryUsage(telemetry::TelemetryClient client) : client_(std::move(client)) {}
  void track(const std::string& name) override { client_.track(name); }
  void track_value(const std::string& name, double value) override {
    client_.track_value(name, value);
  }

 private:
  telemetry::TelemetryClient client_;
};

}  // namespace

std::shared_ptr<UsageRecorder> make_usage_recorder(telemetry::TelemetryClient client) {
  return std::make_shared<TelemetryUsage>(std::move(client));
}

}  // namespace app
