// Copying an audio track's coded frames into an M4A file with FFmpeg.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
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

// An input file opened by its content alone (the name plays no part, so a
// path is never taken for a protocol).
struct Input {
  FilePtr file;
  FileSource source;
  std::unique_ptr<AVIOContext, IoFree> io;
  std::unique_ptr<AVFormatContext, InputClose> fmt;
};

// Opens `path` and probes its container; false (and no container) when no
// container matches the content.
lirra::Result<bool> open_input(const fs::path& path, Input& in) {
  auto opened = lirra::open_file_for_reading(path);
  if (!opened) return std::move(opened).error().context("opening " + lirra::path_display(path));
  in.file.reset(*opened);
  in.source.file = in.file.get();
  in.io.reset(new_file_io(in.source));
  if (!in.io) return lirra::Error(av_error_text(AVERROR(ENOMEM)));

  AVFormatContext* fmt = avformat_alloc_context();
  if (!fmt) return lirra::Error(av_error_text(AVERROR(ENOMEM)));
  fmt->pb = in.io.get();
  fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (int r = avformat_open_input(&fmt, "", nullptr, nullptr); r < 0) {  // fmt is freed
    if (r == AVERROR_INVALIDDATA) return false;
    return lirra::Error(av_error_text(r));
  }
  in.fmt.reset(fmt);
  return true;
}

// The muxer's output, kept in memory: the MP4 muxer goes back to fill in
// sizes once the frames are written, and the file is only named when whole.
struct MemoryOut {
  std::string bytes;
  size_t pos = 0;
};

int write_memory(void* opaque, uint8_t* buf, int size) {
  auto* out = static_cast<MemoryOut*>(opaque);
  const auto n = static_cast<size_t>(size);
  try {
    if (out->pos + n > out->bytes.size()) out->bytes.resize(out->pos + n);
  } catch (const std::bad_alloc&) {
    return AVERROR(ENOMEM);
  }
  std::memcpy(out->bytes.data() + out->pos, buf, n);
  out->pos += n;
  return size;
}

int64_t seek_memory(void* opaque, int64_t offset, int whence) {
  auto* out = static_cast<MemoryOut*>(opaque);
  const auto size = static_cast<int64_t>(out->bytes.size());
  if (whence & AVSEEK_SIZE) return size;
  int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<int64_t>(out->pos); break;
    case SEEK_END: base = size; break;
    default: return AVERROR(EINVAL);
  }
  const int64_t to = base + offset;
  if (to < 0 || to > size) return AVERROR(EINVAL);
  out->pos = static_cast<size_t>(to);
  return to;
}

// The whole M4A file for the first audio track of `input`; `output` only
// names it in the muxer's log.
lirra::Result<std::string> mux_m4a(const fs::path& input, const fs::path& output) {
  Input in;
  LIRRA_TRY(bool recognised, open_input(input, in));
  if (!recognised) return lirra::Error(av_error_text(AVERROR_INVALIDDATA)).context("unrecognized audio format");
  AVFormatContext* ifmt = in.fmt.get();
  if (int r = avformat_find_stream_info(ifmt, nullptr); r < 0) {
    return lirra::Error(av_error_text(r)).context("unrecognized audio format");
  }
  AVStream* source = first_audio_track(*ifmt);
  if (!source) return lirra::Error("no audio track");

  AVFormatContext* raw_out = nullptr;
  if (int r = avformat_alloc_output_context2(&raw_out, nullptr, "ipod",
                                              output.filename().string().c_str()); r < 0) {
    return lirra::Error(av_error_text(r));
  }
  std::unique_ptr<AVFormatContext, OutputFree> ofmt(raw_out);
  AVStream* copy = avformat_new_stream(ofmt.get(), nullptr);
  if (!copy) return lirra::Error(av_error_text(AVERROR(ENOMEM)));
  if (int r = avcodec_parameters_copy(copy->codecpar, source->codecpar); r < 0) {
    return lirra::Error(av_error_text(r));
  }
  copy->codecpar->codec_tag = 0;  // the input container's tag means nothing to MP4
  copy->time_base = source->time_base;

  MemoryOut memory;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (!buffer) return lirra::Error(av_error_text(AVERROR(ENOMEM)));
  AVIOContext* io =
      avio_alloc_context(buffer, kIoBufferSize, 1, &memory, nullptr, write_memory, seek_memory);
  if (!io) {
    av_free(buffer);
    return lirra::Error(av_error_text(AVERROR(ENOMEM)));
  }
  std::unique_ptr<AVIOContext, IoFree> out_io(io);
  ofmt->pb = out_io.get();
  ofmt->flags |= AVFMT_FLAG_CUSTOM_IO;

  // ADTS frames get their headers moved into the codec configuration by the
  // muxer's automatic bitstream filter (aac_adtstoasc).
  if (int r = avformat_write_header(ofmt.get(), nullptr); r < 0) return lirra::Error(av_error_text(r));

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet) return lirra::Error(av_error_text(AVERROR(ENOMEM)));
  int64_t next = 0;  // where the next frame starts, in the source's time base
  for (;;) {
    int r = av_read_frame(ifmt, packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) return lirra::Error(av_error_text(r)).context("reading " + lirra::path_display(input));
    if (packet->stream_index != source->index) {
      av_packet_unref(packet.get());
      continue;
    }
    // A raw stream's frames may come without times: they follow each other.
    if (packet->dts == AV_NOPTS_VALUE) packet->dts = packet->pts != AV_NOPTS_VALUE ? packet->pts : next;
    if (packet->pts == AV_NOPTS_VALUE) packet->pts = packet->dts;
    next = packet->dts + std::max<int64_t>(packet->duration, 0);
    packet->stream_index = copy->index;
    packet->pos = -1;
    av_packet_rescale_ts(packet.get(), source->time_base, copy->time_base);
    if (r = av_interleaved_write_frame(ofmt.get(), packet.get()); r < 0) {
      return lirra::Error(av_error_text(r));
    }
  }
  if (int r = av_write_trailer(ofmt.get()); r < 0) return lirra::Error(av_error_text(r));
  avio_flush(out_io.get());
  if (out_io->error < 0) return lirra::Error(av_error_text(out_io->error));
  return std::move(memory.bytes);
}

}  // namespace

lirra::Result<bool> is_raw_aac(const fs::path& path) {
  Input in;
  LIRRA_TRY(bool recognised, open_input(path, in));
  return recognised && std::strcmp(in.fmt->iformat->name, "aac") == 0;
}

lirra::Result<void> write_m4a_copy(const fs::path& input, const lirra::Destination& output) {
  const std::string shown = "writing " + lirra::path_display(output.path());
  auto muxed = mux_m4a(input, output.path());
  if (!muxed.ok()) return std::move(muxed).error().context(shown);
  if (auto w = lirra::write_file_atomic(output, *muxed); !w.ok()) {
    return std::move(w).error().context(shown);
  }
  return {};
}

}  // namespace audio
