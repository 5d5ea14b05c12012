/*
 * Cleans up the app's data folders and answers whether the stems model can be used. A model counts
 * as installed when it is a regular file of the exact expected size and is not on a list of files
 * found unusable. That list lives in memory for the life of the process, is guarded by one mutex,
 * and goes by file identity instead of path, so a replaced model is judged afresh.
 */
#include "app/services/startup.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/services/settings.h"
#include "lirra/files.h"
#include "telemetry/worker.h"

namespace fs = std::filesystem;

namespace app {
namespace {

// Removes `p` and, for a real folder, everything below it, without ever
// following a link.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec) return;
  if (fs::is_directory(st)) {
    // A read-only folder must become writable before its entries can go.
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
    // The paths are collected first so that nothing is deleted from a folder while an iterator is
    // still walking it.
    std::vector<fs::path> children;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    for (const auto& c : children) remove_tree(c);
  }
  // A link arrives here without its target being touched. A folder is empty by now unless a child
  // could not be removed; then this fails quietly and the folder stays.
  fs::remove(p, ec);
}

}  // namespace

void clear_output_folder(const std::optional<fs::path>& local_data_dir) {
  // A relative path would be resolved against the current directory and delete an unrelated
  // "output" folder there.
  if (!local_data_dir || !local_data_dir->is_absolute()) return;
  fs::path output = *local_data_dir / "output";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(output, ec))) return;  // no folder, a file, or a link
  remove_tree(output);
}

void sweep_roaming_folder(const std::optional<fs::path>& roaming_data_dir) {
  if (!roaming_data_dir) return;
  std::vector<std::string_view> names(SettingsStore::files().begin(), SettingsStore::files().end());
  names.insert(names.end(), telemetry::kDataFiles.begin(), telemetry::kDataFiles.end());
  lirra::remove_stale_temp_files(*roaming_data_dir, names);
}

lirra::Result<fs::path> stems_model_path(const std::optional<fs::path>& local_data_dir) {
  if (!local_data_dir) return lirra::Error("unknown path");
  return *local_data_dir / "models" / kStemsModelFile;
}

namespace {

// Device and inode tell files apart, size and modification time tell a rewrite of the same file,
// so an old mark stops matching once the model is replaced.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  // The seconds are widened to 64 bits before the multiplication; 2 s and 5 ns become 2000000005.
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

std::mutex g_marks_mutex;
std::vector<FileIdentity>& marks() {
  static auto* list = new std::vector<FileIdentity>();  // never released: any thread may ask
  return *list;
}

}  // namespace

// A file that cannot be examined gets no mark. Marking the same file twice does no harm, since the
// lookup stops at the first match.
void mark_stems_model_unusable(const fs::path& model) {
  auto id = identity(model);
  if (!id) return;
  std::lock_guard lock(g_marks_mutex);
  marks().push_back(*id);
}

bool stems_model_marked_unusable(const fs::path& model) {
  auto id = identity(model);
  if (!id) return false;
  std::lock_guard lock(g_marks_mutex);
  return std::find(marks().begin(), marks().end(), *id) != marks().end();
}

bool stems_model_installed(const std::optional<fs::path>& local_data_dir, uint64_t expected_bytes) {
  auto p = stems_model_path(local_data_dir);
  if (!p.ok()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(*p, ec)) return false;
  const uintmax_t size = fs::file_size(*p, ec);
  // The exact size keeps a file that was cut short from counting as installed.
  if (ec || size != expected_bytes) return false;
  return !stems_model_marked_unusable(*p);
}

}  // namespace app
