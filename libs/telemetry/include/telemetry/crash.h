// Crash reports: the fatal-error hook writes "crash-pending.json" into the
// telemetry data folder while analytics is on; the worker uploads it at the
// next start.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lirra/error.h"
#include "lirra/fatal.h"

namespace telemetry {

inline constexpr size_t kCrashMessageLimit = 2000;
inline constexpr size_t kCrashBacktraceLimit = 8000;

struct CrashReport {
  std::string message;    // scrubbed, at most 2000 bytes
  std::string location;   // "file:line:column"
  std::string thread;     // "main", the thread's name, or "unnamed"
  std::string backtrace;  // scrubbed, at most 8000 bytes
};

// Compact JSON with the keys message, location, thread, backtrace.
std::string crash_report_json(const CrashReport& report);
// All four keys required, each a text; other keys ignored.
lirra::Result<CrashReport> parse_crash_report(std::string_view text);
// The upload body: compact JSON, keys sorted.
std::string crash_upload_body(const CrashReport& report, const std::string& app,
                              const std::string& install_id, const std::string& os,
                              const std::string& version);

// Replaces the user's profile folder ("USERPROFILE", "HOME", at least 4
// bytes) by "~" and the user name ("USERNAME", "USER", at least 3 bytes)
// between two separators by "~".
std::string scrub_user_paths(std::string_view text);
// The longest prefix of at most `max_bytes` bytes that ends on a UTF-8
// character boundary.
std::string truncate_utf8(std::string text, size_t max_bytes);

// The report for one fatal error with the given backtrace text.
CrashReport make_crash_report(const lirra::FatalInfo& info, std::string_view backtrace);
// Creates "crash-pending.json" in `dir` (and `dir` itself) with the report,
// atomically: the file appears whole or not at all, and an existing report is
// never replaced. False when nothing was written.
bool write_crash_file(const std::filesystem::path& dir, const CrashReport& report);

// Writes the report for `info` when analytics is on and a data folder is known.
void write_crash_report(const lirra::FatalInfo& info);
// Chains the report writer in front of the current fatal-error hook; once per
// process.
void install_crash_hook();

}  // namespace telemetry
