/*
 * Converts events to JSON and back: a line for the queue file, an object for an upload batch, and
 * a parser for saved lines. Absent optional fields are left out when writing, and both a missing
 * and a null one read back as absent.
 */
#include "telemetry/event.h"

#include <cmath>

namespace telemetry {
namespace {

template <class J>
void put_d(J& j, double d) {
  // JSON has no NaN or infinity, so such a value becomes null. After a trip through the queue file
  // the event then has no value at all.
  if (std::isfinite(d)) {
    j["d"] = d;
  } else {
    j["d"] = nullptr;
  }
}

}  // namespace

lirra::ordered_json event_record_json(const Event& event) {
  lirra::ordered_json j = lirra::ordered_json::object();
  j["e"] = event.e;
  if (event.d) put_d(j, *event.d);
  if (event.s) j["s"] = *event.s;
  if (event.t) j["t"] = *event.t;
  return j;
}

std::string event_queue_line(const Event& event) {
  // Compact JSON escapes line breaks inside strings, so the added one is the only one and marks
  // the end of the record.
  return lirra::dump_compact(event_record_json(event)) + "\n";
}

lirra::json event_batch_json(const Event& event) {
  lirra::json j = lirra::json::object();
  j["e"] = event.e;
  if (event.d) put_d(j, *event.d);
  if (event.s) j["s"] = *event.s;
  if (event.t) j["t"] = *event.t;
  return j;
}

lirra::Result<Event> parse_event(std::string_view text) {
  auto parsed = lirra::parse_strict(text);
  if (!parsed) return std::move(parsed).error().context("reading struct Event");
  const lirra::ordered_json& j = *parsed;
  if (!j.is_object()) return lirra::Error("invalid type: expected struct Event");
  Event event;
  bool has_e = false;
  // Keys may come in any order and unknown ones are skipped. Only "e" is required. A wrong type
  // rejects the whole event; for "t" that includes -1 and 1.5.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const auto& v = it.value();
    if (key == "e") {
      if (!v.is_string()) return lirra::Error("invalid type of `e` in struct Event");
      event.e = v.get<std::string>();
      has_e = true;
    } else if (key == "d") {
      if (v.is_null()) continue;
      if (!v.is_number()) return lirra::Error("invalid type of `d` in struct Event");
      event.d = v.get<double>();
    } else if (key == "s") {
      if (v.is_null()) continue;
      if (!v.is_string()) return lirra::Error("invalid type of `s` in struct Event");
      event.s = v.get<std::string>();
    } else if (key == "t") {
      if (v.is_null()) continue;
      if (!v.is_number_unsigned()) return lirra::Error("invalid type of `t` in struct Event");
      event.t = v.get<uint64_t>();
    }
  }
  if (!has_e) return lirra::Error("missing field `e` in struct Event");
  return event;
}

}  // namespace telemetry
