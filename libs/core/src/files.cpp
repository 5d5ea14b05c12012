#include "lirra/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>

#include "lirra/file_names.h"
#include "lirra/json.h"
#include "lirra/platform.h"

namespace fs = std::filesystem;

namespace lirra {
std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Result<std::string> read_file(const fs::path& path) {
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

std::atomic<bool> g_named_temp_files{false};

// `path` with symbolic links at its last element followed to the file they
// lead to (which need not exist yet).
Result<fs::path> follow_links(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::array<char, PATH_MAX> buf{};
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) return Error(os_error_text(errno));
    fs::path to(std::string(buf.data(), static_cast<size_t>(n)));
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  return Error(os_error_text(ELOOP));
}

constexpr size_t kTempRandomHex = 12;
constexpr std::string_view kTempEnd = ".tmp";

// The part of a temporary name that names the file: the whole name, or a
// long one cut so that the temporary name stays within the file name limit.
std::string temp_stem(std::string_view name) {
  return utf8_prefix(name, kMaxFileNameBytes - 2 - kTempRandomHex - kTempEnd.size());
}

// A hidden name beside `target` that nothing uses yet (not checked here):
// "." + the name's stem + "." + 12 hex digits + ".tmp"; the random part keeps
// it unique.
Result<fs::path> random_name_beside(const fs::path& target) {
  std::array<std::byte, kTempRandomHex / 2> rnd{};
  LIRRA_TRY_VOID(random_bytes(rnd));
  static const char* hex = "0123456789abcdef";
  std::string suffix;
  for (std::byte b : rnd) {
    suffix += hex[static_cast<unsigned>(b) >> 4];
    suffix += hex[static_cast<unsigned>(b) & 15];
  }
  const std::string name = target.filename().string();
  return target.parent_path() / ("." + temp_stem(name) + "." + suffix + std::string(kTempEnd));
}

// The stem of the file that `name` is a temporary name of, when it has the
// form of random_name_beside's names.
std::optional<std::string_view> temp_name_stem(std::string_view name) {
  const size_t tail = 1 + kTempRandomHex + kTempEnd.size();
  if (name.size() < 1 + tail || name.size() > kMaxFileNameBytes || name[0] != '.') return std::nullopt;
  if (!name.ends_with(kTempEnd)) return std::nullopt;
  std::string_view random = name.substr(name.size() - tail, 1 + kTempRandomHex);
  if (random[0] != '.') return std::nullopt;
  if (!std::all_of(random.begin() + 1, random.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  return name.substr(1, name.size() - 1 - tail);
}

fs::path folder_of(const fs::path& target) {
  fs::path folder = target.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

}  // namespace

Result<Folder> Folder::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error(os_error_text(errno));
  return Folder(fd, path);
}

Folder::Folder(Folder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<AtomicFile> AtomicFile::open(const Destination& dest, Mode mode) {
  AtomicFile f;
  f.mode_ = mode;
  if (const Folder* folder = dest.folder()) {
    // Everything happens relative to the folder's descriptor, under the bare
    // name: a link by that name is replaced, never followed.
    const fs::path& name = dest.name();
    if (name.empty() || name.has_parent_path() || name == "." || name == "..") {
      return Error(os_error_text(EINVAL));
    }
    f.dir_ = ::fcntl(folder->fd(), F_DUPFD_CLOEXEC, 0);
    if (f.dir_ < 0) return Error(os_error_text(errno));
    f.target_ = name;
  } else if (mode == Mode::Replace) {
    LIRRA_TRY(f.target_, follow_links(dest.path()));
  } else {
    f.target_ = dest.path();
  }
  if (f.target_.filename().empty()) return Error(os_error_text(EISDIR));
  const int at = f.at();

  // Permission bits and owners of the file being replaced.
  std::optional<struct stat> old;
  if (mode == Mode::Replace) {
    struct stat st {};
    if (::fstatat(at, f.target_.c_str(), &st, f.dir_ >= 0 ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
        S_ISREG(st.st_mode)) {
      old = st;
    }
  }

  f.fd_ = g_named_temp_files ? -1
                             : ::openat(at, folder_of(f.target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (f.fd_ < 0) {
    const int err = g_named_temp_files ? EOPNOTSUPP : errno;
    // No anonymous files here (an older kernel or a file system without
    // them): an exclusively created hidden name instead.
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) return Error(os_error_text(err));
    for (int attempt = 0; attempt < 16 && f.fd_ < 0; ++attempt) {
      LIRRA_TRY(f.temp_, random_name_beside(f.target_));
      f.fd_ = ::openat(at, f.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (f.fd_ < 0 && errno != EEXIST) {
        const int e = errno;
        f.temp_.clear();
        return Error(os_error_text(e));
      }
    }
    if (f.fd_ < 0) {
      f.temp_.clear();
      return Error(os_error_text(EEXIST));
    }
  }
  if (old) {
    // Best effort for the owners (only a group of ours or root may change
    // them); the permission bits always carry over.
    (void)::fchown(f.fd_, old->st_uid, old->st_gid);
    (void)::fchmod(f.fd_, old->st_mode & 07777);
  }
  return f;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      dir_(std::exchange(other.dir_, -1)),
      target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      mode_(other.mode_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    dir_ = std::exchange(other.dir_, -1);
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, {});
    mode_ = other.mode_;
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlinkat(at(), temp_.c_str(), 0);
  temp_.clear();
  if (dir_ >= 0) ::close(dir_);
  dir_ = -1;
}

Result<void> AtomicFile::write(const void* data, size_t size) {
  if (fd_ < 0) return Error(os_error_text(EBADF));
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t done = ::write(fd_, p, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    p += done;
    size -= static_cast<size_t>(done);
  }
  return {};
}

Result<void> AtomicFile::write_at(uint64_t offset, const void* data, size_t size) {
  if (fd_ < 0) return Error(os_error_text(EBADF));
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
      return Error(os_error_text(EFBIG));
    }
    const ssize_t done = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (done < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    p += done;
    offset += static_cast<uint64_t>(done);
    size -= static_cast<size_t>(done);
  }
  return {};
}

int AtomicFile::at() const { return dir_ >= 0 ? dir_ : AT_FDCWD; }

// Gives the anonymous file the name `name`; fails when the name is taken.
Result<void> AtomicFile::link_anonymous_as(const fs::path& name) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
  if (::linkat(AT_FDCWD, proc.c_str(), at(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return Error(os_error_text(errno));
  }
  return {};
}

Result<void> AtomicFile::commit() {
  if (fd_ < 0) return Error(os_error_text(EBADF));
  if (::fsync(fd_) != 0) {
    const int err = errno;
    discard();
    return Error(os_error_text(err));
  }
  Result<void> done;
  if (temp_.empty()) {
    if (mode_ == Mode::CreateNew) {
      done = link_anonymous_as(target_);
    } else {
      // Linked in under a fresh hidden name, then renamed over the target:
      // link() never replaces, rename() does.
      for (int attempt = 0; attempt < 16; ++attempt) {
        auto name = random_name_beside(target_);
        if (!name.ok()) {
          done = std::move(name).error();
          break;
        }
        done = link_anonymous_as(*name);
        if (!done.ok() && done.error().message() == os_error_text(EEXIST)) continue;
        if (done.ok()) temp_ = *name;
        break;
      }
    }
  }
  if (done.ok() && !temp_.empty()) {
    const int rc = mode_ == Mode::CreateNew ? ::linkat(at(), temp_.c_str(), at(), target_.c_str(), 0)
                                            : ::renameat(at(), temp_.c_str(), at(), target_.c_str());
    if (rc != 0) done = Error(os_error_text(errno));
    if (rc == 0 && mode_ == Mode::Replace) temp_.clear();  // it is the target now
  }
  int fd = std::exchange(fd_, -1);
  const int closed = ::close(fd);
  const int close_err = errno;
  if (done.ok() && closed != 0 && close_err != EINTR) done = Error(os_error_text(close_err));
  discard();  // removes a hidden name that is still around
  return done;
}

Result<void> write_file_atomic(const Destination& path, std::string_view bytes) {
  LIRRA_TRY(AtomicFile f, AtomicFile::open(path));
  LIRRA_TRY_VOID(f.write(bytes));
  return f.commit();
}

Result<void> create_file_atomic(const Destination& path, std::string_view bytes) {
  LIRRA_TRY(AtomicFile f, AtomicFile::open(path, AtomicFile::Mode::CreateNew));
  LIRRA_TRY_VOID(f.write(bytes));
  return f.commit();
}

Result<void> copy_file_atomic(const fs::path& src, const Destination& dest) {
  // Non-blocking: a FIFO or a device never holds the call.
  const int in = ::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return Error(os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  struct stat st {};
  if (::fstat(in, &st) != 0) return Error(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return Error(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  LIRRA_TRY(AtomicFile out, AtomicFile::open(dest));
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    if (n == 0) break;
    LIRRA_TRY_VOID(out.write(buf.data(), static_cast<size_t>(n)));
  }
  return out.commit();
}

void remove_stale_temp_files(const fs::path& folder, std::span<const std::string_view> names) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    const auto stem = temp_name_stem(entry);
    if (!stem || std::none_of(names.begin(), names.end(), [&](std::string_view n) {
          return !n.empty() && temp_stem(n) == *stem;
        })) {
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlink(it->path().c_str());
  }
}

namespace for_tests {
void use_named_temp_files(bool on) { g_named_temp_files = on; }
}  // namespace for_tests

}  // namespace lirra
