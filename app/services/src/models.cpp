#include "app/services/models.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/services/http.h"
#include "app/services/startup.h"
#include "lirra/platform.h"

#ifndef LIRRA_MODEL_BASE_DEFAULT
#define LIRRA_MODEL_BASE_DEFAULT "https://models.quorvel.invalid"
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace app::models {
namespace {

lirra::ordered_json progress(uint64_t received, uint64_t total) {
  lirra::ordered_json j;
  j["received"] = received;
  j["total"] = total;
  return j;
}

// "bytes a-b/N" or "bytes */N" → N.
std::optional<uint64_t> range_total(const std::string& v) {
  auto slash = v.rfind('/');
  if (slash == std::string::npos || slash + 1 >= v.size()) return std::nullopt;
  uint64_t n = 0;
  for (size_t i = slash + 1; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(v[i] - '0');
  }
  return n;
}

std::optional<uint64_t> header_number(const http::Head& h, const char* name) {
  auto it = h.headers.find(name);
  if (it == h.headers.end() || it->second.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : it->second) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

class PartFile {
 public:
  ~PartFile() { (void)close(); }
  lirra::Result<void> open(const fs::path& p, bool append) {
    fd_ = ::open(p.c_str(), append ? (O_WRONLY | O_APPEND) : (O_WRONLY | O_CREAT | O_TRUNC), 0644);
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

// The download proper: success, or the error text for "model:error".
lirra::Result<void> download(const DownloadSettings& s, const DownloadCancelFlag& cancel) {
  LIRRA_TRY(fs::path model, stems_model_path(s.local_data_dir));
  std::error_code ec;
  if (fs::exists(fs::status(model, ec))) return {};
  fs::create_directories(model.parent_path(), ec);
  if (ec) return lirra::Error(ec.message());
  fs::path part = model;
  part.replace_extension("onnx.part");
  uint64_t offset = 0;
  if (auto sz = fs::file_size(part, ec); !ec) offset = sz;

  const std::string url = s.server_base + "/models/" + kStemsModelFile;
  http::StreamOptions opts;
  if (offset > 0) opts.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
  opts.cancel = cancel.get();
  opts.low_speed_bytes = s.low_speed_bytes;
  opts.low_speed_seconds = s.low_speed_seconds;

  const uint64_t total = STEMS_MODEL_BYTES;
  uint64_t received = 0;
  std::optional<uint64_t> expected;  // the whole file's length, when the server says
  bool head_ok = false;
  bool already_complete = false;
  std::optional<lirra::Error> failure;
  PartFile file;
  auto last = Clock::now();

  auto on_head = [&](const http::Head& h) -> bool {
    if (h.status == 416 && offset > 0) {
      // The part file may already hold everything: the server says how long
      // the file is.
      auto it = h.headers.find("content-range");
      if (it != h.headers.end() && range_total(it->second) == offset) {
        already_complete = true;
        return false;
      }
    }
    if (h.status >= 400 && h.status <= 599) {
      failure = lirra::Error("download failed: HTTP status " + http::status_text(h.status) +
                             " for url (" + url + ")");
      return false;
    }
    bool append = offset > 0 && h.status == 206;
    if (append) {
      received = offset;
      if (auto it = h.headers.find("content-range"); it != h.headers.end()) expected = range_total(it->second);
    } else {
      received = 0;
      if (h.status == 200) expected = header_number(h, "content-length");
    }
    if (auto r = file.open(part, append); !r.ok()) {
      failure = std::move(r).error();
      return false;
    }
    head_ok = true;
    last = Clock::now();
    return true;
  };
  auto on_data = [&](const char* p, size_t n) -> bool {
    if (cancel->load(std::memory_order_relaxed)) return false;
    if (auto r = file.write_all(p, n); !r.ok()) {
      failure = std::move(r).error();
      return false;
    }
    received += n;
    auto now = Clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
    if (ms >= s.progress_interval) {
      if (s.emit) s.emit("model:progress", progress(received, total));
      last = now;
    }
    return true;
  };

  auto end = http::get_stream(url, opts, on_head, on_data);
  if (failure) return *failure;
  if (!end.ok()) {
    if (head_ok) return lirra::Error("download interrupted: " + end.error().message());
    return lirra::Error("download failed: " + end.error().message());
  }
  if (*end == http::StreamEnd::Cancelled) {
    return lirra::Error("download cancelled");
  }
  if (!already_complete) {
    if (auto r = file.close(); !r.ok()) return std::move(r).error();
    if (expected && received != *expected) {
      return lirra::Error("download interrupted: the connection closed after " + std::to_string(received) +
                          " of " + std::to_string(*expected) + " bytes");
    }
  }
  fs::rename(part, model, ec);
  if (ec) return lirra::Error(ec.message());
  if (s.emit) s.emit("model:progress", progress(total, total));
  return {};
}

}  // namespace

std::string model_server_base() {
  if (auto v = lirra::env_utf8("QUORVEL_MODEL_BASE"); v && !v->empty()) return *v;
  return LIRRA_MODEL_BASE_DEFAULT;
}

lirra::ordered_json stems_model_info(const std::optional<fs::path>& local_data_dir) {
  lirra::ordered_json j;
  j["installed"] = stems_model_installed(local_data_dir);
  j["sizeMb"] = STEMS_MODEL_SIZE_MB;
  return j;
}

void run_model_download(const DownloadSettings& s, const DownloadCancelFlag& cancel,
                        const std::function<void()>& finish) {
  auto result = download(s, cancel);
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
  spawn([this, s, flag] {
    run_model_download(s, flag, [this] {
      std::lock_guard lock(m_);
      flag_.reset();
    });
  });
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
