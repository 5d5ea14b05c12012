// 16-bit PCM stereo WAV writer.

#include "audio/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "audio/geometry.h"
#include "lirra/json.h"
#include "lirra/platform.h"

namespace audio {

using lirra::Error;
using lirra::Result;

namespace {

constexpr size_t BUFFER_BYTES = 8192;

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

void put_u16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xff);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put_u32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
}

std::array<unsigned char, 44> header(uint32_t data_bytes) {
  std::array<unsigned char, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, 36 + data_bytes);
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);             // PCM
  put_u16(h.data() + 22, 2);             // channels
  put_u32(h.data() + 24, kStereoRate);   // frames per second
  put_u32(h.data() + 28, kStereoRate * 4);
  put_u16(h.data() + 32, 4);             // bytes per frame
  put_u16(h.data() + 34, 16);            // bits per sample
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_bytes);
  return h;
}

// Writes all of `size` bytes; errno on failure.
int write_all(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t done = ::write(fd, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += done;
    size -= static_cast<size_t>(done);
  }
  return 0;
}

// An unused name beside `path` for the data before it is complete.
std::filesystem::path temp_name(const std::filesystem::path& path) {
  static std::atomic<uint64_t> counter{0};
  std::string name = "." + path.filename().native() + "." + std::to_string(::getpid()) + "." +
                     std::to_string(counter.fetch_add(1)) + ".part";
  return path.parent_path() / name;
}

}  // namespace

int16_t wav_sample(float x) {
  if (std::isnan(x)) return 0;
  const float y = std::min(1.0f, std::max(-1.0f, x));
  const float v = y * 32767.0f;
  return static_cast<int16_t>(std::round(v));
}

Result<void> write_wav_stereo16(const std::filesystem::path& path, const Stereo& audio) {
  return write_wav_stereo16(path, audio.left, audio.right);
}

Result<void> write_wav_stereo16(const std::filesystem::path& path, std::span<const float> left,
                                std::span<const float> right) {
  const std::string shown = lirra::path_display(path);
  if (left.size() != right.size()) {
    return Error("writing " + shown + ": stereo channels differ in length (" +
                 std::to_string(left.size()) + " and " + std::to_string(right.size()) + ")");
  }
  if (left.size() > WAV_MAX_FRAMES) {
    return Error("writing " + shown + ": " + std::to_string(left.size()) +
                 " frames are more than a WAV file holds (" + std::to_string(WAV_MAX_FRAMES) + ")");
  }
  const uint32_t data_bytes = static_cast<uint32_t>(left.size() * 4);

  // The data goes to a temporary file that replaces `path` once complete.
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = temp_name(path);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Error(system_text(errno)).context("creating " + shown);

  auto fail = [&](int err, bool creating) -> Error {
    ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    Error e(system_text(err));
    return creating ? std::move(e).context("creating " + shown) : e;
  };

  const auto head = header(data_bytes);
  if (int err = write_all(fd, head.data(), head.size())) return fail(err, true);

  unsigned char buffer[BUFFER_BYTES];
  size_t used = 0;
  for (size_t i = 0; i < left.size(); ++i) {
    if (used + 4 > BUFFER_BYTES) {
      if (int err = write_all(fd, buffer, used)) return fail(err, false);
      used = 0;
    }
    put_u16(buffer + used, static_cast<uint16_t>(wav_sample(left[i])));
    put_u16(buffer + used + 2, static_cast<uint16_t>(wav_sample(right[i])));
    used += 4;
  }
  if (int err = write_all(fd, buffer, used)) return fail(err, false);
  if (::fsync(fd) != 0) return fail(errno, false);
  if (::close(fd) != 0) {
    fd = -1;
    const int err = errno;
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return Error(system_text(err));
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return Error(ec.message()).context("creating " + shown);
  }
  return {};
}

}  // namespace audio
