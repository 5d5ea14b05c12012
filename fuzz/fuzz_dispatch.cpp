// The command dispatcher with hostile requests: a command name and argument
// text of any shape reach handlers that read every kind of argument. Every
// request must get exactly one reply, whatever the arguments hold.
//
// Input: the first byte picks the command and whether the request carries
// JSON or a raw byte body; the rest is the argument text, or, when the byte
// says so, a whole request as a shell receives it, whose arguments reach the
// dispatcher as the shells hand them on: their text as it stands there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/dispatch.h"
#include "app/commands/request.h"
#include "app/commands/settings_commands.h"

namespace {

using app::Args;
using app::Dispatcher;
using Answer = lirra::Result<lirra::ordered_json>;

// One handler per kind of argument, plus one that reads them all in order.
const Dispatcher& dispatcher() {
  static const Dispatcher d = [] {
    Dispatcher out([](std::function<void()> task) { task(); });
    out.add("text", [](const Args& a) -> Answer {
      LIRRA_TRY(auto v, a.text("path"));
      return lirra::ordered_json(v);
    });
    out.add("boolean", [](const Args& a) -> Answer {
      LIRRA_TRY(auto v, a.boolean("stems"));
      return lirra::ordered_json(v);
    });
    out.add("texts", [](const Args& a) -> Answer {
      LIRRA_TRY(auto v, a.texts("srcs"));
      return lirra::ordered_json(v);
    });
    out.add("path", [](const Args& a) -> Answer {
      LIRRA_TRY(auto v, a.path("dest"));
      return lirra::ordered_json(v);
    });
    out.add("paths", [](const Args& a) -> Answer {
      LIRRA_TRY(auto v, a.paths("paths"));
      return lirra::ordered_json(v);
    });
    out.add("u64", [](const Args& a) -> Answer {
      LIRRA_TRY(auto v, a.u64("id"));
      return lirra::ordered_json(v);
    });
    out.add("settings", [](const Args& a) -> Answer {
      LIRRA_TRY(auto v, app::settings_arg(a, "settings"));
      return app::settings_json(v);
    });
    out.add_task("all", [](const Args& a) -> Answer {
      LIRRA_TRY(auto paths, a.paths("paths"));
      LIRRA_TRY(auto stems, a.boolean("stems"));
      LIRRA_TRY(auto id, a.u64("id"));
      LIRRA_TRY(auto s, app::settings_arg(a, "settings"));
      lirra::ordered_json j;
      j["paths"] = paths;
      j["stems"] = stems;
      j["id"] = id;
      j["settings"] = app::settings_json(s);
      return j;
    });
    return out;
  }();
  return d;
}

const char* const kCommands[] = {"text", "boolean", "texts",    "path",
                                 "paths", "u64",    "settings", "all"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::string name = kCommands[pick % std::size(kCommands)];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<std::string> args;
  if ((pick & 0x80) == 0) args = rest;
  if ((pick & 0xC0) == 0x40) {
    auto request = app::read_request(rest);
    if (!request.ok()) return 0;
    // The text handed on reads as the same value the shell read.
    auto again = lirra::parse_json(request->args_text);
    if (!again.ok() || *again != request->args) std::abort();
    args = request->args_text;
  }

  int replies = 0;
  app::Reply last;
  const bool known = dispatcher().invoke(name, args, [&](app::Reply r) {
    ++replies;
    last = std::move(r);
  });
  if (!known || replies != 1) std::abort();
  // A reply is always one JSON value: the result, or the error text.
  auto reply = lirra::parse_json(last.json);
  if (!reply.ok() || (!last.ok && !reply->is_string())) std::abort();
  return 0;
}
