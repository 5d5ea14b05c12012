// FFmpeg plumbing shared by the decoder and the M4A copy.
#pragma once

#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace audio {

// FFmpeg's text for an error code.
std::string av_error_text(int code);

// The first audio track with a codec; every other track (cover art, video,
// further audio) is marked to be skipped. Null when there is none.
AVStream* first_audio_track(AVFormatContext& fmt);

}  // namespace audio
