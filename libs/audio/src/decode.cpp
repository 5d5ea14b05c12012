// Whole-file audio decoding with FFmpeg, and the conversion of decoded
// buffers to float samples.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

#include "audio/decode.h"
#include "audio/resample.h"
#include "av_plumbing.h"
#include "lirra/json.h"
#include "lirra/platform.h"

namespace audio {
namespace {

// ---------------------------------------------------------------------------
// Sample conversion

template <class T>
inline T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct FromU8 {
  using Raw = uint8_t;
  static float get(uint8_t x) { return static_cast<float>(static_cast<int>(x) - 128) * 0.0078125f; }
};
struct FromS16 {
  using Raw = int16_t;
  static float get(int16_t x) { return static_cast<float>(x) / 32767.0f; }
};
struct FromS24 {
  using Raw = int32_t;
  static float get(int32_t x) { return static_cast<float>(x >> 8) / 8388607.0f; }
};
struct FromS32 {
  using Raw = int32_t;
  static float get(int32_t x) { return static_cast<float>(x) * 4.656612873077393e-10f; }
};
struct FromF32 {
  using Raw = float;
  static float get(float x) { return x; }
};
struct FromF64 {
  using Raw = double;
  static float get(double x) { return static_cast<float>(x); }
};

// Where channel c's samples start and how far apart they are, in samples.
struct ChannelView {
  const uint8_t* base;
  size_t stride;
};

template <class Conv>
ChannelView channel_view(const SampleBuffer& buf, size_t c) {
  using Raw = typename Conv::Raw;
  if (buf.interleaved) return {buf.planes[0] + c * sizeof(Raw), buf.channels};
  return {buf.planes[c], 1};
}

template <class Conv>
void copy_channel(const SampleBuffer& buf, size_t c, float* dst) {
  using Raw = typename Conv::Raw;
  const ChannelView v = channel_view<Conv>(buf, c);
  for (size_t i = 0; i < buf.frames; ++i) {
    dst[i] = Conv::get(load<Raw>(v.base + i * v.stride * sizeof(Raw)));
  }
}

template <class Conv>
void add_channel(const SampleBuffer& buf, size_t c, float* acc) {
  using Raw = typename Conv::Raw;
  const ChannelView v = channel_view<Conv>(buf, c);
  for (size_t i = 0; i < buf.frames; ++i) {
    acc[i] += Conv::get(load<Raw>(v.base + i * v.stride * sizeof(Raw)));
  }
}

template <class Conv>
void append_with(const SampleBuffer& buf, ChannelMode mode, DecodedAudio& out) {
  const size_t at = out.first.size();
  if (mode == ChannelMode::MonoMix) {
    // Per frame: s = 0, s += each channel in order, s / C. Done channel by
    // channel over the whole buffer, which performs the same operations.
    out.first.resize(at + buf.frames, 0.0f);
    float* acc = out.first.data() + at;
    for (size_t c = 0; c < buf.channels; ++c) add_channel<Conv>(buf, c, acc);
    const float count = static_cast<float>(buf.channels);
    for (size_t i = 0; i < buf.frames; ++i) acc[i] /= count;
  } else {
    out.first.resize(at + buf.frames);
    out.second.resize(at + buf.frames);
    copy_channel<Conv>(buf, 0, out.first.data() + at);
    copy_channel<Conv>(buf, buf.channels > 1 ? 1 : 0, out.second.data() + at);
  }
}

// ---------------------------------------------------------------------------
// FFmpeg plumbing

// The one mapping from FFmpeg's sample formats to ours. FFmpeg hands 24-bit
// sources over as left-justified 32-bit words and says so in
// bits_per_raw_sample.
std::optional<SampleFormat> sample_format_of(AVSampleFormat fmt, int bits_per_raw_sample) {
  switch (fmt) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
      return SampleFormat::U8;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
      return SampleFormat::S16;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
      return bits_per_raw_sample == 24 ? SampleFormat::S24 : SampleFormat::S32;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
      return SampleFormat::F32;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
      return SampleFormat::F64;
    default:
      return std::nullopt;  // 64-bit integers and anything newer
  }
}

struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// Where the first chain of a chained Ogg file ends: the offset of the first
// beginning-of-stream page that follows a page of data. Streams of one chain
// all begin before any data, so a later beginning is a new song appended to
// the file, possibly at another rate or with another codec; only the first
// one is decoded. Nothing for other files, or when the pages cannot be
// followed (damage is left to the demuxer). The file is rewound.
std::optional<int64_t> ogg_first_chain_end(std::FILE* f) {
  constexpr uint8_t kBeginsStream = 0x02;
  std::optional<int64_t> end;
  int64_t pos = 0;
  bool data_seen = false;
  for (;;) {
    uint8_t head[27];
    if (lirra::file_seek(f, pos, SEEK_SET) != 0 || std::fread(head, 1, sizeof head, f) != sizeof head ||
        std::memcmp(head, "OggS", 4) != 0) {
      break;
    }
    if (head[5] & kBeginsStream) {
      if (data_seen) {
        end = pos;
        break;
      }
    } else {
      data_seen = true;
    }
    uint8_t lacing[255];
    const size_t segments = head[26];
    if (std::fread(lacing, 1, segments, f) != segments) break;
    int64_t body = 0;
    for (size_t i = 0; i < segments; ++i) body += lacing[i];
    pos += static_cast<int64_t>(sizeof head + segments) + body;
  }
  std::clearerr(f);
  std::rewind(f);
  return end;
}

// Frames per byte of file that a reservation allows: any PCM, lossless or
// 44.1 kHz stereo coded at 88 kbit/s or more holds fewer.
constexpr uint64_t kMostFramesPerByte = 4;

// The most frames past a stated length that can be a lossy codec's padding
// of its last frame which FFmpeg leaves unmarked: Vorbis' long blocks are
// 8192 frames (AAC's frames 1024).
constexpr uint64_t kMostEndPadding = 8192;

// Lossless codecs code exactly the source's frames: nothing past a stated
// length can be padding.
bool may_pad_end(AVCodecID codec) {
  const AVCodecDescriptor* d = avcodec_descriptor_get(codec);
  return !d || !(d->props & AV_CODEC_PROP_LOSSLESS);
}

// The number of frames the container says the track holds, encoder delay and
// padding excluded, or nothing when it does not say (a length the demuxer
// guessed from the bit rate or from the last timestamps is no statement).
std::optional<uint64_t> stated_frames(const AVFormatContext& fmt, const AVStream& stream,
                                      uint32_t rate) {
  if (stream.duration == AV_NOPTS_VALUE || stream.duration <= 0 ||
      fmt.duration_estimation_method != AVFMT_DURATION_FROM_STREAM) {
    return std::nullopt;
  }
  const int64_t frames =
      av_rescale_q(stream.duration, stream.time_base, AVRational{1, static_cast<int>(rate)});
  if (frames <= 0) return std::nullopt;
  return static_cast<uint64_t>(frames);
}

// FFmpeg's Vorbis decoder returns nothing for a stream's first packet while
// the Ogg reader counts that packet's frames when it marks the padding at the
// end, so the decoder's own end trimming also removes real frames. For Vorbis
// the end is cut at the length the granule positions state instead.
void keep_end_padding(AVPacket& packet) {
  size_t size = 0;
  uint8_t* skip = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
  if (skip && size >= 8) std::memset(skip + 4, 0, 4);  // bytes 4-7: frames to drop at the end
}

class Decoder {
 public:
  // `growth`, when not null, must outlive the decoder.
  Decoder(const std::filesystem::path& path, ChannelMode mode, const GrowthCheck* growth = nullptr)
      : path_(path), mode_(mode), growth_(growth && *growth ? growth : nullptr) {}

  lirra::Result<DecodedAudio> run() {
    LIRRA_TRY_VOID(decode());
    if (out_.first.empty()) return lirra::Error("no audio decoded from " + lirra::path_display(path_));
    out_.rate = rate_;
    if (mode_ == ChannelMode::MonoMix) out_.second.clear();
    return std::move(out_);
  }

  // The track's rate and length as the container states them (or as the
  // demuxer estimates them from the bit rate), without decoding.
  lirra::Result<AudioLength> probe() {
    LIRRA_TRY(AVStream * stream, open());
    AudioLength len;
    len.rate = rate_;
    std::optional<uint64_t> frames = stated_frames(*in_.fmt, *stream, rate_);
    if (!frames && in_.fmt->duration > 0) {
      frames = static_cast<uint64_t>(
          av_rescale_q(in_.fmt->duration, AVRational{1, AV_TIME_BASE}, AVRational{1, static_cast<int>(rate_)}));
    }
    if (!frames) return lirra::Error("unknown length");
    // PCM never holds more than its file's size allows, whatever its header
    // claims. (Coded audio has no such bound: a quiet passage may take a few
    // bytes a second.)
    const int64_t bytes = avio_size(in_.io.get());
    const int bits = av_get_bits_per_sample(stream->codecpar->codec_id);
    const int channels = stream->codecpar->ch_layout.nb_channels;
    if (bytes > 0 && bits > 0 && channels > 0) {
      frames = std::min(*frames, static_cast<uint64_t>(bytes) * 8 / static_cast<uint64_t>(bits * channels));
    }
    len.frames = *frames;
    return len;
  }

  // Hands the mono mix to `sink` frame by frame; false when it stopped.
  lirra::Result<bool> stream(const MonoSink& sink) {
    sink_ = &sink;
    LIRRA_TRY_VOID(decode());
    if (stopped_) return false;
    if (delivered_ == 0) return lirra::Error("no audio decoded from " + lirra::path_display(path_));
    return true;
  }

 private:
  // Opens the file and its container and picks the track; sets rate_.
  lirra::Result<AVStream*> open() {
    LIRRA_TRY(AVStream * stream, open_audio_track(path_, in_, ogg_first_chain_end));
    // A recorded rate of 0 would make any later conversion meaningless.
    if (stream->codecpar->sample_rate <= 0) return lirra::Error("unknown sample rate");
    const auto rate = static_cast<uint32_t>(stream->codecpar->sample_rate);
    LIRRA_TRY_VOID(check_sample_rate(rate));
    rate_ = rate;
    return stream;
  }

  lirra::Result<void> decode() {
    LIRRA_TRY(AVStream * stream, open());
    AVFormatContext* fmt = in_.fmt.get();

    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) {
      return lirra::Error(std::string("no decoder for codec ") +
                          avcodec_get_name(stream->codecpar->codec_id))
          .context("unsupported codec");
    }
    dec_.reset(avcodec_alloc_context3(codec));
    if (!dec_) return lirra::Error(av_error_text(AVERROR(ENOMEM))).context("unsupported codec");
    if (int r = avcodec_parameters_to_context(dec_.get(), stream->codecpar); r < 0) {
      return lirra::Error(av_error_text(r)).context("unsupported codec");
    }
    dec_->pkt_timebase = stream->time_base;
    if (int r = avcodec_open2(dec_.get(), codec, nullptr); r < 0) {
      return lirra::Error(av_error_text(r)).context("unsupported codec");
    }
    // Gapless: the decoder drops the encoder delay and the padding the
    // container marks; a lossy codec's padding that it does not mark (AAC's
    // in MP4) lies past the stated length and is dropped at the end.
    stated_ = stated_frames(*fmt, *stream, rate_);
    end_padding_ = may_pad_end(stream->codecpar->codec_id) ? kMostEndPadding : 0;
    if (stated_ && !sink_) reserve_for(*stated_ + end_padding_);
    const bool vorbis = stream->codecpar->codec_id == AV_CODEC_ID_VORBIS;

    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!packet || !frame_) return lirra::Error(av_error_text(AVERROR(ENOMEM))).context("decoding audio");

    for (;;) {
      int r = av_read_frame(fmt, packet.get());
      if (r == AVERROR_EOF) break;
      if (r < 0) return lirra::Error(av_error_text(r)).context("reading audio packet");
      if (packet->stream_index != stream->index) {
        av_packet_unref(packet.get());
        continue;
      }
      if (vorbis && stated_) keep_end_padding(*packet);
      r = avcodec_send_packet(dec_.get(), packet.get());
      av_packet_unref(packet.get());
      if (r == AVERROR_INVALIDDATA) continue;  // a damaged packet: skip it
      if (r < 0) return lirra::Error(av_error_text(r)).context("decoding audio");
      LIRRA_TRY_VOID(receive_frames());
      if (stopped_) return lirra::Ok();
    }
    // Drain what the decoder still holds.
    if (int r = avcodec_send_packet(dec_.get(), nullptr); r < 0 && r != AVERROR_EOF) {
      return lirra::Error(av_error_text(r)).context("decoding audio");
    }
    LIRRA_TRY_VOID(receive_frames());
    if (!stopped_) LIRRA_TRY_VOID(end_run());
    if (stopped_) return lirra::Ok();
    // The track ended within the padding past its stated length: padding.
    if (stated_ && decoded_ > *stated_) {
      const size_t kept = out_.first.size() - static_cast<size_t>(decoded_ - *stated_);
      out_.first.resize(kept);
      if (mode_ == ChannelMode::FirstTwo) out_.second.resize(kept);
    }
    return lirra::Ok();
  }

  lirra::Result<void> receive_frames() {
    while (!stopped_) {
      const int r = avcodec_receive_frame(dec_.get(), frame_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return lirra::Ok();
      if (r == AVERROR_INVALIDDATA) continue;  // the damaged packet was dropped
      if (r < 0) return lirra::Error(av_error_text(r)).context("decoding audio");
      auto appended = append_frame(*frame_);
      av_frame_unref(frame_.get());
      LIRRA_TRY_VOID(std::move(appended));
    }
    return lirra::Ok();
  }

  // Room for the frames the container states (and a lossy codec's padding
  // past them), so the buffers do not grow by copying; but no more than a
  // file of this size plausibly holds, so a header that lies cannot reserve
  // memory for audio that is not there (past the reservation the buffers
  // simply grow).
  void reserve_for(uint64_t stated) {
    const int64_t bytes = avio_size(in_.io.get());
    if (bytes <= 0) return;
    const uint64_t frames = std::min(stated, static_cast<uint64_t>(bytes) * kMostFramesPerByte);
    try {
      out_.first.reserve(static_cast<size_t>(frames));
      if (mode_ == ChannelMode::FirstTwo) out_.second.reserve(static_cast<size_t>(frames));
    } catch (const std::bad_alloc&) {
      // Then the buffers grow as they fill, as without a stated length.
    }
  }

  lirra::Result<void> append_frame(const AVFrame& f) {
    const auto fmt = static_cast<AVSampleFormat>(f.format);
    const int channels = f.ch_layout.nb_channels;
    const uint64_t mask = f.ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? f.ch_layout.u.mask : 0;
    const auto rate = f.sample_rate > 0 ? static_cast<uint32_t>(f.sample_rate) : 0u;
    const auto ours = sample_format_of(fmt, dec_->bits_per_raw_sample);
    if (!ours || channels <= 0) {
      return lirra::Error("unsupported sample format " +
                          describe_signal(rate, channels > 0 ? static_cast<size_t>(channels) : 0, mask));
    }
    const size_t frames = f.nb_samples > 0 ? static_cast<size_t>(f.nb_samples) : 0;
    if (frames == 0) return lirra::Ok();
    SampleBuffer buf;
    buf.format = *ours;
    buf.planes = f.extended_data;
    buf.interleaved = !av_sample_fmt_is_planar(fmt);
    buf.channels = static_cast<size_t>(channels);
    buf.frames = frames;
    buf.rate = rate;
    buf.channel_mask = mask;
    if (rate != 0 && rate != rate_) return append_foreign(buf, rate);
    LIRRA_TRY_VOID(end_run());
    if (stopped_) return lirra::Ok();
    const uint64_t total = decoded_ + frames;
    if (growth_ && !(stated_ && total <= *stated_)) {
      LIRRA_TRY_VOID((*growth_)(AudioLength{rate_, total}));
    }
    LIRRA_TRY_VOID(append_converted(buf, mode_, out_));
    kept(frames);
    return lirra::Ok();
  }

  // A stream may change its rate on the way (raw AAC streams joined one
  // after another): frames at a rate other than the track's are converted to
  // the track's rate, one run of them at a time, so that every part lasts as
  // long as it did and what follows keeps its time. The channels of each
  // buffer are taken by the usual rules before the run is converted.
  lirra::Result<void> append_foreign(const SampleBuffer& buf, uint32_t rate) {
    if (run_ && run_->rate != rate) {
      LIRRA_TRY_VOID(end_run());
      if (stopped_) return lirra::Ok();
    }
    if (!run_) {
      ForeignRun run;
      run.rate = rate;
      LIRRA_TRY(run.first, StreamResampler::create(rate, rate_));
      if (mode_ == ChannelMode::FirstTwo) {
        LIRRA_TRY(run.second, StreamResampler::create(rate, rate_));
      }
      // The converter's delay: its first outputs lie before the run's start.
      run.lead = (kResampleDelay * rate_ + rate / 2) / rate;
      run_ = std::move(run);
    }
    DecodedAudio piece;
    LIRRA_TRY_VOID(append_converted(buf, mode_, piece));
    run_->frames += buf.frames;
    DecodedAudio converted;
    LIRRA_TRY_VOID(run_->first->push(piece.first, converted.first));
    if (run_->second) LIRRA_TRY_VOID(run_->second->push(piece.second, converted.second));
    return keep_converted(converted);
  }

  // Ends the run at another rate, if one is open: the converter's last
  // outputs, up to the run's length at the track's rate.
  lirra::Result<void> end_run() {
    if (!run_) return lirra::Ok();
    DecodedAudio converted;
    LIRRA_TRY_VOID(run_->first->finish(converted.first));
    if (run_->second) LIRRA_TRY_VOID(run_->second->finish(converted.second));
    auto kept_last = keep_converted(converted);
    run_.reset();
    return kept_last;
  }

  // Keeps the converter's outputs past its delay and within the run's
  // length so far.
  lirra::Result<void> keep_converted(const DecodedAudio& converted) {
    ForeignRun& run = *run_;
    const uint64_t n = converted.first.size();
    const uint64_t skip = std::min(n, run.lead > run.produced ? run.lead - run.produced : 0);
    run.produced += n;
    const uint64_t length = (run.frames * rate_ + run.rate / 2) / run.rate;
    const uint64_t take = std::min(n - skip, length > run.kept ? length - run.kept : 0);
    if (take == 0) return lirra::Ok();
    const uint64_t total = decoded_ + take;
    if (growth_ && !(stated_ && total <= *stated_)) {
      LIRRA_TRY_VOID((*growth_)(AudioLength{rate_, total}));
    }
    const auto from = static_cast<std::ptrdiff_t>(skip);
    const auto to = static_cast<std::ptrdiff_t>(skip + take);
    out_.first.insert(out_.first.end(), converted.first.begin() + from, converted.first.begin() + to);
    if (run.second) {
      out_.second.insert(out_.second.end(), converted.second.begin() + from,
                         converted.second.begin() + to);
    }
    run.kept += take;
    kept(static_cast<size_t>(take));
    return lirra::Ok();
  }

  // Counts `frames` just appended to out_ and hands what is ready to sink_.
  void kept(size_t frames) {
    decoded_ += frames;
    // More past the stated length than any padding: the statement was
    // wrong, and all of it is the song's.
    if (stated_ && decoded_ > *stated_ + end_padding_) stated_.reset();
    if (sink_) {
      // Frames past the stated length wait until they prove to be audio or
      // the track ends.
      const uint64_t held = stated_ && decoded_ > *stated_ ? decoded_ - *stated_ : 0;
      const size_t ready = out_.first.size() - static_cast<size_t>(held);
      if (ready > 0) {
        delivered_ += ready;
        stopped_ = !(*sink_)(std::span<const float>(out_.first.data(), ready), rate_);
        out_.first.erase(out_.first.begin(), out_.first.begin() + static_cast<std::ptrdiff_t>(ready));
      }
    }
  }

  // Frames at a rate other than the track's, being converted to it.
  struct ForeignRun {
    uint32_t rate = 0;
    std::unique_ptr<StreamResampler> first;
    std::unique_ptr<StreamResampler> second;  // FirstTwo only
    uint64_t frames = 0;    // the run's frames so far, at its own rate
    uint64_t lead = 0;      // the converter's delay, in outputs: dropped
    uint64_t produced = 0;  // outputs so far, the dropped ones included
    uint64_t kept = 0;      // outputs appended to out_
  };

  std::filesystem::path path_;
  ChannelMode mode_;
  const GrowthCheck* growth_;  // the caller's, or null
  // Released in reverse order: decoder, then the input.
  MediaInput in_;
  std::unique_ptr<AVCodecContext, CodecFree> dec_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::optional<uint64_t> stated_;     // the track's length as its container states it, while believed
  uint64_t end_padding_ = 0;           // frames past stated_ that may be padding
  uint64_t decoded_ = 0;               // frames kept so far, at the track's rate
  std::optional<ForeignRun> run_;
  DecodedAudio out_;
  uint32_t rate_ = 0;
  const MonoSink* sink_ = nullptr;  // when set, out_.first holds the frames not handed over yet
  uint64_t delivered_ = 0;          // samples handed to sink_
  bool stopped_ = false;            // sink_ answered false
};

}  // namespace

std::string describe_signal(uint32_t rate, size_t channels, uint64_t channel_mask) {
  std::string text = std::to_string(rate) + " Hz, ";
  if (channel_mask != 0 && static_cast<size_t>(std::popcount(channel_mask)) == channels) {
    AVChannelLayout layout{};
    char name[128] = {};
    if (av_channel_layout_from_mask(&layout, channel_mask) == 0 &&
        av_channel_layout_describe(&layout, name, sizeof name) > 0) {
      av_channel_layout_uninit(&layout);
      return text + name;
    }
    av_channel_layout_uninit(&layout);
  }
  return text + std::to_string(channels) + (channels == 1 ? " channel" : " channels");
}

lirra::Result<void> append_converted(const SampleBuffer& buf, ChannelMode mode,
                                     DecodedAudio& out) {
  if (buf.channels == 0) {
    return lirra::Error("unsupported sample format " +
                        describe_signal(buf.rate, buf.channels, buf.channel_mask));
  }
  switch (buf.format) {
    case SampleFormat::U8: append_with<FromU8>(buf, mode, out); return lirra::Ok();
    case SampleFormat::S16: append_with<FromS16>(buf, mode, out); return lirra::Ok();
    case SampleFormat::S24: append_with<FromS24>(buf, mode, out); return lirra::Ok();
    case SampleFormat::S32: append_with<FromS32>(buf, mode, out); return lirra::Ok();
    case SampleFormat::F32: append_with<FromF32>(buf, mode, out); return lirra::Ok();
    case SampleFormat::F64: append_with<FromF64>(buf, mode, out); return lirra::Ok();
    case SampleFormat::U16:
    case SampleFormat::U24:
    case SampleFormat::U32:
    case SampleFormat::S8:
      break;
  }
  return lirra::Error("unsupported sample format " +
                      describe_signal(buf.rate, buf.channels, buf.channel_mask));
}

lirra::Result<DecodedAudio> decode_audio(const std::filesystem::path& path, ChannelMode mode,
                                         const GrowthCheck& growth) {
  return Decoder(path, mode, &growth).run();
}

lirra::Result<bool> decode_audio_mono_stream(const std::filesystem::path& path,
                                             const MonoSink& sink, const GrowthCheck& growth) {
  return Decoder(path, ChannelMode::MonoMix, &growth).stream(sink);
}

lirra::Result<AudioLength> probe_audio_length(const std::filesystem::path& path) {
  return Decoder(path, ChannelMode::MonoMix).probe();
}

lirra::Result<Mono> decode_audio_mono(const std::filesystem::path& path, const GrowthCheck& growth) {
  LIRRA_TRY(DecodedAudio decoded, decode_audio(path, ChannelMode::MonoMix, growth));
  return Mono{std::move(decoded.first), decoded.rate};
}

}  // namespace audio
