// A small blocking HTTP client over libcurl for the shell's background tasks.
// libcurl's process-wide set-up is telemetry::http_global_init(), called on
// the main thread at start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lirra/error.h"

namespace app::http {

struct Head {
  long status = 0;
  // Header names lower-cased; the last value of a repeated header wins.
  std::map<std::string, std::string> headers;
};

struct StreamOptions {
  std::vector<std::string> headers;  // "Name: value"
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

// GET `url`. `on_head` sees the final response head (after redirects), as
// soon as it has arrived, and answers whether to read the body; `on_data` gets each piece and answers
// whether to go on. Transport errors are curl's own text.
lirra::Result<StreamEnd> get_stream(const std::string& url, const StreamOptions& opts,
                                    const std::function<bool(const Head&)>& on_head,
                                    const std::function<bool(const char*, size_t)>& on_data);


// "404 Not Found" and the like.
std::string status_text(long status);
// The host of an absolute URL, or the whole text when it has none.
std::string host_of(const std::string& url);

}  // namespace app::http
