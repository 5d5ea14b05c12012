// The audio decoder over bytes in memory, in both channel modes. Whatever it
// accepts must be something the converter takes (a sane sample rate, channels
// of equal length). The converter itself is left to its unit tests: its cost
// per input is a fixed two chunks of arithmetic that tells the fuzzer nothing.
//
// The bytes live in an anonymous memory file, so the decoder reads them
// through its ordinary path (the open, the regular-file check, the seeking
// reader) without touching the disk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "audio/decode.h"
#include "audio/geometry.h"
#include "audio/resample.h"

namespace {

int memory_file() {
  static const int fd = [] {
    const int f = memfd_create("fuzz-audio", MFD_CLOEXEC);
    if (f < 0) std::abort();
    return f;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memory_file();
  if (ftruncate(fd, 0) != 0) std::abort();
  for (size_t at = 0; at < size;) {
    const ssize_t n = pwrite(fd, data + at, size - at, static_cast<off_t>(at));
    if (n <= 0) std::abort();
    at += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  auto mono = audio::decode_audio_mono(path);
  if (mono.ok()) {
    if (mono->samples.empty() || !audio::check_sample_rate(mono->rate).ok()) std::abort();
    (void)audio::resampled_length(mono->samples.size(), mono->rate, audio::kModelRate);
  }
  auto stereo = audio::decode_audio(path, audio::ChannelMode::FirstTwo);
  if (stereo.ok() && stereo->first.size() != stereo->second.size()) std::abort();
  return 0;
}
