// lirra-headless: the application core without a window, for end-to-end
// tests. Speaks JSON lines:
//   in:  {"id": 1, "cmd": "get_status", "args": {...}}
//   out: {"type":"reply","id":1,"cmd":"get_status","ok":true,"value":...}
//        {"type":"reply","id":2,"cmd":"...","ok":false,"error":"text"}
//        {"type":"event","name":"amt:status","payload":{...}}
//        {"type":"open_url","url":"..."}
// Folders follow the XDG variables. End of input is the exit event.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "app/commands/request.h"
#include "app/core.h"
#include "lirra/fatal.h"
#include "lirra/json.h"

namespace {

// Keeps output lines whole when events and replies are written from different threads.
std::mutex out_mutex;

// The text is complete, newline included, before the lock is taken, so the lock covers only the
// write. The flush is needed because stdout to a pipe is block-buffered, and a reader waiting for
// a reply would otherwise hang.
void write_line(const lirra::ordered_json& j) {
  std::string line = lirra::dump_compact(j) + "\n";
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class LineSink : public app::EventSink {
 public:
  lirra::Result<void> emit(std::string name, lirra::ordered_json payload) override {
    lirra::ordered_json j;
    j["type"] = "event";
    j["name"] = std::move(name);
    j["payload"] = std::move(payload);
    write_line(j);
    return {};
  }
};

class HeadlessShell : public app::Shell {
 public:
  std::optional<std::filesystem::path> local_data_dir() const override { return app::system_local_data_dir(); }
  std::optional<std::filesystem::path> roaming_data_dir() const override {
    return app::system_roaming_data_dir();
  }
  std::shared_ptr<app::EventSink> events() override { return sink_; }
  // Opens nothing: the request becomes an output line that a test can check.
  lirra::Result<void> open_url(const std::string& url) override {
    lirra::ordered_json j;
    j["type"] = "open_url";
    j["url"] = url;
    write_line(j);
    return {};
  }
  void spawn(std::function<void()> task) override { lirra::spawn_guarded("", std::move(task)); }

 private:
  std::shared_ptr<app::EventSink> sink_ = std::make_shared<LineSink>();
};

void reply(const lirra::json& id, const std::string& cmd, const app::Reply& r) {
  lirra::ordered_json j;
  j["type"] = "reply";
  j["id"] = id;
  j["cmd"] = cmd;
  j["ok"] = r.ok;
  auto value = lirra::parse_json(r.json);
  // The reply carries JSON text, which is embedded as a value and not as a quoted string; parsing
  // it as ordered_json keeps its keys in their order. Text that does not parse is sent as a plain
  // string.
  j[r.ok ? "value" : "error"] = value.ok() ? lirra::ordered_json::parse(r.json) : lirra::ordered_json(r.json);
  write_line(j);
}

int run() {
  telemetry::http_global_init();
  HeadlessShell shell;
  auto core = app::Core::setup_app(shell);
  std::string line;
  while (std::getline(std::cin, line)) {
    // Blank lines, including a lone carriage return, get no answer.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto req = app::read_request(line);
    // A line that cannot be read has no usable id, so the answer carries only the error, and the
    // loop goes on.
    if (!req.ok()) {
      lirra::ordered_json j;
      j["type"] = "bad_request";
      j["error"] = req.error().message();
      write_line(j);
      continue;
    }
    // A request without an id is answered with a null id.
    lirra::json id = req->envelope.value("id", lirra::json());
    const std::string cmd = req->cmd;
    // The dispatcher reads the arguments as they stand in the line.
    const std::string& args = req->args_text;
    // The callback holds its own copies of id and cmd, so it does not depend on this iteration's
    // variables.
    bool known = core->dispatcher().invoke(cmd, args, [id, cmd](app::Reply r) { reply(id, cmd, r); });
    // The message is encoded as a JSON string because reply parses what it is given.
    if (!known) reply(id, cmd, {false, lirra::dump_compact(lirra::json("Command " + cmd + " not found"))});
  }
  core->on_exit();
  app::end_process(0);
}

}  // namespace

int main() { return lirra::run_main_guarded(run); }
