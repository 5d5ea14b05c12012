// Events from the native core to the front end.
//
// An event is a name ("amt:progress") and a JSON payload whose keys keep the
// order in which the record lists them. The desktop shell implements the sink
// and hands each event to its main loop, in the order of the emit calls.
#pragma once

#include <string>

#include "lirra/error.h"
#include "lirra/json.h"

namespace app {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers one event to every window. Thread-safe; callable from any
  // thread. A failure is reported, never thrown; the job engine ignores it.
  virtual lirra::Result<void> emit(std::string name, lirra::ordered_json payload) = 0;
};

}  // namespace app
