// FFmpeg plumbing shared by the decoder and the M4A copy.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace audio {

// FFmpeg's text for an error code.
std::string av_error_text(int code);

// The first audio track with a codec; every other track (cover art, video,
// further audio) is marked to be skipped. Null when there is none.
AVStream* first_audio_track(AVFormatContext& fmt);

// Owners of FFmpeg's and the C library's objects.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
struct IoFree {  // also frees the context's buffer
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct InputClose {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Bytes FFmpeg reads or writes through our own streams at a time.
constexpr int kIoBufferSize = 64 * 1024;

// The file a media stream reads, seen only up to `end` bytes when set.
struct FileSource {
  std::FILE* file = nullptr;
  std::optional<int64_t> end;
};

// A read-only stream over `source`, which must outlive it; null when out of
// memory. Reading through it never lets FFmpeg open a path of its own.
AVIOContext* new_file_io(FileSource& source);

}  // namespace audio
