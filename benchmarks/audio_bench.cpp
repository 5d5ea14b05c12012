// Times decoding and resampling of whole songs and prints the speed as a
// multiple of real time. With no arguments it makes a 3-minute 44.1 kHz
// stereo song (WAV, MP3, FLAC) and a 48 kHz WAV with ffmpeg in a temp folder.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/decode.h"
#include "audio/resample.h"
#include "lirra/stopwatch.h"

namespace fs = std::filesystem;

namespace {

// Applies to each stage separately, so a file's decode and resample are each run this many times.
constexpr int kRepeats = 3;

// True only when the shell command exits with 0. The codec arguments go in unquoted so that the
// shell splits them into separate options.
bool make_song(const fs::path& out, int rate, const std::string& codec_args) {
  // Two gliding tones with some noise, a different mix on each side.
  const std::string expr =
      "0.3*sin(2*PI*(220+55*sin(0.5*t))*t)+0.05*(random(0)-0.5)|"
      "0.3*sin(2*PI*330*t)*(0.6+0.4*sin(3*t))+0.05*(random(1)-0.5)";
  // The double quotes keep the shell from acting on the parentheses, stars and the bar that
  // separates the two channels in the expression.
  const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i \"aevalsrc=" + expr +
                          ":s=" + std::to_string(rate) + ":d=180\" " + codec_args + " '" +
                          out.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

// Best of a few runs of one stage.
template <class F>
double best_time(F&& stage) {
  // Larger than any real timing, so the first successful run always replaces it.
  double best = 1e300;
  for (int i = 0; i < kRepeats; ++i) {
    const lirra::Stopwatch clock;
    // One failed run ends the stage. No elapsed time is negative, so callers test for a result
    // below zero.
    if (!stage()) return -1;
    best = std::min(best, clock.seconds());
  }
  return best;
}

bool bench_mono(const fs::path& file) {
  audio::Mono audio;
  const double t_decode = best_time([&] {
    auto r = audio::decode_audio_mono(file);
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), r.error().full().c_str());
      return false;
    }
    // Each run overwrites the last one's audio, and the final run's samples go on to the
    // resampling stage.
    audio = std::move(*r);
    return true;
  });
  if (t_decode < 0) return false;
  // Length in seconds from the decoded samples: 7,938,000 samples at 44100 Hz give 180 s.
  const double duration = static_cast<double>(audio.samples.size()) / audio.rate;
  std::vector<float> out;
  const double t_resample = best_time([&] {
    auto r = audio::resample_to_model_rate(audio.samples, audio.rate);
    if (!r) return false;
    out = std::move(*r);
    return true;
  });
  if (t_resample < 0) return false;
  // The sum of two separate minimums, which may come from different rounds.
  const double total = t_decode + t_resample;
  std::printf("%-10s mono   %6.1f s @ %u Hz  decode %7.1f ms (%6.0fx)  resample->22050 %6.1f ms (%6.0fx)  total %7.1f ms = %5.0fx real time\n",
              file.filename().c_str(), duration, audio.rate, t_decode * 1e3, duration / t_decode,
              t_resample * 1e3, duration / t_resample, total * 1e3, duration / total);
  return true;
}

bool bench_stereo(const fs::path& file) {
  audio::DecodedAudio audio;
  const double t_decode = best_time([&] {
    auto r = audio::decode_audio(file, audio::ChannelMode::FirstTwo);
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), r.error().full().c_str());
      return false;
    }
    audio = std::move(*r);
    return true;
  });
  if (t_decode < 0) return false;
  const double duration = static_cast<double>(audio.first.size()) / audio.rate;
  double t_resample = 0;
  // Audio already at 44100 Hz skips the stage: its time stays 0 and the total is the decoding
  // alone. Of the generated songs, only the 48 kHz one is converted here.
  if (audio.rate != 44100) {
    t_resample = best_time([&] {
      // Both channels are converted one after the other inside the timed stage, so the figure
      // covers the pair.
      auto l = audio::resample_to_rate(audio.first, audio.rate, 44100);
      auto r = audio::resample_to_rate(audio.second, audio.rate, 44100);
      return l.ok() && r.ok();
    });
    if (t_resample < 0) return false;
  }
  const double total = t_decode + t_resample;
  // A skipped resampling stage prints a speed of 0x, which avoids dividing by zero.
  std::printf("%-10s stereo %6.1f s @ %u Hz  decode %7.1f ms (%6.0fx)  resample->44100 %6.1f ms (%6.0fx)  total %7.1f ms = %5.0fx real time\n",
              file.filename().c_str(), duration, audio.rate, t_decode * 1e3, duration / t_decode,
              t_resample * 1e3, t_resample > 0 ? duration / t_resample : 0.0, total * 1e3,
              duration / total);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  fs::path temp;
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);
  } else {
    // mkdtemp rewrites the X's in place, so it needs a writable string, and the folder's real name
    // can be read from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "lirra-audio-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    temp = tmpl;
    std::printf("generating a 3-minute stereo song in %s ...\n", temp.c_str());
    const struct {
      const char* name;
      int rate;
      const char* args;
    } songs[] = {
        {"song.wav", 44100, "-c:a pcm_s16le"},
        {"song.mp3", 44100, "-c:a libmp3lame -b:a 192k"},
        {"song.flac", 44100, "-c:a flac"},
        {"song48.wav", 48000, "-c:a pcm_s16le"},
    };
    for (const auto& s : songs) {
      if (!make_song(temp / s.name, s.rate, s.args)) {
        std::fprintf(stderr, "could not generate %s (is ffmpeg installed?)\n", s.name);
        fs::remove_all(temp);
        return 1;
      }
      files.push_back(temp / s.name);
    }
  }
  std::printf("best of %d runs, one thread\n", kRepeats);
  bool ok = true;
  // The call stands left of && so that a failure doesn't stop the remaining files from being
  // measured; it still makes the exit code 1.
  for (const auto& f : files) ok = bench_mono(f) && ok;
  for (const auto& f : files) ok = bench_stereo(f) && ok;
  // The path is set only when the songs were generated, so files named on the command line are
  // never removed.
  if (!temp.empty()) fs::remove_all(temp);
  return ok ? 0 : 1;
}
