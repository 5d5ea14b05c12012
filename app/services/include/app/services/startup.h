// Start-up housekeeping and the separation model's file location.
#pragma once

#include <filesystem>
#include <optional>

#include "lirra/error.h"

namespace app {

// Deletes "output" inside `local_data_dir` with everything in it: read-only
// entries too, links removed as links and never followed. Only a real folder
// under an absolute base is touched; every failure is ignored.
void clear_output_folder(const std::optional<std::filesystem::path>& local_data_dir);

// The separation model's file name, in the folder "models".
inline constexpr const char* kStemsModelFile = "stemsplit_fp16weights.onnx";

// <local data>/models/stemsplit_fp16weights.onnx; "unknown path" when the
// local data folder cannot be resolved. Creates nothing.
lirra::Result<std::filesystem::path> stems_model_path(
    const std::optional<std::filesystem::path>& local_data_dir);
// Whether anything (following links) exists at that path.
bool stems_model_installed(const std::optional<std::filesystem::path>& local_data_dir);

}  // namespace app
