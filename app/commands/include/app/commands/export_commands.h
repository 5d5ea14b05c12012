// Saving result files where the user chose: export_file, export_sheet and
// export_all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/app_state.h"
#include "app/commands/dispatch.h"
#include "lirra/error.h"

namespace app {

// The commands record their usage events through the state's telemetry
// client.
void add_export_commands(Dispatcher& d, std::shared_ptr<AppState> st);

// Records one usage event without a value.
using TrackFn = std::function<void(const std::string& event)>;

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

}  // namespace app
