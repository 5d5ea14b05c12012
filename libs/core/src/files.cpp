#include "lirra/files.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "lirra/json.h"
#include "lirra/platform.h"

namespace lirra {
std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Result<std::string> read_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Error(os_error_text(errno)).context("reading " + path_display(path));
  std::string out;
  std::array<char, 65536> chunk;
  size_t got = 0;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), f)) > 0) out.append(chunk.data(), got);
  const int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) return Error(os_error_text(err)).context("reading " + path_display(path));
  return out;
}

namespace {

// Writes `bytes` to a new hidden temporary file beside `path` (created
// exclusively, flushed and synced) and answers its name.
Result<std::filesystem::path> write_temp_beside(const std::filesystem::path& path, std::string_view bytes) {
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
  if (!err && ::fsync(fileno(f)) != 0) err = errno;
  if (std::fclose(f) != 0 && !err) err = errno ? errno : EIO;
  if (err) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return Error(os_error_text(err));
  }
  return temp;
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  LIRRA_TRY(std::filesystem::path temp, write_temp_beside(path, bytes));
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return Error(ec.message());
  }
  return {};
}

Result<void> create_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  LIRRA_TRY(std::filesystem::path temp, write_temp_beside(path, bytes));
  // link() refuses an existing name: of several writers, the first wins.
  int rc = ::link(temp.c_str(), path.c_str());
  int err = errno;
  ::unlink(temp.c_str());
  if (rc != 0) return Error(os_error_text(err));
  return {};
}

}  // namespace lirra
