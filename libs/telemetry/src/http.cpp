/*
 * Wraps one libcurl easy handle that posts JSON and reports only the status code. The handle lives
 * as long as its object and is reset before each request, so two threads must not use one object
 * at the same time.
 */
#include "http.h"

#include <curl/curl.h>

#include <mutex>

#include "telemetry/telemetry.h"

namespace telemetry {

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace detail {
namespace {
// Returning the full size tells libcurl the data was consumed; a smaller number would abort the
// transfer.
size_t discard(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }
}  // namespace

std::unique_ptr<HttpClient> HttpClient::create(std::chrono::milliseconds timeout) {
  CURL* h = curl_easy_init();
  if (!h) return nullptr;
  return std::unique_ptr<HttpClient>(new HttpClient(h, timeout));
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

std::optional<long> HttpClient::post_json(const std::string& url, const std::string& body) {
  CURL* h = static_cast<CURL*>(handle_);
  // Clears the options of the previous request but keeps open connections for reuse.
  curl_easy_reset(h);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");  // send the body at once
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which matters in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy the body here, so it must outlive curl_easy_perform().
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle must let go of the list before it is freed, or it would keep a dangling pointer
  // until the next reset.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK || status == 0) return std::nullopt;
  return status;
}

}  // namespace detail
}  // namespace telemetry
