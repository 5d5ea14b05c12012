#include "app/commands/dispatch.h"

#include <algorithm>
#include <future>
#include <memory>

namespace app {
namespace {
using lirra::describe_value;
}  // namespace

lirra::Error Args::invalid(const char* key, const std::string& detail) const {
  return lirra::Error(std::string("invalid args `") + key + "` for command `" + command_ + "`: " + detail);
}

lirra::Result<const lirra::json*> Args::member(const char* key) const {
  if (!args_) {
    return invalid(key, "command " + command_ + " expected a value for key " + key +
                            " but the IPC call used a bytes payload");
  }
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
    if (!e.is_string()) return invalid(key, "invalid type: " + describe_value(e) + ", expected a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

lirra::Result<uint64_t> Args::u64(const char* key) const {
  LIRRA_TRY(const lirra::json* v, member(key));
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
    return invalid(key, "invalid value: integer `" + std::to_string(i) + "`, expected u64");
  }
  return invalid(key, "invalid type: " + describe_value(*v) + ", expected u64");
}

lirra::Result<Settings> Args::settings(const char* key) const {
  LIRRA_TRY(const lirra::json* v, member(key));
  if (auto it = repeated_.find(key); it != repeated_.end() && v->is_object()) {
    for (const char* field : {"gpu", "splitMode", "analytics", "checkUpdates"}) {
      if (it->second == field) return invalid(key, "duplicate field `" + it->second + "`");
    }
  }
  auto s = decode_settings(*v);
  if (!s.ok()) return invalid(key, s.error().message());
  return *s;
}

void Dispatcher::add(std::string name, Handler h) { table_[std::move(name)] = {std::move(h), false}; }

void Dispatcher::add_task(std::string name, Handler h) {
  table_[std::move(name)] = {std::move(h), true};
}

Reply make_reply(const lirra::Result<lirra::ordered_json>& r) {
  if (!r.ok()) return {false, lirra::dump_compact(lirra::json(r.error().message()))};
  return {true, lirra::dump_compact(*r)};
}

bool Dispatcher::invoke(const std::string& name, const std::optional<std::string>& args_json,
                        const ReplyFn& reply) const {
  auto it = table_.find(name);
  if (it == table_.end()) return false;
  // Arguments that are not valid JSON have no members, like any non-object.
  // A key repeated inside an object argument is remembered: some argument
  // types refuse it.
  std::optional<lirra::json> args;
  std::map<std::string, std::string> repeated;
  if (args_json) {
    std::string member;
    std::vector<std::string> seen;
    auto cb = [&](int depth, lirra::json::parse_event_t ev, lirra::json& parsed) {
      if (ev == lirra::json::parse_event_t::key && parsed.is_string()) {
        const auto& k = parsed.get_ref<const std::string&>();
        if (depth == 1) {
          member = k;
          seen.clear();
        } else if (depth == 2) {
          if (std::find(seen.begin(), seen.end(), k) != seen.end()) repeated.emplace(member, k);
          seen.push_back(k);
        }
      }
      return true;
    };
    try {
      args = lirra::json::parse(args_json->begin(), args_json->end(), cb, true, false);
    } catch (const std::exception&) {
      args = lirra::json();
      repeated.clear();
    }
  }
  auto run = [handler = it->second.handler, name, args = std::move(args),
              repeated = std::move(repeated), reply] {
    Args a(name, args, repeated);
    reply(make_reply(handler(a)));
  };
  if (it->second.task && tasks_) {
    tasks_(std::move(run));
  } else {
    run();
  }
  return true;
}

Reply Dispatcher::call(const std::string& name, const std::string& args_json) const {
  auto done = std::make_shared<std::promise<Reply>>();
  auto fut = done->get_future();
  if (!invoke(name, args_json, [done](Reply r) { done->set_value(std::move(r)); })) {
    return {false, lirra::dump_compact(lirra::json("Command " + name + " not found"))};
  }
  return fut.get();
}

}  // namespace app
