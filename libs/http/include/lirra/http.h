// The program's one HTTP client, over libcurl: blocking JSON posts with a
// whole-request time-out (telemetry) and GETs whose final head and streamed
// body go to callbacks (the model download, the update check). Redirects are
// followed (http and https only).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lirra/error.h"

namespace lirra::http {

// libcurl's process-wide set-up. Safe to call more than once and from any
// thread; call it on the main thread at start, before other threads run.
void global_init();

struct Head {
  long status = 0;
  // Header names lower-cased; the last value of a repeated header wins.
  std::map<std::string, std::string> headers;
  // The names (lower-cased) of the headers that came more than once.
  std::set<std::string> repeated;
};

struct StreamOptions {
  std::vector<std::string> headers;  // "Name: value"
  std::string user_agent;            // libcurl's default when empty
  long max_redirects = 10;
  long connect_timeout_s = 30;
  // A transfer slower than this many bytes per second for that many seconds
  // ends with an error (0 = no limit).
  long low_speed_bytes = 0;
  long low_speed_seconds = 0;
  long total_timeout_s = 0;  // 0 = none
  // Checked while waiting as well as between pieces.
  const std::atomic<bool>* cancel = nullptr;
};

enum class StreamEnd { Complete, Cancelled };

class Client {
 public:
  // Nothing when libcurl cannot make a handle. `post_timeout` bounds each
  // whole post.
  static std::unique_ptr<Client> create(std::chrono::milliseconds post_timeout = std::chrono::seconds(30));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POSTs `body` as application/json. The status of the answer, or nothing
  // when no answer came (connection, name lookup, TLS, time-out, bad
  // address). The answer's body is discarded.
  std::optional<long> post_json(const std::string& url, const std::string& body);

  // GET `url`. `on_head` sees the final response head (after redirects) as
  // soon as it has arrived and answers whether to read the body; `on_data`
  // gets each piece and answers whether to go on (false ends the transfer as
  // Cancelled). Transport errors are libcurl's own text.
  Result<StreamEnd> get_stream(const std::string& url, const StreamOptions& opts,
                               const std::function<bool(const Head&)>& on_head,
                               const std::function<bool(const char*, size_t)>& on_data);

 private:
  Client(void* handle, std::chrono::milliseconds post_timeout) : handle_(handle), post_timeout_(post_timeout) {}
  void* handle_;
  std::chrono::milliseconds post_timeout_;
};

// One GET with a client of its own.
Result<StreamEnd> get_stream(const std::string& url, const StreamOptions& opts,
                             const std::function<bool(const Head&)>& on_head,
                             const std::function<bool(const char*, size_t)>& on_data);

// "404 Not Found" and the like.
std::string status_text(long status);
// The host of an absolute URL, or the whole text when it has none.
std::string host_of(const std::string& url);

}  // namespace lirra::http
