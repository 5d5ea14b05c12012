/*
 * Runs blocking HTTP transfers on one libcurl easy handle per Client. Each call resets the handle,
 * sets its options anew, performs the transfer and then clears the pointers to memory that is
 * about to go away. For streamed GETs, libcurl calls back into the static functions here, which
 * share one StreamState: on_header collects the head and asks the caller whether to go on, on_body
 * passes pieces along, and on_progress watches for cancelling. Callbacks stop a transfer by
 * returning an error value, so get_stream reads the flags they left before it looks at libcurl's
 * result. A handle serves one transfer at a time, so a Client must not be used by two threads at
 * once.
 */
#include "lirra/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

namespace lirra::http {

void global_init() {
  static std::once_flag once;
  // call_once makes later and simultaneous callers wait for the one set-up and then skip it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// Lives on get_stream's stack for one transfer and reaches the callbacks as their user pointer. It
// borrows the caller's options and functions, so they must stay alive until the transfer returns.
struct StreamState {
  const StreamOptions* opts = nullptr;
  const std::function<bool(const Head&)>* on_head = nullptr;
  const std::function<bool(const char*, size_t)>* on_data = nullptr;
  Head head;
  bool head_seen = false;
  bool stopped_by_head = false;
  // Set both when the cancel flag is seen and when `on_data` answers false; the two end the same
  // way.
  bool cancelled = false;
};

// libcurl hands over one header line per call, not terminated by a null, hence the copy by length.
// Returning anything but the full size makes libcurl abort the transfer.
size_t on_header(char* buf, size_t size, size_t n, void* user) {
  auto* st = static_cast<StreamState*>(user);
  std::string line(buf, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response head (also after a redirect or a 100 Continue).
    st->head = Head{};
    size_t sp = line.find(' ');
    // For "HTTP/1.1 404 Not Found" the number starts after the first space, and strtol stops at
    // the next one, giving 404. A line without a space leaves the status at 0.
    if (sp != std::string::npos) st->head.status = std::strtol(line.c_str() + sp + 1, nullptr, 10);
  } else if (line.empty()) {
    // The end of a head. Interim answers and redirects that curl follows are
    // not the final answer.
    const long status = st->head.status;
    const bool interim = status >= 100 && status < 200;
    // A 3xx answer without a Location header, such as 304, can't be followed, so it counts as
    // final and reaches `on_head`.
    const bool followed = status >= 300 && status < 400 && st->head.headers.count("location") > 0;
    // `head_seen` keeps `on_head` to one call per transfer, even if another empty line arrives
    // later.
    if (!interim && !followed && !st->head_seen) {
      st->head_seen = true;
      if (!(*st->on_head)(st->head)) {
        st->stopped_by_head = true;
        return 0;
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // The cast to unsigned char matters because tolower is undefined for negative values, which a
    // plain char may hold.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    // If the value is all blanks, the search gives npos and the erase empties it.
    value.erase(0, value.find_first_not_of(" \t"));
    // try_emplace leaves an existing entry untouched and reports it, which is how a repeat is
    // noticed. Of two ETag lines the second value is kept and "etag" goes into `repeated`.
    if (auto [at, added] = st->head.headers.try_emplace(name, value); !added) {
      at->second = value;
      st->head.repeated.insert(name);
    }
  }
  return size * n;
}

size_t on_body(char* buf, size_t size, size_t n, void* user) {
  auto* st = static_cast<StreamState*>(user);
  // Looked at before `on_data`, so that the caller gets no further piece once this load sees the
  // flag. Relaxed order is enough because the flag carries no other data with it.
  if (st->opts->cancel && st->opts->cancel->load(std::memory_order_relaxed)) {
    st->cancelled = true;
    return 0;
  }
  if (!(*st->on_data)(buf, size * n)) {
    st->cancelled = true;
    return 0;
  }
  return size * n;
}

// libcurl calls this regularly even when no data moves, so a cancel takes effect during connecting
// or a stall, where on_body wouldn't run. A result other than zero aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<StreamState*>(user);
  if (st->opts->cancel && st->opts->cancel->load(std::memory_order_relaxed)) {
    st->cancelled = true;
    return 1;
  }
  return 0;
}

// Without a write function libcurl would print the body to standard output. Reporting the full
// size tells it that everything was consumed.
size_t discard_body(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

}  // namespace

std::unique_ptr<Client> Client::create(std::chrono::milliseconds post_timeout) {
  global_init();
  CURL* h = curl_easy_init();
  if (!h) return nullptr;
  // The constructor is private, so make_unique can't reach it. From here the Client owns the
  // handle and its destructor frees it.
  return std::unique_ptr<Client>(new Client(h, post_timeout));
}

Client::~Client() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

std::optional<long> Client::post_json(const std::string& url, const std::string& body) {
  CURL* h = static_cast<CURL*>(handle_);
  // Clears the options left by an earlier post or GET but keeps open connections, which a later
  // call to the same host can reuse.
  curl_easy_reset(h);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");  // send the body at once
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(post_timeout_.count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so `body` must stay unchanged until the transfer
  // ends. The explicit size on the next line lets it contain null bytes.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard_body);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle outlives this call, so it must let go of the list before the list is freed.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  // Error statuses such as 500 are still answers and are returned; nothing comes back only when
  // the transfer itself failed or gave no status.
  if (rc != CURLE_OK || status == 0) return std::nullopt;
  return status;
}

Result<StreamEnd> Client::get_stream(const std::string& url, const StreamOptions& opts,
                                     const std::function<bool(const Head&)>& on_head,
                                     const std::function<bool(const char*, size_t)>& on_data) {
  CURL* c = static_cast<CURL*>(handle_);
  curl_easy_reset(c);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // curl_slist_append returns the head of the list, so each turn lends the list out and takes the
  // result back. libcurl copies the strings but not the list, which must last through the
  // transfer.
  for (const auto& h : opts.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
  StreamState st;
  st.opts = &opts;
  st.on_head = &on_head;
  st.on_data = &on_data;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, opts.max_redirects);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, opts.connect_timeout_s);
  if (opts.total_timeout_s > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, opts.total_timeout_s);
  // The two limits work as a pair. With 1000 bytes and 30 seconds, a transfer that stays below
  // 1000 bytes per second for 30 seconds ends with an error.
  if (opts.low_speed_seconds > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, opts.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, opts.low_speed_seconds);
  }
  if (!opts.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, opts.user_agent.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
  // Progress calls are off by default; without this line on_progress would never run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  // `errbuf` is local while the handle lives on, so leaving it set would let libcurl write into a
  // dead stack frame.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  // Both flags come before `rc`, because a stop asked for by a callback also surfaces as a libcurl
  // error. Declining the body in `on_head` counts as Complete, not as Cancelled.
  if (st.cancelled) return StreamEnd::Cancelled;
  if (st.stopped_by_head) return StreamEnd::Complete;
  if (rc != CURLE_OK) {
    // The buffer usually holds the more detailed text; it stays empty for some errors, and then
    // the general text for the code is used. HTTP statuses such as 404 don't get here, since the
    // transfer itself succeeded.
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Error(text);
  }
  return StreamEnd::Complete;
}


Result<StreamEnd> get_stream(const std::string& url, const StreamOptions& opts,
                             const std::function<bool(const Head&)>& on_head,
                             const std::function<bool(const char*, size_t)>& on_data) {
  // The temporary client closes its connection on return, so repeated GETs to one host gain from
  // keeping a Client instead.
  auto client = Client::create();
  if (!client) return Error("could not create an HTTP client");
  return client->get_stream(url, opts, on_head, on_data);
}

std::string status_text(long status) {
  static const std::map<long, const char*> reasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {425, "Too Early"},
      {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"}};
  // A code outside the table comes out as the bare number: 299 gives "299", while 404 gives "404
  // Not Found".
  auto it = reasons.find(status);
  std::string s = std::to_string(status);
  if (it != reasons.end()) s += std::string(" ") + it->second;
  return s;
}

std::string host_of(const std::string& url) {
  CURLU* u = curl_url();
  std::string host = url;
  // With no flags set, libcurl doesn't guess a missing scheme, so text without one fails to parse
  // and is returned whole.
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
      host = h;
      // The string from curl_url_get belongs to the caller and must go back through curl_free,
      // after it has been copied.
      curl_free(h);
    }
  }
  if (u) curl_url_cleanup(u);
  return host;
}

}  // namespace lirra::http
