// Copying an audio track's coded frames into an M4A or MP3 file that states
// its length, with FFmpeg.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "audio/remux.h"
#include "av_plumbing.h"
#include "lirra/files.h"
#include "lirra/platform.h"

namespace audio {
namespace fs = std::filesystem;
namespace {

struct OutputFree {
  void operator()(AVFormatContext* f) const { avformat_free_context(f); }
};

// The muxer's output, written into the copy's file as it comes. The MP4
// muxer goes back to fill in sizes once the frames are written, the MP3
// muxer its Xing header, so the stream keeps its own position.
struct FileOut {
  lirra::AtomicFile* file = nullptr;
  int64_t pos = 0;
  int64_t size = 0;
  std::optional<lirra::Error> error;  // the first failed write's, with the system's text
};

int write_out(void* opaque, uint8_t* buf, int size) {
  auto* out = static_cast<FileOut*>(opaque);
  if (auto w = out->file->write_at(static_cast<uint64_t>(out->pos), buf, static_cast<size_t>(size));
      !w.ok()) {
    if (!out->error) out->error = std::move(w).error();
    return AVERROR(EIO);
  }
  out->pos += size;
  out->size = std::max(out->size, out->pos);
  return size;
}

int64_t seek_out(void* opaque, int64_t offset, int whence) {
  auto* out = static_cast<FileOut*>(opaque);
  if (whence & AVSEEK_SIZE) return out->size;
  int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = out->pos; break;
    case SEEK_END: base = out->size; break;
    default: return AVERROR(EINVAL);
  }
  const int64_t to = base + offset;
  if (to < 0 || to > out->size) return AVERROR(EINVAL);
  out->pos = to;
  return to;
}

// The ADTS header fields an M4A file states once for all frames: profile,
// sample rate and channel configuration. Nothing for a packet that holds no
// ADTS header.
std::optional<uint32_t> adts_configuration(const AVPacket& packet) {
  if (packet.size < 7 || packet.data[0] != 0xFF || (packet.data[1] & 0xF6) != 0xF0) return std::nullopt;
  return static_cast<uint32_t>(packet.data[2] & 0xFD) << 8 | (packet.data[3] & 0xC0);
}

// Whether an ADTS frame is shorter than its header says: the file stops in
// the middle of it (a copy or a download that ended early). It cannot be
// decoded, and a copy holding it would state a frame too many.
bool cut_short(const AVPacket& packet) {
  if (packet.size < 7) return false;
  const int length = (packet.data[3] & 0x03) << 11 | packet.data[4] << 3 | packet.data[5] >> 5;
  return packet.size < length;
}

bool is_format(const AVFormatContext& fmt, const char* name) {
  return std::strcmp(fmt.iformat->name, name) == 0;
}

// The next packet of `track`; false at the end of the file.
lirra::Result<bool> next_packet(const fs::path& input, AVFormatContext& fmt, const AVStream& track,
                                AVPacket& packet) {
  for (;;) {
    const int r = av_read_frame(&fmt, &packet);
    if (r == AVERROR_EOF) return false;
    if (r < 0) return lirra::Error(av_error_text(r)).context("reading " + lirra::path_display(input));
    if (packet.stream_index == track.index) return true;
    av_packet_unref(&packet);
  }
}

// Writes the file the muxer `muxer` makes of the first audio track of
// `input` at `output`, whole or not at all; nothing of it is kept in memory.
lirra::Result<void> mux_copy(const fs::path& input, const lirra::Destination& output, const char* muxer) {
  MediaInput in;
  LIRRA_TRY(AVStream * source, open_audio_track(input, in));
  AVFormatContext* ifmt = in.fmt.get();
  const bool mp3 = std::strcmp(muxer, "mp3") == 0;
  if (mp3 && source->codecpar->codec_id != AV_CODEC_ID_MP3) return lirra::Error("not an MP3 stream");
  // An M4A file states one configuration for all the frames of raw AAC.
  const bool adts = !mp3 && is_format(*ifmt, "aac");

  AVFormatContext* raw_out = nullptr;
  if (int r = avformat_alloc_output_context2(&raw_out, nullptr, muxer,
                                              output.path().filename().string().c_str()); r < 0) {
    return lirra::Error(av_error_text(r));
  }
  std::unique_ptr<AVFormatContext, OutputFree> ofmt(raw_out);
  AVStream* copy = avformat_new_stream(ofmt.get(), nullptr);
  if (!copy) return lirra::Error(av_error_text(AVERROR(ENOMEM)));
  if (int r = avcodec_parameters_copy(copy->codecpar, source->codecpar); r < 0) {
    return lirra::Error(av_error_text(r));
  }
  copy->codecpar->codec_tag = 0;  // the input container's tag means nothing to the output's
  copy->time_base = source->time_base;

  LIRRA_TRY(lirra::AtomicFile file, lirra::AtomicFile::open(output));
  FileOut out;
  out.file = &file;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (!buffer) return lirra::Error(av_error_text(AVERROR(ENOMEM)));
  AVIOContext* io = avio_alloc_context(buffer, kIoBufferSize, 1, &out, nullptr, write_out, seek_out);
  if (!io) {
    av_free(buffer);
    return lirra::Error(av_error_text(AVERROR(ENOMEM)));
  }
  std::unique_ptr<AVIOContext, IoFree> out_io(io);
  ofmt->pb = out_io.get();
  ofmt->flags |= AVFMT_FLAG_CUSTOM_IO;

  // ADTS frames get their headers moved into the codec configuration by the
  // MP4 muxer's automatic bitstream filter (aac_adtstoasc). The MP3 muxer
  // leaves room for its Xing header here, on a stream that can seek back.
  // A failed write shows the system's text (a full disk), not FFmpeg's.
  auto failed = [&out](int r) { return out.error ? *out.error : lirra::Error(av_error_text(r)); };
  if (int r = avformat_write_header(ofmt.get(), nullptr); r < 0) return failed(r);

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet) return lirra::Error(av_error_text(AVERROR(ENOMEM)));
  int64_t next = 0;  // where the next frame starts, in the source's time base
  std::optional<uint32_t> configuration;
  for (uint64_t frame = 0;; ++frame) {
    LIRRA_TRY(bool more, next_packet(input, *ifmt, *source, *packet));
    if (!more) break;
    if (adts && adts_configuration(*packet) && cut_short(*packet)) {
      av_packet_unref(packet.get());
      continue;
    }
    if (adts) {
      const std::optional<uint32_t> here = adts_configuration(*packet);
      if (!configuration) configuration = here;
      if (here && here != configuration) {
        return lirra::Error("the stream changes its configuration at frame " + std::to_string(frame));
      }
    }
    // A raw stream's frames may come without times: they follow each other.
    if (packet->dts == AV_NOPTS_VALUE) packet->dts = packet->pts != AV_NOPTS_VALUE ? packet->pts : next;
    if (packet->pts == AV_NOPTS_VALUE) packet->pts = packet->dts;
    next = packet->dts + std::max<int64_t>(packet->duration, 0);
    packet->stream_index = copy->index;
    packet->pos = -1;
    av_packet_rescale_ts(packet.get(), source->time_base, copy->time_base);
    if (int r = av_interleaved_write_frame(ofmt.get(), packet.get()); r < 0) return failed(r);
  }
  if (int r = av_write_trailer(ofmt.get()); r < 0) return failed(r);
  avio_flush(out_io.get());
  if (out_io->error < 0) return failed(out_io->error);
  return file.commit();
}

lirra::Result<void> write_copy(const fs::path& input, const lirra::Destination& output, const char* muxer) {
  if (auto w = mux_copy(input, output, muxer); !w.ok()) {
    return std::move(w).error().context("writing " + lirra::path_display(output.path()));
  }
  return {};
}

// A player guesses an MP3's length from its bit rate when no header states
// it: a copy is needed when the frames last more than this longer or
// shorter than that guess.
constexpr double kMostGuessError = 1.0;  // seconds

lirra::Result<PlaybackCopy> mp3_copy_for(const fs::path& path, MediaInput& in) {
  AVFormatContext* fmt = in.fmt.get();
  LIRRA_TRY(AVStream * track, find_audio_track(in));
  if (track->codecpar->codec_id != AV_CODEC_ID_MP3) return PlaybackCopy::None;
  // A Xing, Info or VBRI header states the length.
  if (track->duration != AV_NOPTS_VALUE && fmt->duration_estimation_method == AVFMT_DURATION_FROM_STREAM) {
    return PlaybackCopy::None;
  }
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet) return lirra::Error(av_error_text(AVERROR(ENOMEM)));
  int64_t frames_last = 0;  // in the track's time base
  for (;;) {
    LIRRA_TRY(bool more, next_packet(path, *fmt, *track, *packet));
    if (!more) break;
    frames_last += std::max<int64_t>(packet->duration, 0);
    av_packet_unref(packet.get());
  }
  const double seconds = static_cast<double>(frames_last) * av_q2d(track->time_base);
  const double guess = fmt->duration > 0 ? static_cast<double>(fmt->duration) / AV_TIME_BASE : 0.0;
  return std::abs(seconds - guess) > kMostGuessError ? PlaybackCopy::Mp3 : PlaybackCopy::None;
}

lirra::Result<PlaybackCopy> aac_copy_for(const fs::path& path, MediaInput& in) {
  AVFormatContext* fmt = in.fmt.get();
  if (fmt->nb_streams == 0) return PlaybackCopy::None;
  const AVStream& track = *fmt->streams[0];
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet) return lirra::Error(av_error_text(AVERROR(ENOMEM)));
  std::optional<uint32_t> configuration;
  for (;;) {
    LIRRA_TRY(bool more, next_packet(path, *fmt, track, *packet));
    if (!more) break;
    const std::optional<uint32_t> here = adts_configuration(*packet);
    av_packet_unref(packet.get());
    if (!configuration) configuration = here;
    // Parts at other rates or with other channels: one configuration
    // stated for all would be wrong for some.
    if (here && here != configuration) return PlaybackCopy::None;
  }
  return PlaybackCopy::M4a;
}

}  // namespace

lirra::Result<PlaybackCopy> playback_copy_for(const fs::path& path) {
  MediaInput in;
  LIRRA_TRY(bool recognised, probe_media(path, in));
  if (!recognised) return PlaybackCopy::None;
  if (is_format(*in.fmt, "aac")) return aac_copy_for(path, in);
  if (is_format(*in.fmt, "mp3")) return mp3_copy_for(path, in);
  return PlaybackCopy::None;
}

lirra::Result<void> write_m4a_copy(const fs::path& input, const lirra::Destination& output) {
  return write_copy(input, output, "ipod");
}

lirra::Result<void> write_mp3_copy(const fs::path& input, const lirra::Destination& output) {
  return write_copy(input, output, "mp3");
}

}  // namespace audio
