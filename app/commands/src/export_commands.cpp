/*
 * Copies result files to the places the user chose and records a usage event for them. Each
 * command handler decodes its arguments and passes them to a function that first refuses unusable
 * texts, then records the event, then copies. The event therefore counts attempts, including those
 * whose copy fails. export_all checks the whole request before its first copy, so a refused
 * request leaves the folder untouched.
 */
#include "app/commands/export_commands.h"

#include <cstring>
#include <string_view>

#include "lirra/file_names.h"
#include "app/names.h"
#include "lirra/files.h"
#include "lirra/json.h"
#include "lirra/platform.h"

namespace fs = std::filesystem;

namespace app {
namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    // Only the ASCII letters change, whatever the locale; the bytes of multi-byte UTF-8 characters
    // pass through.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool ends_with(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

lirra::Result<void> export_copy(const std::string& src, const std::string& dest) {
  auto r = lirra::copy_file_atomic(src, dest);
  if (!r.ok()) return lirra::Error("could not write " + dest + ": " + r.error().message());
  return {};
}

// A name that becomes part of a file name in the chosen folder: it must not
// lead out of that folder.
bool safe_name_part(const std::string& s) {
  if (s == "." || s == "..") return false;
  // The length 3 is given explicitly because the list contains a NUL, where a plain C string would
  // end. "a/b" is refused, while "a..b" passes because dots matter only as the whole name.
  return s.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}
}  // namespace

bool is_path_text(std::string_view text) { return text.find('\0') == std::string_view::npos; }

lirra::Result<void> export_file(const TrackFn& track, const std::string& src, const std::string& dest) {
  if (!is_path_text(src) || !is_path_text(dest)) return lirra::Error(kInvalidPath);
  // The source's ending picks the event, in either case of letters: "TAKE.MID" counts as MIDI. A
  // source with another ending is copied without an event.
  std::string lower = ascii_lower(src);
  if (lower.size() >= 4 && ends_with(lower, ".mid")) {
    track("export_midi");
  } else if (ends_with(lower, ".wav")) {
    track("export_stems");
  }
  return export_copy(src, dest);
}

lirra::Result<void> export_sheet(const TrackFn& track, const std::string& src,
                                 const std::string& dest) {
  if (!is_path_text(src) || !is_path_text(dest)) return lirra::Error(kInvalidPath);
  track("export_sheet");
  return export_copy(src, dest);
}

lirra::Result<uint32_t> export_all(const TrackFn& track, const std::vector<std::string>& srcs,
                                   const std::vector<std::string>& names, const std::string& dir,
                                   const std::string& track_name) {
  // Must come first: the loops below use one index for both lists.
  if (srcs.size() != names.size()) return lirra::Error("srcs/names mismatch");
  if (!is_path_text(dir) || !is_path_text(track_name)) return lirra::Error(kInvalidPath);
  for (size_t i = 0; i < srcs.size(); ++i) {
    if (!is_path_text(srcs[i]) || !is_path_text(names[i])) return lirra::Error(kInvalidPath);
  }
  // Names come from the page: none may lead out of the chosen folder.
  if (!safe_name_part(track_name)) {
    return lirra::Error("refusing to export under the track name " + track_name +
                        ": it must not hold a path separator or be . or ..");
  }
  for (const auto& n : names) {
    if (!safe_name_part(n)) {
      return lirra::Error("refusing to export under the stem name " + n +
                          ": it must not hold a path separator or be . or ..");
    }
  }
  // Two equal names would name one file twice: the second copy would replace
  // the first.
  for (size_t i = 0; i < names.size(); ++i) {
    // Compares each name with those before it, so three names take 0 + 1 + 2 = 3 comparisons.
    for (size_t j = 0; j < i; ++j) {
      if (names[i] == names[j]) return lirra::Error("repeated stem name: " + names[i]);
    }
  }
  // Two empty lists pass every check, record the event and answer 0.
  track("export_stems");
  uint32_t copied = 0;
  for (size_t i = 0; i < srcs.size(); ++i) {
    // A song name near the file system's limit loses characters from its
    // end, never the stem's part, so every stem keeps a file of its own.
    fs::path dest = fs::path(dir) / lirra::fit_file_name(track_name, " - " + names[i] + ".wav");
    auto r = lirra::copy_file_atomic(srcs[i], dest);
    if (!r.ok()) {
      // The first failure ends the export. If the second of three copies fails, the first file
      // stays in the folder and the third is not attempted.
      return lirra::Error("could not write " + lirra::path_display(dest) + ": " + r.error().message());
    }
    ++copied;
  }
  return copied;
}

void add_export_commands(Dispatcher& d, std::shared_ptr<AppState> st) {
  // The closure shares ownership of the state, so the telemetry client lives as long as the
  // handlers that hold a copy.
  auto track = [st](const std::string& e) { st->telemetry_client.track(e); };

  d.add(command::kExportFile, [track](const Args& a) -> Answer {
    LIRRA_TRY(auto src, a.path("src"));
    LIRRA_TRY(auto dest, a.path("dest"));
    LIRRA_TRY_VOID(export_file(track, src, dest));
    return lirra::ordered_json(nullptr);
  });

  d.add(command::kExportSheet, [track](const Args& a) -> Answer {
    LIRRA_TRY(auto src, a.path("src"));
    LIRRA_TRY(auto dest, a.path("dest"));
    LIRRA_TRY_VOID(export_sheet(track, src, dest));
    return lirra::ordered_json(nullptr);
  });

  d.add(command::kExportAll, [track](const Args& a) -> Answer {
    LIRRA_TRY(auto srcs, a.paths("srcs"));
    // Read as plain texts because they are parts of file names; export_all checks them for NUL
    // characters itself.
    LIRRA_TRY(auto names, a.texts("names"));
    LIRRA_TRY(auto dir, a.path("dir"));
    // The "track" argument is the song's name, unlike the `track` closure that records events.
    LIRRA_TRY(auto name, a.text("track"));
    LIRRA_TRY(uint32_t n, export_all(track, srcs, names, dir, name));
    return lirra::ordered_json(n);
  });
}

}  // namespace app
