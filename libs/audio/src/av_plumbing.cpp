#include "av_plumbing.h"

extern "C" {
#include <libavutil/error.h>
}

namespace audio {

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
      s->discard = AVDISCARD_ALL;
    }
  }
  return track;
}

}  // namespace audio
