#include "app/services/startup.h"

#include <system_error>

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
    std::vector<fs::path> children;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    for (const auto& c : children) remove_tree(c);
  }
  fs::remove(p, ec);
}

}  // namespace

void clear_output_folder(const std::optional<fs::path>& local_data_dir) {
  if (!local_data_dir || !local_data_dir->is_absolute()) return;
  fs::path output = *local_data_dir / "output";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(output, ec))) return;  // no folder, a file, or a link
  remove_tree(output);
}

lirra::Result<fs::path> stems_model_path(const std::optional<fs::path>& local_data_dir) {
  if (!local_data_dir) return lirra::Error("unknown path");
  return *local_data_dir / "models" / kStemsModelFile;
}

bool stems_model_installed(const std::optional<fs::path>& local_data_dir) {
  auto p = stems_model_path(local_data_dir);
  if (!p.ok()) return false;
  std::error_code ec;
  fs::file_status st = fs::status(*p, ec);
  return !ec && fs::exists(st);
}

}  // namespace app
