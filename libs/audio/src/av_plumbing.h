// FFmpeg plumbing shared by the decoder and the playback copies: opening a
// file by its content, picking its audio track, owners of FFmpeg's objects.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "lirra/error.h"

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

// A media file opened by its content alone: the file name plays no part, so
// a path is never taken for a protocol, a device or a list of files.
// Released in reverse order: format reader, stream, file.
struct MediaInput {
  FilePtr file;
  FileSource source;
  std::unique_ptr<AVIOContext, IoFree> io;
  std::unique_ptr<AVFormatContext, InputClose> fmt;
};

// Where the stream over an opened file ends (FileSource::end), read from the
// file itself; nothing for the whole file. It leaves the file at its start.
using StreamEnd = std::optional<int64_t> (*)(std::FILE* file);

// Opens the regular file at `path` (never a FIFO or a device, which could
// block) and probes its container by content, over a stream cut at `end`'s
// answer when given. False when no container matches. Errors: "opening
// {path}" over the system's text; "unrecognized audio format" over FFmpeg's
// text when the probe fails otherwise.
lirra::Result<bool> probe_media(const std::filesystem::path& path, MediaInput& in,
                                StreamEnd end = nullptr);

// The streams' parameters of a probed input, and its first audio track with
// a codec (first_audio_track). Errors: "unrecognized audio format" over
// FFmpeg's text when they cannot be read; "no decodable audio track".
lirra::Result<AVStream*> find_audio_track(MediaInput& in);

// probe_media and find_audio_track in one, with their errors; no container
// is "unrecognized audio format" over FFmpeg's text for invalid data.
lirra::Result<AVStream*> open_audio_track(const std::filesystem::path& path, MediaInput& in,
                                          StreamEnd end = nullptr);

}  // namespace audio
