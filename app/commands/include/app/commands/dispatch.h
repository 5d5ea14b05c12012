// The command dispatcher: named commands from the page, JSON arguments in,
// exactly one JSON reply out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lirra/error.h"
#include "lirra/json.h"

namespace app {

// The arguments of one request, decoded on demand in the handler's parameter
// order. Every accessor fails with the dispatcher's "invalid args" text.
class Args {
 public:
  // `args` absent: the request carried a raw byte body instead of JSON.
  Args(std::string command, std::optional<lirra::json> args,
       std::multimap<std::string, std::string> repeated = {})
      : command_(std::move(command)), args_(std::move(args)), repeated_(std::move(repeated)) {}

  lirra::Result<std::string> text(const char* key) const;
  lirra::Result<bool> boolean(const char* key) const;
  lirra::Result<std::vector<std::string>> texts(const char* key) const;
  // A path, or a list of paths: texts as above that hold no NUL character
  // (it would silently shorten the path); "invalid path" otherwise.
  lirra::Result<std::string> path(const char* key) const;
  lirra::Result<std::vector<std::string>> paths(const char* key) const;
  // A non-negative integer written without fraction or exponent.
  lirra::Result<uint64_t> u64(const char* key) const;

  // For argument types of a feature's own: the member as read, the keys that
  // an object member holds more than once (each repeat, in the order of the
  // text), and the dispatcher's "invalid args" error for `key`.
  lirra::Result<const lirra::json*> member(const char* key) const;
  std::vector<std::string> repeated_keys(const char* key) const;
  lirra::Error invalid(const char* key, const std::string& detail) const;

 private:

  std::string command_;
  std::optional<lirra::json> args_;
  // For each argument that is an object: the keys it holds again.
  std::multimap<std::string, std::string> repeated_;
};

// One reply: a JSON value on success, a JSON string with the error text on
// failure. `json` is compact JSON text in both cases.
struct Reply {
  bool ok = false;
  std::string json;
};
using ReplyFn = std::function<void(Reply)>;

// A handler answers with a JSON value (null when it has none) or an error text.
using Answer = lirra::Result<lirra::ordered_json>;
using Handler = std::function<Answer(const Args&)>;
// Runs work on a background task (the shell's asynchronous runtime).
using TaskRunner = std::function<void(std::function<void()>)>;

class Dispatcher {
 public:
  explicit Dispatcher(TaskRunner tasks) : tasks_(std::move(tasks)) {}

  // A handler that runs on the calling (main) thread.
  void add(std::string name, Handler h);
  // A handler that runs on a background task and replies when done.
  void add_task(std::string name, Handler h);

  // Returns false when `name` is no command (the shell then answers
  // "Command {} not found"); otherwise `reply` is called exactly once.
  // Arguments nested deeper than lirra::kMaxJsonDepth are answered at once,
  // without running the handler: "invalid args for command `{name}`: nesting
  // deeper than 256 levels". Otherwise the handler replies, also
  // when the handler throws ("out of memory", "internal error: {}"), when the
  // task cannot be started ("could not start the command: {}") or when it is
  // dropped without running ("the command was dropped before it ran").
  bool invoke(const std::string& name, const std::optional<std::string>& args_json,
              const ReplyFn& reply) const;

  // Convenience for hosts and tests: always one reply, including the
  // not-found text.
  Reply call(const std::string& name, const std::string& args_json) const;

  // The registered command names, in alphabetical order.
  std::vector<std::string> names() const;

 private:
  struct Entry {
    Handler handler;
    bool task = false;
  };
  std::map<std::string, Entry, std::less<>> table_;
  TaskRunner tasks_;
};

// Writes a handler's outcome as a reply.
Reply make_reply(const lirra::Result<lirra::ordered_json>& r);

}  // namespace app
