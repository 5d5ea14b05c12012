/*
 * Opens a media file through libavformat with its own read and seek callbacks, and picks the audio
 * track to use. probe_media fills a MediaInput in a fixed order: the file, the FileSource pointing
 * at it, the I/O context pointing at the FileSource, then the demuxer reading through that
 * context. find_audio_track needs that demuxer, so it may run only after probe_media has returned
 * true; open_audio_track chains the two and turns an unrecognised file into an error. An end
 * offset set in FileSource makes both callbacks treat the file as stopping there.
 */
#include "av_plumbing.h"

#include <algorithm>
#include <cerrno>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "lirra/platform.h"

namespace audio {
namespace {

int read_file(void* opaque, uint8_t* buf, int size) {
  auto* src = static_cast<FileSource*>(opaque);
  size_t want = static_cast<size_t>(size);
  if (src->end) {
    const int64_t here = lirra::file_tell(src->file);
    if (here < 0) return AVERROR(errno);
    if (here >= *src->end) return AVERROR_EOF;
    // With an end of 1000 and the position at 900, a request for 4096 bytes shrinks to 100; the
    // next call finds position 1000 and reports the end.
    want = std::min(want, static_cast<size_t>(*src->end - here));
  }
  const size_t n = std::fread(buf, 1, want, src->file);
  if (n == 0) return std::ferror(src->file) ? AVERROR(EIO) : AVERROR_EOF;
  return static_cast<int>(n);
}

int64_t seek_file(void* opaque, int64_t offset, int whence) {
  auto* src = static_cast<FileSource*>(opaque);
  std::FILE* f = src->file;
  // A size query must not move the reader, so the position is restored after measuring.
  if (whence & AVSEEK_SIZE) {
    if (src->end) return *src->end;
    const int64_t here = lirra::file_tell(f);
    if (here < 0 || lirra::file_seek(f, 0, SEEK_END) != 0) return AVERROR(errno);
    const int64_t size = lirra::file_tell(f);
    if (lirra::file_seek(f, here, SEEK_SET) != 0) return AVERROR(errno);
    return size;
  }
  whence &= ~AVSEEK_FORCE;
  // SEEK_END counts from the set end, not the file's own: with an end of 1000, offset -128 becomes
  // 872 from the start.
  if (src->end && whence == SEEK_END) {
    offset += *src->end;
    whence = SEEK_SET;
  }
  if (lirra::file_seek(f, offset, whence) != 0) return AVERROR(errno);
  return lirra::file_tell(f);
}

}  // namespace

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0) return "error " + std::to_string(code);
  return text;
}

AVStream* first_audio_track(AVFormatContext& fmt) {
  AVStream* track = nullptr;
  for (unsigned i = 0; i < fmt.nb_streams; ++i) {
    AVStream* s = fmt.streams[i];
    if (!track && s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && s->codecpar->codec_id != AV_CODEC_ID_NONE) {
      track = s;
    } else {
      // Later audio tracks land here too, so the demuxer delivers packets of the chosen track
      // only.
      s->discard = AVDISCARD_ALL;
    }
  }
  return track;
}

AVIOContext* new_file_io(FileSource& source) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (!buffer) return nullptr;
  AVIOContext* io = avio_alloc_context(buffer, kIoBufferSize, 0, &source, read_file, nullptr, seek_file);
  // The context takes over the buffer only when its allocation succeeds.
  if (!io) av_free(buffer);
  return io;
}

lirra::Result<bool> probe_media(const std::filesystem::path& path, MediaInput& in, StreamEnd end) {
  auto opened = lirra::open_file_for_reading(path);
  if (!opened) return std::move(opened).error().context("opening " + lirra::path_display(path));
  in.file.reset(*opened);
  in.source.file = in.file.get();
  if (end) in.source.end = end(in.file.get());
  // The context keeps the address of in.source, so `in` must stay in place while it is used.
  in.io.reset(new_file_io(in.source));
  if (!in.io) return lirra::Error(av_error_text(AVERROR(ENOMEM))).context("unrecognized audio format");

  // An empty URL: the container is chosen from the content alone.
  AVFormatContext* fmt = avformat_alloc_context();
  if (!fmt) return lirra::Error(av_error_text(AVERROR(ENOMEM))).context("unrecognized audio format");
  fmt->pb = in.io.get();
  fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (int r = avformat_open_input(&fmt, "", nullptr, nullptr); r < 0) {  // fmt is freed
    // No container matched: an answer rather than an error, with in.fmt left unset.
    if (r == AVERROR_INVALIDDATA) return false;
    return lirra::Error(av_error_text(r)).context("unrecognized audio format");
  }
  in.fmt.reset(fmt);
  return true;
}

lirra::Result<AVStream*> find_audio_track(MediaInput& in) {
  if (int r = avformat_find_stream_info(in.fmt.get(), nullptr); r < 0) {
    return lirra::Error(av_error_text(r)).context("unrecognized audio format");
  }
  // The first audio track with a codec; cover art and video are skipped.
  AVStream* track = first_audio_track(*in.fmt);
  if (!track) return lirra::Error("no decodable audio track");
  return track;
}

lirra::Result<AVStream*> open_audio_track(const std::filesystem::path& path, MediaInput& in,
                                          StreamEnd end) {
  LIRRA_TRY(bool recognised, probe_media(path, in, end));
  if (!recognised) {
    return lirra::Error(av_error_text(AVERROR_INVALIDDATA)).context("unrecognized audio format");
  }
  return find_audio_track(in);
}

}  // namespace audio
