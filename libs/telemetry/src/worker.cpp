/*
 * Holds the event queue on the background thread and decides when events are uploaded, saved or
 * thrown away. At the start it takes over events an earlier run left on disk and sends a waiting
 * crash report, then handles messages until shutdown, and at the end adds a closing event and
 * tries a last upload. Events that arrive while analytics is off are dropped, and turning it off
 * also deletes the saved files. One thread does all this, so the state needs no lock, but a
 * running upload holds up the messages behind it.
 */
#include "telemetry/worker.h"

#include <algorithm>
#include <system_error>

#include "files.h"
#include "lirra/http.h"
#include "lirra/fatal.h"
#include "lirra/platform.h"
#include "lirra/utf8.h"
#include "telemetry/crash.h"
#include "text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace telemetry {

std::optional<std::string> accept_install_id(std::string_view text) {
  if (!lirra::is_valid_utf8(text)) return std::nullopt;
  std::u32string t = detail::trim(detail::decode_utf8(text));
  // Counted after trimming, and there is no upper limit, so the 32 digits written by
  // load_install_id() pass.
  if (t.size() < 16) return std::nullopt;
  std::string id;
  for (char32_t c : t) {
    if (c >= U'0' && c <= U'9') {
      id.push_back(static_cast<char>(c));
    } else if (c >= U'a' && c <= U'f') {
      id.push_back(static_cast<char>(c));
    } else if (c >= U'A' && c <= U'F') {
      id.push_back(static_cast<char>(c - U'A' + U'a'));
    } else {
      return std::nullopt;
    }
  }
  return id;
}

std::string batch_upload_body(const std::string& app, const std::deque<Event>& events,
                              const std::string& install_id, const std::string& os,
                              const std::string& version) {
  lirra::json j = lirra::json::object();
  j["app"] = app;
  lirra::json list = lirra::json::array();
  for (const auto& e : events) list.push_back(event_batch_json(e));
  j["events"] = std::move(list);
  j["installId"] = install_id;
  j["os"] = os;
  j["version"] = version;
  return lirra::dump_compact(j);
}

namespace {

// A crash report is dropped once the service has answered for it, except
// when the answer asks to come back later.
bool crash_answer_is_final(long status) { return !(status >= 500 || status == 429); }

// Outside set_enabled(), queue_ is empty whenever enabled_ is false. Both file paths stay empty
// without a data folder, so has_files() must be checked before they are used.
class Uploader {
 public:
  Uploader(WorkerParams p, std::unique_ptr<lirra::http::Client> client)
      : p_(std::move(p)), client_(std::move(client)) {
    // The default must be in place before the next line, since calling an empty std::function
    // throws.
    if (!p_.api_base) p_.api_base = api_base_url;
    url_ = p_.api_base() + "/api/telemetry";
    os_ = lirra::platform_name();
    if (has_files()) {
      queue_file_ = p_.data_dir / kQueueFile;
      crash_file_ = p_.data_dir / kCrashFile;
    }
    enabled_ = p_.enabled;
    install_id_ = load_install_id();
  }

  void run(lirra::Receiver<TelemetryMessage>& rx) {
    if (enabled_ && has_files()) {
      load_queue_file();
      upload_pending_crash();
    }
    // The loaded events now live in memory, and removing the file keeps a later run from loading
    // them again. With analytics off, this discards what an earlier run saved. finish() writes the
    // file anew if needed.
    if (has_files()) detail::remove_file(queue_file_);
    receive_loop(rx);
    finish();
  }

 private:
  bool has_files() const { return !p_.data_dir.empty(); }

  std::string load_install_id() {
    if (has_files()) {
      if (auto text = detail::read_file(p_.data_dir / kInstallIdFile)) {
        if (auto id = accept_install_id(*text)) return *id;
      }
    }
    // Reached when there is no folder, no readable file or no acceptable id in it. The new id
    // replaces the file's content; if writing fails, the id simply lasts for this run.
    std::string id = detail::random_hex(16);
    if (has_files()) {
      std::error_code ec;
      fs::create_directories(p_.data_dir, ec);
      detail::write_file_replacing(p_.data_dir / kInstallIdFile, id);
    }
    return id;
  }

  void load_queue_file() {
    auto text = detail::read_file(queue_file_);
    if (!text) return;
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // A last line without a line break is still taken whole, after which the rest is empty and
      // the loop ends.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      // A line that cannot be parsed is skipped, so one damaged record does not cost the others.
      if (auto event = parse_event(line)) queue_.push_back(std::move(*event));
    }
  }

  void upload_pending_crash() {
    auto text = detail::read_file(crash_file_);
    if (!text) return;
    auto report = parse_crash_report(*text);
    // An unreadable report could not be sent later either, and while the file exists the crash
    // hook writes no new one, so it is removed.
    if (!report) {
      detail::remove_file(crash_file_);
      return;
    }
    std::string body = crash_upload_body(*report, p_.app, install_id_, os_, p_.version);
    auto status = client_->post_json(p_.api_base() + "/api/crash", body);
    // With no answer, a 429 or a 5xx the file stays for the next start. Other answers, for example
    // 200 or 400, remove it.
    if (status && crash_answer_is_final(*status)) detail::remove_file(crash_file_);
  }

  Event worker_event(const std::string& name) const {
    Event e;
    e.e = name;
    e.s = p_.run_id;
    e.t = millis_since(p_.start, Clock::now());
    return e;
  }

  void flush_batch() {
    if (queue_.empty() || !enabled_) return;
    std::string body = batch_upload_body(p_.app, queue_, install_id_, os_, p_.version);
    auto status = client_->post_json(url_, body);
    // Only a 2xx answer clears the queue. Otherwise the events stay for another attempt, cut to
    // the newest: of 520 events the oldest 20 go and 500 remain.
    if (status && *status >= 200 && *status <= 299) {
      queue_.clear();
      return;
    }
    if (queue_.size() > kQueueLimit) {
      queue_.erase(queue_.begin(), queue_.end() - static_cast<std::ptrdiff_t>(kQueueLimit));
    }
  }

  void forget_everything() {
    queue_.clear();
    if (has_files()) {
      detail::remove_file(queue_file_);
      detail::remove_file(crash_file_);
    }
  }

  void set_enabled(bool v) {
    if (enabled_ && !v) {
      // The order matters: flush_batch() does nothing once enabled_ is false, so the last event is
      // sent first. Whatever the answer, the queue and the files are then dropped.
      queue_.push_back(worker_event("analytics_off"));
      flush_batch();
      enabled_ = false;
      forget_everything();
    } else if (!enabled_ && v) {
      // This event is not sent at once but waits for the usual upload rule in receive_loop().
      queue_.push_back(worker_event("analytics_on"));
      enabled_ = true;
    } else if (!enabled_ && !v) {
      // Even when already off, the request clears again, which also removes a crash report left by
      // an earlier run.
      forget_everything();
    }
  }

  void receive_loop(lirra::Receiver<TelemetryMessage>& rx) {
    auto timer = Clock::now();
    for (;;) {
      TelemetryMessage msg;
      // A time-out is not an error: it falls through to the upload rules below, so a waiting event
      // is sent even if no further message arrives.
      auto status = rx.recv_until(Clock::now() + p_.timing.wait_slice, msg);
      if (status == lirra::RecvStatus::Disconnected) return;
      if (status == lirra::RecvStatus::Ok) {
        if (std::holds_alternative<TelemetryMessage::Shutdown>(msg.value)) return;
        if (auto* e = std::get_if<Event>(&msg.value)) {
          if (enabled_) queue_.push_back(std::move(*e));
        } else if (auto* s = std::get_if<TelemetryMessage::SetEnabled>(&msg.value)) {
          set_enabled(s->enabled);
        }
      }
      if (queue_.size() >= kBatchThreshold) {
        flush_batch();
        // The timer restarts after failed uploads too. It counts from the last attempt, not from
        // the oldest event, so after a quiet spell longer than the interval a new event is sent on
        // arrival.
        timer = Clock::now();
      } else if (Clock::now() - timer >= p_.timing.batch_interval && !queue_.empty()) {
        flush_batch();
        timer = Clock::now();
      }
    }
  }

  void write_queue_file() {
    std::string text;
    for (const auto& e : queue_) text += event_queue_line(e);
    detail::write_file_replacing(queue_file_, text);
  }

  void finish() {
    if (!enabled_) return;
    Event close = worker_event("app_close");
    auto elapsed = Clock::now() - p_.start;
    // A negative time would make no sense as a duration, so it is reported as 0.
    close.d = elapsed.count() < 0
                  ? 0.0
                  : std::chrono::duration<double, std::milli>(elapsed).count();
    queue_.push_back(std::move(close));
    // The last upload may outlast the process: keep what is unsent on disk
    // first, then settle the file by the answer.
    if (has_files()) write_queue_file();
    flush_batch();
    if (!has_files()) return;
    // flush_batch() empties the queue only on success, so an empty queue means the saved copy
    // would be sent twice and must go. Otherwise the file is written again, because a failed
    // upload may have cut the queue.
    if (queue_.empty()) {
      detail::remove_file(queue_file_);
    } else {
      write_queue_file();
    }
  }

  WorkerParams p_;
  std::unique_ptr<lirra::http::Client> client_;
  std::string url_;
  std::string os_;
  std::string install_id_;
  std::deque<Event> queue_;
  fs::path queue_file_;
  fs::path crash_file_;
  bool enabled_ = false;
};

}  // namespace

void telemetry_worker(lirra::Receiver<TelemetryMessage> rx, WorkerParams params) {
  auto client = lirra::http::Client::create(params.timing.request_timeout);
  // A second attempt uses a fixed 30 seconds. If that fails as well, the thread cannot go on,
  // since Uploader uses its client without checking for null.
  if (!client) client = lirra::http::Client::create(std::chrono::seconds(30));
  if (!client) lirra::fatal("the HTTP client cannot be created");
  Uploader uploader(std::move(params), std::move(client));
  uploader.run(rx);
}

}  // namespace telemetry
