// Usage events and their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lirra/error.h"
#include "lirra/json.h"

namespace telemetry {

// One usage event. Every event the program makes has e, s and t; d only when
// it was recorded with a value.
struct Event {
  std::string e;                 // event name
  std::optional<double> d;       // a value (callers pass milliseconds)
  std::optional<std::string> s;  // run id of the run that recorded it
  std::optional<uint64_t> t;     // milliseconds since the client started
};

// A message on the telemetry channel.
struct TelemetryMessage {
  struct SetEnabled {
    bool enabled;  // the new effective analytics state
  };
  struct Shutdown {};
  std::variant<Event, SetEnabled, Shutdown> value;
};

// The stand-alone record: keys e, d, s, t in that order, absent fields left
// out, a non-finite d written as null.
lirra::ordered_json event_record_json(const Event& event);
// One line of the queue file: the compact record and a line feed.
std::string event_queue_line(const Event& event);
// The form inside an upload batch: keys sorted (d, e, s, t).
lirra::json event_batch_json(const Event& event);

// Reads one event from exactly one JSON object (white space around it
// allowed). "e" is required; "d", "s" and "t" may be missing or null; other
// keys are ignored; a repeated key makes the record invalid.
lirra::Result<Event> parse_event(std::string_view text);

}  // namespace telemetry
