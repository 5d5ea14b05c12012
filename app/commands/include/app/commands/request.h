// A command request as a shell receives it: one JSON object with the
// command's name in "cmd" and its arguments in "args".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lirra/error.h"
#include "lirra/json.h"

namespace app {

struct Request {
  std::string cmd;
  // The text of "args" byte for byte as it stands in the request, for the
  // dispatcher to read with its own checks; "{}" when the request has none.
  std::string args_text;
  // "args" as read here, for the commands a shell answers itself; an empty
  // object when the request has none.
  lirra::json args;
  // The whole request as read here, for the shell's own members.
  lirra::json envelope;
};

// Fails with the JSON reader's message, or with "a request is an object with
// a \"cmd\" text". "cmd" and "args" may each stand once.
lirra::Result<Request> read_request(std::string_view text);

// The text of the member `key` of the JSON object `object`, exactly as it
// stands there (the last one when the key repeats); nullopt when there is
// none. `object` must be valid JSON.
std::optional<std::string_view> member_text(std::string_view object, std::string_view key);

}  // namespace app
