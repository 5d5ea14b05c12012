#include "lirra/files.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "lirra/platform.h"

namespace lirra {
namespace {
std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }
}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path folder = path.parent_path();
  const std::string base = path.filename().string();
  std::FILE* f = nullptr;
  std::filesystem::path temp;
  for (int attempt = 0; attempt < 16 && !f; ++attempt) {
    std::array<std::byte, 6> rnd{};
    LIRRA_TRY_VOID(random_bytes(rnd));
    std::string suffix;
    for (std::byte b : rnd) {
      static const char* hex = "0123456789abcdef";
      suffix += hex[static_cast<unsigned>(b) >> 4];
      suffix += hex[static_cast<unsigned>(b) & 15];
    }
    temp = folder / ("." + base + "." + suffix + ".tmp");
    errno = 0;
    f = std::fopen(temp.c_str(), "wbx");
    if (!f && errno != EEXIST) return Error(os_error_text(errno));
  }
  if (!f) return Error(os_error_text(EEXIST));

  int err = 0;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) err = errno ? errno : EIO;
  if (!err && std::fflush(f) != 0) err = errno ? errno : EIO;
#ifndef _WIN32
  if (!err && ::fsync(fileno(f)) != 0) err = errno;
#endif
  if (std::fclose(f) != 0 && !err) err = errno ? errno : EIO;
  std::error_code ec;
  if (err) {
    std::filesystem::remove(temp, ec);
    return Error(os_error_text(err));
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return Error(ec.message());
  }
  return {};
}

}  // namespace lirra
