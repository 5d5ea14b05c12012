// Shared pieces of the telemetry tests: an HTTP server on
// 127.0.0.1 that records what it receives, environment guards, a fake
// registry and a runner for the helper program.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lirra/platform.h"
#include "raw_http_server.h"
#include "temp_dir.h"

extern char** environ;

namespace telemetry_test {

namespace fs = std::filesystem;

using lirra_test::TempDir;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Received {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
};

// The tests' HTTP server on 127.0.0.1, recording every request and
// answering with a chosen status, or holding the answer back until released.
class TestServer {
 public:
  TestServer()
      : server_([this](const testing_http::Request& req) {
          testing_http::Reply reply;
          {
            std::unique_lock lock(mutex_);
            requests_.push_back({req.method, req.path(), req.header("content-type"), req.body});
            reply.status = status_for(req.path());
            changed_.notify_all();
            changed_.wait(lock, [&] { return !hang_ || released_; });
          }
          reply.reason = "Answer";
          reply.headers.push_back({"Content-Type", "application/json"});
          reply.body = "{}";
          return reply;
        }) {}
  ~TestServer() { release(); }

  std::string base_url() const { return server_.base(); }

  // The status of every later answer, or of answers to one path.
  void set_status(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  void set_status(const std::string& path, int status) {
    std::lock_guard lock(mutex_);
    path_status_[path] = status;
  }
  // Holds every answer back until release() (or the server's end).
  void hang() {
    std::lock_guard lock(mutex_);
    hang_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Waits until at least n requests came in; false after the time-out.
  bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }
  std::vector<Received> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<Received> requests_to(const std::string& path) const {
    std::vector<Received> out;
    for (auto& r : requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

 private:
  int status_for(const std::string& path) const {
    auto it = path_status_.find(path);
    return it == path_status_.end() ? status_ : it->second;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> requests_;
  std::map<std::string, int> path_status_;
  int status_ = 200;
  bool hang_ = false;
  bool released_ = false;
  // Last, so that it stops (and joins its threads) before the state above goes.
  testing_http::RawServer server_;
};

// A base address on 127.0.0.1 where nobody listens: connections are refused.
inline std::string refused_base_url() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);  // bound but never listened: the port refuses
  return "http://127.0.0.1:" + std::to_string(port);
}

// Sets or clears environment variables and restores them at the end.
class EnvGuard {
 public:
  void set(const std::string& name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class FakeRegistry : public lirra::RegistryStore {
 public:
  std::map<lirra::RegistryRoot, lirra::RegistryValue> values;
  std::optional<lirra::RegistryValue> read(lirra::RegistryRoot root, const std::string& key,
                                           const std::string& value) const override {
    if (key != "Software\\Quorvel" || value != "DisableAnalytics") return std::nullopt;
    auto it = values.find(root);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

struct HelperRun {
  int exit_code = -1;  // -1: did not exit normally
  std::string out;
  std::string err;
};

// Runs the helper program with `args`, the environment changed by `env`
// (nullopt removes a variable), in the working folder `cwd`, and waits for it
// (killing it after 30 s).
inline HelperRun run_helper(const std::vector<std::string>& args,
                            const std::map<std::string, std::optional<std::string>>& env,
                            const fs::path& cwd, const fs::path& scratch) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (!env.count(key)) env_text.push_back(kv);
  }
  for (auto& [k, v] : env) {
    if (v) env_text.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text = {TELEMETRY_HELPER};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  fs::path out_file = scratch / "helper.out";
  fs::path err_file = scratch / "helper.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  HelperRun run;
  if (rc != 0) return run;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  run.out = read_text(out_file);
  run.err = read_text(err_file);
  return run;
}

}  // namespace telemetry_test
