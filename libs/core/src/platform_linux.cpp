/*
 * Supplies the Linux side of the platform layer: opening regular files, seeking in them, finding
 * base folders, reading random bytes, naming threads and rendering backtraces. The folder lookups
 * read the environment through env_utf8, so a variable that is not valid UTF-8 counts as unset for
 * them. Calls that can fail return a Result whose text comes from errno or a std::error_code. The
 * thread name is state kept per thread, written by the setter and read back by the label function.
 * The registry is a shared stub that answers each read with nothing.
 */
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lirra/platform.h"
#include "lirra/utf8.h"

namespace fs = std::filesystem;

namespace lirra {

const char* platform_name() { return "linux"; }
const char* exe_suffix() { return ""; }

Result<std::FILE*> open_file_for_reading(const fs::path& path) {
  // Non-blocking, so that a FIFO without a writer or a device cannot hold the
  // open; the type is then checked on the open file itself, not on a name
  // that could be swapped in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is copied first because close() may overwrite it.
    const int err = errno;
    ::close(fd);
    return Error(std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("not a regular file");
  }
  // O_NONBLOCK was wanted for the open alone. F_SETFL replaces the status flags as a whole, so
  // they are read first and just that bit is cleared.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return Error(std::strerror(err));
  }
  // On success the stream owns the descriptor and fclose() will close it; on failure it is still
  // ours to close.
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    const int err = errno;
    ::close(fd);
    return Error(std::strerror(err));
  }
  return f;
}

int file_seek(std::FILE* f, int64_t offset, int whence) {
  return fseeko(f, static_cast<off_t>(offset), whence);
}

int64_t file_tell(std::FILE* f) { return static_cast<int64_t>(ftello(f)); }

void remove_file(const fs::path& path) { ::unlink(path.c_str()); }

void advise_large_pages(void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t page = 2u << 20;
  // Rounds inward to whole 2 MiB pages, since madvise needs an aligned start and must not touch
  // neighbouring memory. With begin at 3 MiB and 6 MiB of data, from is 4 MiB and to is 8 MiB. A
  // buffer that holds no whole large page gives to <= from and is skipped. The call is a hint, so
  // its result is dropped.
  const uintptr_t from = (begin + page - 1) & ~(page - 1);
  const uintptr_t to = (begin + bytes) & ~(page - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// Paths here are byte strings, usually but not necessarily UTF-8.
std::string path_display(const fs::path& p) { return utf8_lossy(p.native()); }

namespace {

// $primary when absolute, else $HOME/fallback when HOME is absolute.
Result<fs::path> xdg_base(const char* primary, const char* home_relative) {
  if (auto v = env_utf8(primary); v && !v->empty()) {
    fs::path p(*v);
    if (p.is_absolute()) return p;
  }
  if (auto home = env_utf8("HOME"); home && !home->empty()) {
    fs::path p(*home);
    if (p.is_absolute()) return p / home_relative;
  }
  return Error("unknown path");
}

}  // namespace

Result<fs::path> local_data_dir() {
  LIRRA_TRY(fs::path base, xdg_base("XDG_DATA_HOME", ".local/share"));
  return base / kAppIdentifier;
}

Result<fs::path> roaming_data_dir() {
  LIRRA_TRY(fs::path base, xdg_base("XDG_CONFIG_HOME", ".config"));
  return base / kAppIdentifier;
}

Result<fs::path> appdata_dir() {
  // APPDATA is taken as it is, even when relative, and kAppIdentifier is not appended on either
  // branch, unlike in the two functions above.
  if (auto v = env_utf8("APPDATA"); v && !v->empty()) return fs::path(*v);
  return xdg_base("XDG_CONFIG_HOME", ".config");
}

Result<fs::path> executable_dir() {
  std::error_code ec;
  // The kernel keeps this link pointing at the running program. The overload with ec reports a
  // failure there instead of throwing.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message()).context("locating the executable");
  return exe.parent_path();
}

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer from
  // getenv.
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

Result<void> random_bytes(std::span<std::byte> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for the remainder until the span is full. An empty span succeeds without a call.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno)).context("reading random bytes");
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

namespace {
thread_local std::optional<std::string> tl_thread_name;
}

void set_current_thread_name(const std::string& name) {
  tl_thread_name = name;
  // Linux allows 16 bytes with the terminator and rejects longer names outright, so the kernel
  // gets the first 15 bytes while tl_thread_name keeps the full name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string current_thread_label() {
  // The main thread's id equals the process id. This comes before the stored name, so the main
  // thread is "main" even after it was given another name.
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return "main";
  if (tl_thread_name && !tl_thread_name->empty()) return *tl_thread_name;
  return "unnamed";
}

std::string backtrace_frame_text(std::string_view frame) {
  // "/folder/program(symbol+0x1f) [0x5555]": the module is what comes before
  // the symbol or the address.
  const size_t module_end = std::min(frame.find('('), frame.find(" ["));
  // find() gives npos, the largest size_t, for a missing marker, so min picks the earlier one
  // present; with neither, the whole frame is the module. Searching for the slash in this part
  // alone keeps one inside a symbol from being taken. The example above becomes
  // "program(symbol+0x1f) [0x5555]".
  const std::string_view module = frame.substr(0, module_end);
  const size_t slash = module.rfind('/');
  if (slash == std::string_view::npos) return std::string(frame);
  return std::string(frame.substr(slash + 1));
}

std::string backtrace_text() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  // The strings live in the same malloc block as the array, so one free() releases both. When the
  // call fails it returns null, and the frames are printed as "?".
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += std::to_string(i) + ": ";
    out += symbols ? backtrace_frame_text(symbols[i]) : "?";
    out += '\n';
  }
  std::free(symbols);
  return out;
}

namespace {
class NoRegistry final : public RegistryStore {
 public:
  std::optional<RegistryValue> read(RegistryRoot, const std::string&,
                                    const std::string&) const override {
    return std::nullopt;
  }
};
}  // namespace

std::shared_ptr<const RegistryStore> system_registry() {
  // Allocated once and not deleted, so the store stays usable while other static objects are being
  // destroyed at exit.
  static auto* store = new std::shared_ptr<const RegistryStore>(std::make_shared<NoRegistry>());
  return *store;
}

}  // namespace lirra
