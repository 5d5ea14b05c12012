// The worker's HTTP client: blocking JSON posts with a whole-request time-out.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace telemetry::detail {

class HttpClient {
 public:
  // Nothing when the client cannot be created.
  static std::unique_ptr<HttpClient> create(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` as application/json. The status of the answer, or nothing
  // when no answer came (connection, name lookup, TLS, time-out, bad address).
  // The answer's body is discarded.
  std::optional<long> post_json(const std::string& url, const std::string& body);

 private:
  HttpClient(void* handle, std::chrono::milliseconds timeout)
      : handle_(handle), timeout_(timeout) {}
  void* handle_;
  std::chrono::milliseconds timeout_;
};

}  // namespace telemetry::detail
