// Start-up housekeeping and the separation model's file location.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "lirra/error.h"

namespace app {

// Deletes "output" inside `local_data_dir` with everything in it: read-only
// entries too, links removed as links and never followed. Only a real folder
// under an absolute base is touched; every failure is ignored.
void clear_output_folder(const std::optional<std::filesystem::path>& local_data_dir);

// Removes from the roaming data folder the temporary files that a run killed
// between naming a complete file and renaming it left of the files written
// there whole: those of the settings store and of the telemetry library, each
// as its owner names them (SettingsStore::files, telemetry::kDataFiles).
// Other hidden files stay. Only at start, before anything of ours writes
// into the folder; nothing happens without a folder.
void sweep_roaming_folder(const std::optional<std::filesystem::path>& roaming_data_dir);

// The separation model's file name, in the folder "models".
inline constexpr const char* kStemsModelFile = "stemsplit_fp16weights.onnx";

// <local data>/models/stemsplit_fp16weights.onnx; "unknown path" when the
// local data folder cannot be resolved. Creates nothing.
lirra::Result<std::filesystem::path> stems_model_path(
    const std::optional<std::filesystem::path>& local_data_dir);
// Whether the model is there and usable: a regular file (links followed) of
// exactly `expected_bytes`, not marked unusable. A file of another length is
// an unfinished or foreign one, which the next download replaces.
bool stems_model_installed(const std::optional<std::filesystem::path>& local_data_dir,
                           uint64_t expected_bytes);

// Marks the file now at `model` as one that failed to load: it no longer
// counts as installed, and the next download replaces it. The mark belongs to
// that very file (device, inode, size, time): a new file at the path is not
// marked. Kept in memory for the life of the process.
void mark_stems_model_unusable(const std::filesystem::path& model);
// Whether the file now at `model` carries that mark.
bool stems_model_marked_unusable(const std::filesystem::path& model);

}  // namespace app
