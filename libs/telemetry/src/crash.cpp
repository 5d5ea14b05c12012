/*
 * Turns a fatal failure into a JSON file that can be read back and uploaded later. The hook writes
 * it only when analytics is on, a data folder is known and no earlier report is waiting. User
 * paths are removed and long texts cut before anything reaches the disk. The reading half accepts
 * only a complete report, and the upload body adds the app, version, system and install id to it.
 */
#include "telemetry/crash.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include "lirra/files.h"
#include "lirra/json.h"
#include "lirra/platform.h"
#include "lirra/utf8.h"
#include "telemetry/telemetry.h"
#include "telemetry/worker.h"
#include "text.h"

namespace fs = std::filesystem;

namespace telemetry {

std::string crash_report_json(const CrashReport& report) {
  lirra::ordered_json j = lirra::ordered_json::object();
  j["message"] = report.message;
  j["location"] = report.location;
  j["thread"] = report.thread;
  j["backtrace"] = report.backtrace;
  return lirra::dump_compact(j);
}

lirra::Result<CrashReport> parse_crash_report(std::string_view text) {
  auto parsed = lirra::parse_strict(text);
  if (!parsed) return std::move(parsed).error().context("reading struct CrashReport");
  const auto& j = *parsed;
  if (!j.is_object()) return lirra::Error("invalid type: expected struct CrashReport");
  CrashReport report;
  // Each key is paired with the member it fills, so one loop checks and copies all four. The keys
  // must match those written by crash_report_json(); other keys in the file are ignored.
  const std::pair<const char*, std::string*> fields[] = {{"message", &report.message},
                                                         {"location", &report.location},
                                                         {"thread", &report.thread},
                                                         {"backtrace", &report.backtrace}};
  for (const auto& [key, out] : fields) {
    auto it = j.find(key);
    if (it == j.end()) {
      return lirra::Error(std::string("missing field `") + key + "` in struct CrashReport");
    }
    if (!it->is_string()) {
      return lirra::Error(std::string("invalid type of `") + key + "` in struct CrashReport");
    }
    *out = it->get<std::string>();
  }
  return report;
}

std::string crash_upload_body(const CrashReport& report, const std::string& app,
                              const std::string& install_id, const std::string& os,
                              const std::string& version) {
  lirra::json j = lirra::json::object();
  j["app"] = app;
  j["backtrace"] = report.backtrace;
  j["installId"] = install_id;
  j["location"] = report.location;
  j["message"] = report.message;
  j["os"] = os;
  j["thread"] = report.thread;
  j["version"] = version;
  return lirra::dump_compact(j);
}

std::string scrub_user_paths(std::string_view text) {
  std::string out(text);
  for (const char* var : {"USERPROFILE", "HOME"}) {
    auto v = lirra::env_utf8(var);
    // Very short values are skipped, since replacing something like "/" everywhere would ruin
    // unrelated text.
    if (!v || v->size() < 4) continue;
    out = detail::replace_all(out, *v, "~");
    // The same folder is also looked for with forward slashes: "C:\Users\abc" is replaced in the
    // form "C:/Users/abc" too.
    std::string slashed = *v;
    for (auto& c : slashed) {
      if (c == '\\') c = '/';
    }
    out = detail::replace_all(out, slashed, "~");
  }
  // User names come after the home folders. The other way round, "\abc\" inside a home path would
  // already be "\~\" and the whole folder would no longer match. A name is replaced only between
  // separators, so ordinary words that happen to equal it stay.
  for (const char* var : {"USERNAME", "USER"}) {
    auto v = lirra::env_utf8(var);
    if (!v || v->size() < 3) continue;
    out = detail::replace_all(out, "\\" + *v + "\\", "\\~\\");
    out = detail::replace_all(out, "/" + *v + "/", "/~/");
  }
  return out;
}

std::string truncate_utf8(std::string text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[n] is the first byte to be cut off. While it is a continuation byte, the cut lies inside
  // a character, so n moves back. With the bytes 61 C3 A9 and a limit of 2, A9 moves n to 1, C3
  // stops it, and "a" remains.
  size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  return text;
}

CrashReport make_crash_report(const lirra::FatalInfo& info, std::string_view backtrace) {
  CrashReport report;
  std::string message = info.payload ? lirra::utf8_lossy(*info.payload)
                                     : std::string("non-string panic payload");
  // Scrubbing comes before cutting: a path cut in half at the limit would no longer match and its
  // first part would stay in the report.
  report.message = truncate_utf8(scrub_user_paths(message), kCrashMessageLimit);
  report.location =
      info.file + ":" + std::to_string(info.line) + ":" + std::to_string(info.column);
  report.thread = info.thread;
  report.backtrace =
      truncate_utf8(scrub_user_paths(lirra::utf8_lossy(backtrace)), kCrashBacktraceLimit);
  return report;
}

bool write_crash_file(const fs::path& dir, const CrashReport& report) {
  std::error_code ec;
  // The error is ignored here because a missing folder makes the file creation below fail, which
  // the result reports.
  fs::create_directories(dir, ec);
  const fs::path target = dir / kCrashFile;
  // Each writer fills a temporary file of its own and then links it to the
  // final name; link() refuses an existing name, so the first report wins
  // and a reader never sees a half-written one.
  return lirra::create_file_atomic(target, crash_report_json(report)).ok();
}

void write_crash_report(const lirra::FatalInfo& info) {
  try {
    if (!analytics_enabled()) return;
    fs::path dir = telemetry_data_dir();
    if (dir.empty()) return;
    std::error_code ec;
    // This early check saves collecting a backtrace when a report is already waiting. Two threads
    // failing together can both pass it; the creation of the file then decides. symlink_status()
    // does not follow links, so a dangling link counts as present too.
    if (fs::exists(fs::symlink_status(dir / kCrashFile, ec))) return;
    write_crash_file(dir, make_crash_report(info, lirra::backtrace_text()));
  } catch (...) {
    // A report that cannot be made is simply not written.
  }
}

void install_crash_hook() {
  static std::once_flag once;
  // Installed once per process. A second installation would wrap this hook in itself and run the
  // report code twice for one failure.
  std::call_once(once, [] {
    lirra::FatalHook previous = lirra::take_fatal_hook();
    lirra::set_fatal_hook([previous](const lirra::FatalInfo& info) {
      // The report is written before the previous hook runs, so it does not depend on that hook
      // returning.
      write_crash_report(info);
      previous(info);
    });
  });
}

}  // namespace telemetry
