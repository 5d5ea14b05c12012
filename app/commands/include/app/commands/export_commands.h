// Saving result files where the user chose, and the small commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lirra/error.h"

namespace app {

// Records one usage event without a value.
using TrackFn = std::function<void(const std::string& event)>;
// Opens a URL with the system's default handler.
using UrlOpener = std::function<lirra::Result<void>(const std::string& url)>;

// The answer to a path argument holding a NUL character, which would
// silently shorten the path.
inline constexpr const char* kInvalidPath = "invalid path";
// False when `text` holds a NUL character.
bool is_path_text(std::string_view text);

// Every copy goes through lirra::copy_file_atomic: an existing destination is
// replaced whole or left as it was, and nothing else is left behind.

lirra::Result<void> export_file(const TrackFn& track, const std::string& src, const std::string& dest);
lirra::Result<void> export_sheet(const TrackFn& track, const std::string& src,
                                 const std::string& dest);
// Copies srcs[i] to dir / "{track_name} - {names[i]}.wav"; answers the count.
// Refuses, before anything is recorded or copied: lists of different lengths,
// a NUL in any text, a name that would leave `dir`, a name given twice.
lirra::Result<uint32_t> export_all(const TrackFn& track, const std::vector<std::string>& srcs,
                                   const std::vector<std::string>& names, const std::string& dir,
                                   const std::string& track_name);
// The paths in LIRRA_AUTODROP, split at ';' and trimmed.
std::vector<std::string> dev_autodrop();
std::vector<std::string> split_autodrop(const std::string& value);
lirra::Result<void> open_update_url(const UrlOpener& opener, const std::string& url);

}  // namespace app
