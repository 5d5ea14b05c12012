/*
 * Looks a command up by name, parses its JSON arguments, runs its handler and turns the outcome
 * into a single reply. invoke checks and parses on the calling thread, then packs copies of the
 * handler and its arguments into a closure that runs in place or goes to the task runner. The
 * handler draws typed values through Args, whose typed accessors build on member, and make_reply
 * writes its answer. The closure shares a ReplyOnce with invoke, so a task that is dropped or
 * cannot start still gets a reply. Registration has to be finished before concurrent calls begin,
 * since invoke reads the table without a lock.
 */
#include "app/commands/dispatch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <future>
#include <memory>
#include <string>
#include <string_view>

namespace app {
namespace {
using lirra::describe_value;

constexpr const char* kOutOfMemoryText = "out of memory";

Reply error_reply(const std::string& text) { return {false, lirra::dump_compact(lirra::json(text))}; }

// Sends a request's one reply: the first one given, or, when the task that
// should give it is dropped without running, an error.
class ReplyOnce {
 public:
  explicit ReplyOnce(ReplyFn fn) : fn_(std::move(fn)) {}
  // Runs when the last shared holder lets go. After a normal reply sent_ is already true and this
  // send does nothing. The catch is needed because an exception leaving a destructor ends the
  // program.
  ~ReplyOnce() {
    try {
      send(error_reply("the command was dropped before it ran"));
    } catch (...) {
    }
  }
  void send(Reply r) {
    // exchange returns the old value, so of two racing calls just one sees false and reaches fn_.
    if (!sent_.exchange(true)) fn_(std::move(r));
  }

 private:
  ReplyFn fn_;
  std::atomic<bool> sent_{false};
};

}  // namespace

lirra::Error Args::invalid(const char* key, const std::string& detail) const {
  return lirra::Error(std::string("invalid args `") + key + "` for command `" + command_ + "`: " + detail);
}

// The pointer leads into args_, so it is valid only as long as this Args lives.
lirra::Result<const lirra::json*> Args::member(const char* key) const {
  if (!args_) {
    return invalid(key, "command " + command_ + " expected a value for key " + key +
                            " but the IPC call used a bytes payload");
  }
  // An array, or the null that invoke puts in place of unreadable JSON, holds no members and falls
  // through to the missing-key error.
  if (args_->is_object()) {
    auto it = args_->find(key);
    if (it != args_->end()) return &*it;
  }
  return invalid(key, "command " + command_ + " missing required key " + key);
}

lirra::Result<std::string> Args::text(const char* key) const {
  LIRRA_TRY(const lirra::json* v, member(key));
  if (!v->is_string()) return invalid(key, "invalid type: " + describe_value(*v) + ", expected a string");
  return v->get<std::string>();
}

lirra::Result<bool> Args::boolean(const char* key) const {
  LIRRA_TRY(const lirra::json* v, member(key));
  if (!v->is_boolean()) return invalid(key, "invalid type: " + describe_value(*v) + ", expected a boolean");
  return v->get<bool>();
}

lirra::Result<std::vector<std::string>> Args::texts(const char* key) const {
  LIRRA_TRY(const lirra::json* v, member(key));
  if (!v->is_array()) return invalid(key, "invalid type: " + describe_value(*v) + ", expected a sequence");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    // One element of the wrong type fails the whole list; an empty list is accepted.
    if (!e.is_string()) return invalid(key, "invalid type: " + describe_value(e) + ", expected a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

lirra::Result<std::string> Args::path(const char* key) const {
  LIRRA_TRY(std::string p, text(key));
  if (p.find('\0') != std::string::npos) return lirra::Error("invalid path");
  return p;
}

lirra::Result<std::vector<std::string>> Args::paths(const char* key) const {
  LIRRA_TRY(std::vector<std::string> list, texts(key));
  for (const auto& p : list) {
    if (p.find('\0') != std::string::npos) return lirra::Error("invalid path");
  }
  return list;
}

lirra::Result<uint64_t> Args::u64(const char* key) const {
  LIRRA_TRY(const lirra::json* v, member(key));
  // The parser stores 7 as unsigned and -7 as signed, so -7 is refused by its value. 1.0 and
  // integers above 2^64-1 arrive as floating point and are refused by their type at the end.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
    return invalid(key, "invalid value: integer `" + std::to_string(i) + "`, expected u64");
  }
  return invalid(key, "invalid type: " + describe_value(*v) + ", expected u64");
}

std::vector<std::string> Args::repeated_keys(const char* key) const {
  std::vector<std::string> out;
  // Equal keys in a multimap keep their insertion order, which here is the order of the text. A
  // key without repeats gives an empty range.
  auto [first, last] = repeated_.equal_range(key);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

// A name that is added again replaces the earlier handler.
void Dispatcher::add(std::string name, Handler h) { table_[std::move(name)] = {std::move(h), false}; }

void Dispatcher::add_task(std::string name, Handler h) {
  table_[std::move(name)] = {std::move(h), true};
}

Reply make_reply(const lirra::Result<lirra::ordered_json>& r) {
  if (!r.ok()) return {false, lirra::dump_compact(lirra::json(r.error().message()))};
  return {true, lirra::dump_compact(*r)};
}

namespace {

// The text with every integer literal -0 written -0.0: the parser would read
// it as the integer 0 and lose its sign, so a negative zero would pass as an
// unsigned number. As a floating-point value it is refused like any other
// fraction or negative number.
std::string negative_zero_as_float(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out += c;
    if (in_string) {
      // The character after a backslash is copied unseen, so an escaped quote does not end the
      // string and a "-0" inside a string stays as it is.
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '0') {
      const char next = i + 2 < text.size() ? text[i + 2] : ' ';
      // -0.5 and -0e1 are floating point already, and -01 is left for the parser to reject. Only a
      // bare -0 is rewritten: {"id":-0} becomes {"id":-0.0}.
      const bool more = (next >= '0' && next <= '9') || next == '.' || next == 'e' || next == 'E';
      if (!more) {
        out += "0.0";
        ++i;
      }
    }
  }
  return out;
}

}  // namespace

bool Dispatcher::invoke(const std::string& name, const std::optional<std::string>& args_json,
                        const ReplyFn& reply) const {
  auto it = table_.find(name);
  if (it == table_.end()) return false;
  // Too deep nesting is refused before anything parses or copies it.
  if (args_json) {
    if (auto depth = lirra::check_nesting(*args_json); !depth) {
      reply(error_reply("invalid args for command `" + name + "`: " + depth.error().message()));
      return true;
    }
  }
  // Arguments that are not valid JSON have no members, like any non-object.
  // A key repeated inside an object argument is remembered: some argument
  // types refuse it.
  std::optional<lirra::json> args;
  std::multimap<std::string, std::string> repeated;
  if (args_json) {
    std::string member;
    std::vector<std::string> seen;
    // The parser reports argument names at depth 1 and the keys directly inside an object argument
    // at depth 2; deeper keys are ignored. {"s":{"a":1,"a":2,"a":3}} records "a" twice under "s".
    auto cb = [&](int depth, lirra::json::parse_event_t ev, lirra::json& parsed) {
      if (ev == lirra::json::parse_event_t::key && parsed.is_string()) {
        const auto& k = parsed.get_ref<const std::string&>();
        if (depth == 1) {
          member = k;
          // The list starts afresh for each argument, so the same key in two different arguments
          // is no repeat.
          seen.clear();
        } else if (depth == 2) {
          if (std::find(seen.begin(), seen.end(), k) != seen.end()) repeated.emplace(member, k);
          seen.push_back(k);
        }
      }
      return true;
    };
    try {
      const std::string text = negative_zero_as_float(*args_json);
      args = lirra::json::parse(text.begin(), text.end(), cb, true, false);
    } catch (const std::exception&) {
      // A null value, not an absent one: the accessors then report a missing key instead of a
      // bytes payload, and a handler that reads no arguments still runs. Repeats noted before the
      // parse failed are discarded.
      args = lirra::json();
      repeated.clear();
    }
  }
  auto once = std::make_shared<ReplyOnce>(reply);
  // The closure owns copies of all it uses, so a background task depends neither on the caller's
  // strings nor on the table entry.
  auto run = [handler = it->second.handler, name, args = std::move(args),
              repeated = std::move(repeated), once] {
    Reply out;
    try {
      Args a(name, args, repeated);
      out = make_reply(handler(a));
    } catch (const std::bad_alloc&) {
      // This catch stands ahead of the one for std::exception, its base class, which would
      // otherwise take the exception first.
      out = error_reply(kOutOfMemoryText);
    } catch (const std::exception& e) {
      out = error_reply(std::string("internal error: ") + e.what());
    }
    once->send(std::move(out));
  };
  // Without a task runner a task handler runs right here, and invoke returns after it has
  // finished.
  if (it->second.task && tasks_) {
    try {
      tasks_(std::move(run));
    } catch (const std::exception& e) {
      // The local `once` is still held here, so even if the closure was destroyed during the
      // throw, this text is sent and not the one about a dropped command.
      once->send(error_reply(std::string("could not start the command: ") + e.what()));
    }
  } else {
    run();
  }
  return true;
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& entry : table_) out.push_back(entry.first);
  return out;
}

Reply Dispatcher::call(const std::string& name, const std::string& args_json) const {
  auto done = std::make_shared<std::promise<Reply>>();
  auto fut = done->get_future();
  // The promise can be set only once, which relies on invoke's single reply.
  if (!invoke(name, args_json, [done](Reply r) { done->set_value(std::move(r)); })) {
    return {false, lirra::dump_compact(lirra::json("Command " + name + " not found"))};
  }
  // Waits for a background handler to finish, so the calling thread must not be one that the task
  // runner needs to make progress.
  return fut.get();
}

}  // namespace app
