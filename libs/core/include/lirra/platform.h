// The platform layer: everything that differs between operating systems.
// This build implements it for Linux; the interface is what the rest of the
// program relies on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "lirra/error.h"

namespace lirra {

// The application's identifier, the last element of its data folders.
inline constexpr const char* kAppIdentifier = "com.quorvel.lirra";

// Name of the running platform as the maker's web service knows it.
const char* platform_name();
// Suffix of executable files ("" here, ".exe" on Windows).
const char* exe_suffix();

// A path as UTF-8 text for display and JSON; what the system's path encoding
// cannot show as UTF-8 becomes U+FFFD.
std::string path_display(const std::filesystem::path& p);

// The folder for machine-local data (job output, downloaded models):
// $XDG_DATA_HOME, else $HOME/.local/share, joined with the identifier.
// Only absolute bases count; otherwise the error "unknown path". Creates nothing.
Result<std::filesystem::path> local_data_dir();
// The folder for data that roams with the user (settings, telemetry files):
// $XDG_CONFIG_HOME, else $HOME/.config, joined with the identifier.
Result<std::filesystem::path> roaming_data_dir();
// The roaming application data base that other programs use: $APPDATA when
// set, else the XDG config home (without our identifier).
Result<std::filesystem::path> appdata_dir();

// A regular file opened for binary reading. Anything else (a folder, a FIFO,
// a device) is refused with "not a regular file" before a byte is read, and
// opening never waits for a writer or a device; other failures carry the
// system's text. The caller closes the file.
Result<std::FILE*> open_file_for_reading(const std::filesystem::path& path);
// Positions in an open file with 64-bit offsets. file_seek: 0 on success;
// file_tell: -1 on failure; both set errno when they fail.
int file_seek(std::FILE* f, int64_t offset, int whence);
int64_t file_tell(std::FILE* f);
// Removes a file; a folder of that name is left alone. Quiet when nothing is
// there.
void remove_file(const std::filesystem::path& path);

// Asks for large memory pages behind [data, data + bytes), which make the
// first touches of a large buffer cheaper; the system may ignore it.
void advise_large_pages(void* data, size_t bytes);

// The folder holding the running executable.
Result<std::filesystem::path> executable_dir();

// An environment variable as UTF-8; unset or not valid UTF-8 reads as unset.
std::optional<std::string> env_utf8(const char* name);

// Fills `out` from the operating system's cryptographic random source.
Result<void> random_bytes(std::span<std::byte> out);

// Names the calling thread (kept in full for crash reports; the kernel sees
// at most 15 bytes).
void set_current_thread_name(const std::string& name);
// "main" on the main thread, the thread's name, or "unnamed".
std::string current_thread_label();

// A backtrace of the calling thread, one frame per line. Frames name their
// executable or library by its file name alone: no folder of the machine
// appears in it.
std::string backtrace_text();
// One frame as backtrace_text writes it, from the system's frame text.
std::string backtrace_frame_text(std::string_view frame);

// A value read from the system registry.
using RegistryValue = std::variant<uint32_t, uint64_t, std::string>;
enum class RegistryRoot { CurrentUser, LocalMachine };

// Read access to the registry. The Linux backend has no registry and
// answers "not found" for everything; tests put a fake in its place.
class RegistryStore {
 public:
  virtual ~RegistryStore() = default;
  // nullopt: the key or value does not exist (or cannot be read).
  virtual std::optional<RegistryValue> read(RegistryRoot root, const std::string& key,
                                            const std::string& value) const = 0;
};
std::shared_ptr<const RegistryStore> system_registry();

}  // namespace lirra
