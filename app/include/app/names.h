// The names the page and the native core speak to each other: the commands
// the page sends and the events the core sends back. The dispatcher, the job
// engine, the services, the shells and the tests all take them from here.
#pragma once

#include <array>

namespace app {

namespace command {
inline constexpr const char* kGetStatus = "get_status";
inline constexpr const char* kTranscribeFiles = "transcribe_files";
inline constexpr const char* kSeparateFiles = "separate_files";
inline constexpr const char* kCancelJob = "cancel_job";
inline constexpr const char* kGetSettings = "get_settings";
inline constexpr const char* kSetSettings = "set_settings";
inline constexpr const char* kOnboarded = "onboarded";
inline constexpr const char* kSetOnboarded = "set_onboarded";
inline constexpr const char* kExportFile = "export_file";
inline constexpr const char* kExportSheet = "export_sheet";
inline constexpr const char* kExportAll = "export_all";
inline constexpr const char* kDevAutodrop = "dev_autodrop";
inline constexpr const char* kOpenUpdateUrl = "open_update_url";
inline constexpr const char* kSettingsOpened = "settings_opened";
inline constexpr const char* kStemsModelInfo = "stems_model_info";
inline constexpr const char* kDownloadStemsModel = "download_stems_model";
inline constexpr const char* kCancelDownload = "cancel_download";
inline constexpr const char* kCheckUpdates = "check_updates";
inline constexpr const char* kMcpInfo = "mcp_info";
inline constexpr const char* kMcpAddClaude = "mcp_add_claude";
inline constexpr const char* kMcpRemoveClaude = "mcp_remove_claude";

// Every command, in the order the core registers them.
inline constexpr std::array kAll = {
    kGetStatus,    kTranscribeFiles, kSeparateFiles,   kCancelJob,         kGetSettings,
    kSetSettings,  kOnboarded,       kSetOnboarded,    kExportFile,        kExportSheet,
    kExportAll,    kDevAutodrop,     kOpenUpdateUrl,   kSettingsOpened,    kStemsModelInfo,
    kDownloadStemsModel, kCancelDownload, kCheckUpdates, kMcpInfo,         kMcpAddClaude,
    kMcpRemoveClaude,
};
}  // namespace command

namespace event {
inline constexpr const char* kAmtStart = "amt:start";
inline constexpr const char* kAmtStatus = "amt:status";
inline constexpr const char* kAmtProgress = "amt:progress";
inline constexpr const char* kAmtGpu = "amt:gpu";
inline constexpr const char* kAmtResult = "amt:result";
inline constexpr const char* kStemsResult = "stems:result";
inline constexpr const char* kModelProgress = "model:progress";
inline constexpr const char* kModelDone = "model:done";
inline constexpr const char* kModelError = "model:error";
}  // namespace event

}  // namespace app
