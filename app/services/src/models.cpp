#include "app/services/models.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "lirra/http.h"
#include "app/services/startup.h"
#include "app/version.h"
#include "lirra/platform.h"

#ifndef LIRRA_MODEL_BASE_DEFAULT
#define LIRRA_MODEL_BASE_DEFAULT "https://models.quorvel.invalid"
#endif
#ifndef LIRRA_MODEL_BYTES_DEFAULT
#define LIRRA_MODEL_BYTES_DEFAULT 165675008
#endif
#ifndef LIRRA_MODEL_SHA256_DEFAULT
#define LIRRA_MODEL_SHA256_DEFAULT ""
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace app::models {
namespace http = lirra::http;
namespace {

lirra::ordered_json progress(uint64_t received, uint64_t total) {
  lirra::ordered_json j;
  j["received"] = received;
  j["total"] = total;
  return j;
}

// A number of decimal digits only.
std::optional<uint64_t> decimal(std::string_view v) {
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Content-Range "bytes first-last/total" (total may be "*").
struct ContentRange {
  uint64_t first = 0;
  std::optional<uint64_t> total;
};
std::optional<ContentRange> content_range(const http::Head& h) {
  auto it = h.headers.find("content-range");
  if (it == h.headers.end()) return std::nullopt;
  std::string_view v = it->second;
  if (v.rfind("bytes ", 0) != 0) return std::nullopt;
  v.remove_prefix(6);
  const size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto first = decimal(v.substr(0, dash));
  auto last = decimal(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange r{*first, std::nullopt};
  if (v.substr(slash + 1) != "*") {
    r.total = decimal(v.substr(slash + 1));
    if (!r.total) return std::nullopt;
  }
  return r;
}

std::optional<uint64_t> header_number(const http::Head& h, const char* name) {
  auto it = h.headers.find(name);
  if (it == h.headers.end()) return std::nullopt;
  return decimal(it->second);
}

bool is_web_page(const http::Head& h) {
  auto it = h.headers.find("content-type");
  if (it == h.headers.end()) return false;
  std::string type = it->second.substr(0, it->second.find(';'));
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type == "text/html" || type == "application/xhtml+xml";
}

// The SHA-256 of the file at `p` in lower-case hexadecimal.
lirra::Result<std::string> file_sha256(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lirra::Error(lirra::os_error_text(errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<char> buf(1 << 16);
  int err = 0;
  while (ok) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  if (err) return lirra::Error(lirra::os_error_text(err));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return lirra::Error("cannot compute SHA-256");
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += "0123456789abcdef"[md[i] >> 4];
    hex += "0123456789abcdef"[md[i] & 15];
  }
  return hex;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether the file at `p` is the model: exactly the expected length and,
// when one is configured, the expected digest. An error when it cannot be read.
lirra::Result<bool> is_complete_model(const fs::path& p, const DownloadSettings& s) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  const uintmax_t size = fs::file_size(p, ec);
  if (ec) return lirra::Error(ec.message());
  if (size != s.expected_bytes) return false;
  if (s.expected_sha256.empty()) return true;
  LIRRA_TRY(std::string digest, file_sha256(p));
  return digest == lower(s.expected_sha256);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// What identifies the version of the server's file that a part file holds:
// a strong ETag, else Last-Modified, as a header line ("ETag: \"v1\"").
// Kept beside the part file; a part file is resumed only with it. The resume
// sends it as If-Range, and its 206 is taken only when it states that same
// validator again, once: a server that ignores If-Range may send the rest of
// another version, and one that names no validator (none, or its header more
// than once, as in `ETag: "B"` then `ETag: "A"`) says nothing of which it
// sent, so either starts the file over instead of splicing it onto the old
// bytes.
struct Validator {
  std::string header;  // "ETag" or "Last-Modified"
  std::string value;
  bool operator==(const Validator&) const = default;
};

// The value of the header `name` (lower-case) when the answer states it
// exactly once; a header given twice names no single value.
std::optional<std::string> single_header(const http::Head& h, const std::string& name) {
  auto it = h.headers.find(name);
  if (it == h.headers.end() || h.repeated.count(name) > 0) return std::nullopt;
  return it->second;
}

std::optional<Validator> validator_of(const http::Head& h) {
  if (auto etag = single_header(h, "etag"); etag && !etag->empty() && etag->rfind("W/", 0) != 0) {
    return Validator{"ETag", *etag};
  }
  if (auto modified = single_header(h, "last-modified"); modified && !modified->empty()) {
    return Validator{"Last-Modified", *modified};
  }
  return std::nullopt;
}

// The validator that `h` states, once, of the same kind as `v`, if any.
std::optional<std::string> stated(const http::Head& h, const Validator& v) {
  return single_header(h, v.header == "ETag" ? "etag" : "last-modified");
}

fs::path validator_path(const fs::path& part) { return fs::path(part.string() + ".validator"); }

std::optional<Validator> read_validator(const fs::path& part) {
  std::ifstream in(validator_path(part), std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const size_t colon = line.find(": ");
  if (colon == std::string::npos) return std::nullopt;
  Validator v{line.substr(0, colon), line.substr(colon + 2)};
  if ((v.header != "ETag" && v.header != "Last-Modified") || v.value.empty()) return std::nullopt;
  return v;
}

lirra::Result<void> write_validator(const fs::path& part, const Validator& v) {
  std::ofstream out(validator_path(part), std::ios::binary | std::ios::trunc);
  out << v.header << ": " << v.value << "\n";
  out.flush();
  if (!out) return lirra::Error("writing " + validator_path(part).string());
  return {};
}

// Forgets the part file and what it was a part of.
void discard(const fs::path& part) {
  remove_quietly(validator_path(part));
  remove_quietly(part);
}

// Flushes the file at `p` (and, with `dir`, a folder's entries) to disk.
lirra::Result<void> sync_to_disk(const fs::path& p, bool dir = false) {
  const int fd = ::open(p.c_str(), (dir ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return lirra::Error(lirra::os_error_text(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return lirra::Error(lirra::os_error_text(err));
  return {};
}

class PartFile {
 public:
  ~PartFile() { (void)close(); }
  bool is_open() const { return fd_ >= 0; }
  lirra::Result<void> open(const fs::path& p, bool append) {
    fd_ = ::open(p.c_str(), append ? (O_WRONLY | O_APPEND | O_CLOEXEC) : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC),
                 0644);
    if (fd_ < 0) return lirra::Error(lirra::os_error_text(errno));
    return {};
  }
  lirra::Result<void> write_all(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return lirra::Error(lirra::os_error_text(errno));
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }
  lirra::Result<void> close() {
    if (fd_ >= 0) {
      int rc = ::close(fd_);
      fd_ = -1;
      if (rc != 0) return lirra::Error(lirra::os_error_text(errno));
    }
    return {};
  }

 private:
  int fd_ = -1;
};

// The finished part file takes the model's name (replacing whatever file is
// there), then the final progress event.
lirra::Result<void> install(const fs::path& part, const fs::path& model, const DownloadSettings& s) {
  // On disk before it takes the name, so a crash never leaves a model file
  // whose bytes were still in the page cache.
  LIRRA_TRY_VOID(sync_to_disk(part));
  std::error_code ec;
  fs::rename(part, model, ec);
  if (ec) return lirra::Error(ec.message());
  (void)sync_to_disk(model.parent_path(), true);
  remove_quietly(validator_path(part));
  if (s.emit) s.emit("model:progress", progress(s.expected_bytes, s.expected_bytes));
  return {};
}

// One GET of the model into the part file, from `offset` on when it is not
// 0 (then `stored` is the validator of the part file's bytes). The file
// comes whole or is the rest of the part file's version; `restart` is set
// when the server answered with the rest of another version.
struct Fetch {
  const DownloadSettings& s;
  const DownloadCancelFlag& cancel;
  const std::string& url;
  const fs::path& part;
  uint64_t offset = 0;
  std::optional<Validator> stored;
  bool restart = false;

  lirra::Result<void> run() {
    const uint64_t expected = s.expected_bytes;
    http::StreamOptions opts;
    if (offset > 0) {
      opts.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
      opts.headers.push_back("If-Range: " + stored->value);
    }
    opts.cancel = cancel.get();
    opts.low_speed_bytes = s.low_speed_bytes;
    opts.low_speed_seconds = s.low_speed_seconds;
    opts.user_agent = std::string("QuorvelLirra/") + kAppVersion;

    uint64_t received = 0;
    bool append = false;
    bool head_ok = false;
    bool discard_part = false;
    std::optional<Validator> fresh;  // of a whole file that starts the part file over
    std::optional<lirra::Error> failure;
    PartFile file;
    auto last = Clock::now();
    auto fail = [&](std::string text) {
      failure = lirra::Error("download failed: " + std::move(text));
      return false;
    };

    auto on_head = [&](const http::Head& h) -> bool {
      if (h.status >= 400 && h.status <= 599) {
        // A 416 says the part file reaches the end of the server's file, yet
        // it is shorter than the model: it cannot belong to it.
        if (h.status == 416 && offset > 0) discard_part = true;
        return fail("HTTP status " + http::status_text(h.status) + " for url (" + url + ")");
      }
      if (h.status == 206) {
        auto range = content_range(h);
        if (!range) return fail("the server answered 206 Partial Content without a valid Content-Range");
        if (range->first != offset) {
          return fail("the server sent the bytes from " + std::to_string(range->first) + ", asked for those from " +
                      std::to_string(offset));
        }
        if (range->total && *range->total != expected) {
          return fail("the server's file has " + std::to_string(*range->total) + " bytes, expected " +
                      std::to_string(expected));
        }
        // The rest is of the part file's version only when the answer says
        // so by repeating its validator; no validator, or another one, and
        // the download starts over from the first byte.
        if (offset > 0 && stated(h, *stored) != stored->value) {
          restart = true;
          return false;
        }
        append = offset > 0;
        received = offset;
        if (!append) fresh = validator_of(h);
      } else if (h.status == 200) {
        if (auto length = header_number(h, "content-length"); length && *length != expected) {
          return fail("the server's file has " + std::to_string(*length) + " bytes, expected " +
                      std::to_string(expected));
        }
        append = false;
        received = 0;
        fresh = validator_of(h);
      } else {
        return fail("unexpected answer " + http::status_text(h.status) + " for url (" + url + ")");
      }
      if (is_web_page(h)) return fail("the server sent a web page instead of the model");
      head_ok = true;
      last = Clock::now();
      return true;
    };
    auto open_part = [&]() -> lirra::Result<void> {
      if (append) return file.open(part, true);
      // Starting over: the old validator goes before the old bytes, and the
      // new one is written before the first new byte.
      remove_quietly(validator_path(part));
      LIRRA_TRY_VOID(file.open(part, false));
      if (fresh) LIRRA_TRY_VOID(write_validator(part, *fresh));
      return {};
    };
    auto on_data = [&](const char* p, size_t n) -> bool {
      if (cancel->load(std::memory_order_relaxed)) return false;
      if (n > expected - received) {
        // More than the model holds: whatever this is, it is not the model.
        discard_part = true;
        return fail("the server sent more than " + std::to_string(expected) + " bytes");
      }
      // Opened at the first byte, so that an answer without a body leaves an
      // earlier part file as it was.
      if (!file.is_open()) {
        if (auto r = open_part(); !r.ok()) {
          failure = std::move(r).error();
          return false;
        }
      }
      if (auto r = file.write_all(p, n); !r.ok()) {
        failure = std::move(r).error();
        return false;
      }
      received += n;
      auto now = Clock::now();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
      if (ms >= s.progress_interval) {
        if (s.emit) s.emit("model:progress", progress(received, expected));
        last = now;
      }
      return true;
    };

    auto end = http::get_stream(url, opts, on_head, on_data);
    (void)file.close();
    if (restart) return {};
    if (failure) {
      if (discard_part) discard(part);
      return *failure;
    }
    if (!end.ok()) {
      if (head_ok) return lirra::Error("download interrupted: " + end.error().message());
      return lirra::Error("download failed: " + end.error().message());
    }
    if (*end == http::StreamEnd::Cancelled) return lirra::Error("download cancelled");
    if (received < expected) {
      return lirra::Error("download interrupted: the connection closed after " + std::to_string(received) + " of " +
                          std::to_string(expected) + " bytes");
    }
    return {};
  }
};

// The download proper: success, or the error text for "model:error".
lirra::Result<void> download(const DownloadSettings& s, const DownloadCancelFlag& cancel) {
  LIRRA_TRY(fs::path model, stems_model_path(s.local_data_dir));
  std::error_code ec;
  if (fs::exists(fs::status(model, ec)) && !stems_model_marked_unusable(model)) {
    auto complete = is_complete_model(model, s);
    if (complete.ok() && *complete) return {};
  }
  fs::create_directories(model.parent_path(), ec);
  if (ec) return lirra::Error(ec.message());
  fs::path part = model;
  part.replace_extension("onnx.part");
  const uint64_t expected = s.expected_bytes;
  const std::string url = s.server_base + "/models/" + kStemsModelFile;

  // What the part file holds counts only with the validator of its version;
  // without one the download starts from the first byte.
  Fetch fetch{s, cancel, url, part, 0, read_validator(part), false};
  if (fs::is_regular_file(part, ec)) {
    if (auto sz = fs::file_size(part, ec); !ec) fetch.offset = sz;
  }
  if (fetch.offset > expected) {
    // Longer than the model: not a piece of it.
    discard(part);
    fetch.offset = 0;
  } else if (fetch.offset == expected && (fetch.stored || !s.expected_sha256.empty())) {
    // Everything is already there: nothing to ask the server.
    auto complete = is_complete_model(part, s);
    if (!complete.ok()) return std::move(complete).error();
    if (*complete) return install(part, model, s);
    discard(part);
    fetch.offset = 0;
  }
  if (!fetch.stored) fetch.offset = 0;

  LIRRA_TRY_VOID(fetch.run());
  if (fetch.restart) {
    // The 206 did not state the part file's validator once: its bytes may be
    // the rest of another version of the server's file (one that changed
    // since the part file was started, or one that never says which version
    // it is), and splicing them onto the old start would make a file that
    // is neither. So the part file goes and the whole file is fetched from
    // byte 0. That second request asks for no range, so no answer to it can
    // ask for another restart.
    discard(part);
    fetch.offset = 0;
    fetch.stored.reset();
    fetch.restart = false;
    LIRRA_TRY_VOID(fetch.run());
  }
  auto complete = is_complete_model(part, s);
  if (!complete.ok()) return std::move(complete).error();
  if (!*complete) {
    discard(part);
    return lirra::Error("download failed: the downloaded file does not match the model's SHA-256 checksum");
  }
  return install(part, model, s);
}

}  // namespace

std::string model_server_base() {
  if (auto v = lirra::env_utf8("QUORVEL_MODEL_BASE"); v && !v->empty()) return *v;
  return LIRRA_MODEL_BASE_DEFAULT;
}

ModelSource model_source() {
  ModelSource m;
  m.base = model_server_base();
  m.bytes = LIRRA_MODEL_BYTES_DEFAULT;
  if (auto v = lirra::env_utf8("QUORVEL_MODEL_BYTES"); v && !v->empty()) {
    if (auto n = decimal(*v)) m.bytes = *n;
  }
  m.sha256 = LIRRA_MODEL_SHA256_DEFAULT;
  if (auto v = lirra::env_utf8("QUORVEL_MODEL_SHA256"); v && !v->empty()) m.sha256 = *v;
  return m;
}

lirra::ordered_json stems_model_info(const std::optional<fs::path>& local_data_dir, uint64_t expected_bytes) {
  lirra::ordered_json j;
  j["installed"] = stems_model_installed(local_data_dir, expected_bytes);
  j["sizeMb"] = STEMS_MODEL_SIZE_MB;
  return j;
}

void run_model_download(const DownloadSettings& s, const DownloadCancelFlag& cancel,
                        const std::function<void()>& finish) {
  lirra::Result<void> result;
  try {
    result = download(s, cancel);
  } catch (const std::bad_alloc&) {
    result = lirra::Error("download failed: out of memory");
  } catch (const std::exception& e) {
    result = lirra::Error(std::string("download failed: ") + e.what());
  }
  if (finish) finish();
  if (!s.emit) return;
  if (result.ok()) {
    s.emit("model:done", lirra::ordered_json::object());
  } else {
    lirra::ordered_json j;
    j["message"] = result.error().message();
    s.emit("model:error", j);
  }
}

namespace {
// Runs `fn` once: when asked, or when the last copy of the task holding it
// goes without having asked (a task that never ran).
class Once {
 public:
  explicit Once(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Once() { run(); }
  void run() {
    if (!done_.exchange(true)) fn_();
  }

 private:
  std::function<void()> fn_;
  std::atomic<bool> done_{false};
};
}  // namespace

lirra::Result<void> DownloadSlot::start(const DownloadSettings& s, const std::function<void()>& track,
                                        const Spawn& spawn) {
  DownloadCancelFlag flag;
  {
    std::lock_guard lock(m_);
    if (flag_) return lirra::Error("a download is already in progress");
    flag = std::make_shared<std::atomic<bool>>(false);
    flag_ = flag;
  }
  if (track) track();
  auto free_slot = std::make_shared<Once>([this] {
    std::lock_guard lock(m_);
    flag_.reset();
  });
  try {
    spawn([s, flag, free_slot] { run_model_download(s, flag, [free_slot] { free_slot->run(); }); });
  } catch (const std::exception& e) {
    free_slot->run();
    return lirra::Error(std::string("could not start the download: ") + e.what());
  }
  return {};
}

void DownloadSlot::cancel() {
  std::lock_guard lock(m_);
  if (flag_) flag_->store(true, std::memory_order_relaxed);
}

bool DownloadSlot::running() const {
  std::lock_guard lock(m_);
  return flag_ != nullptr;
}

}  // namespace app::models
