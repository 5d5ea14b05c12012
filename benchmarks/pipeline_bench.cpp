// Times a whole-song transcription stage by stage and compares everything
// around the model with the model's own run time.
//
//   lirra_pipeline_bench [song] [--model model.onnx]
//
// Runs the library's one entry point (amt::transcribe_file) twice and reports
// the stages of the second run.
//
// Without a song it makes a 3-minute 44.1 kHz stereo song from the generated
// sample (tools/make_sample.sh) in a temp folder. Run it under
// `taskset -c 0,1` to see the figures on two cores.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "amt/inference.h"
#include "amt/midi.h"
#include "amt/musicxml.h"
#include "amt/tempo_key.h"
#include "amt/transcribe.h"
#include "audio/decode.h"
#include "audio/resample.h"
#include "lirra/stopwatch.h"

namespace fs = std::filesystem;

namespace {

int die(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  return 1;
}

// The model alone: one Run per window of the song, timing only the runs.
lirra::Result<double> model_only_ms(amt::TranscriptionSession& s, const std::vector<float>& samples) {
  const uint64_t windows = amt::window_count(samples.size());
  std::vector<float> buf(amt::kWindowLength, 0.0f);
  const OrtApi& a = lirra::ort::A();
  const char* in_names[] = {amt::kInputName};
  const char* out_names[] = {amt::kContourOutputName, amt::kNoteOutputName, amt::kOnsetOutputName};
  double total = 0;
  for (uint64_t w = 0; w < windows; ++w) {
    for (uint64_t i = 0; i < buf.size(); ++i) {
      int64_t at = static_cast<int64_t>(w * amt::kWindowHop + i) - static_cast<int64_t>(amt::kLeadingSilence);
      buf[i] = at >= 0 && at < static_cast<int64_t>(samples.size()) ? samples[static_cast<size_t>(at)] : 0.0f;
    }
    LIRRA_TRY(lirra::ort::Value input, lirra::ort::float_tensor(buf.data(), buf.size(), {1, 43844, 1}));
    const OrtValue* inputs[] = {input.get()};
    OrtValue* outs[3] = {nullptr, nullptr, nullptr};
    lirra::Stopwatch run;
    LIRRA_TRY_VOID(lirra::ort::check(a.Run(s.session.get(), nullptr, in_names, inputs, 1, out_names, 3, outs)));
    total += run.ms();
    for (OrtValue* v : outs) a.ReleaseValue(v);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path song, model_path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc) model_path = argv[++i];
    else song = argv[i];
  }
  std::string tmpl = (fs::temp_directory_path() / "lirra-bench-XXXXXX").string();
  fs::path tmp = mkdtemp(tmpl.data());
  if (song.empty()) {
    fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
    fs::path script = fs::path(LIRRA_SOURCE_DIR) / "tools" / "make_sample.sh";
    std::string cmd = "'" + script.string() + "' '" + (tmp / "sample.flac").string() + "' && sox -q '" +
                      (tmp / "sample.flac").string() + "' '" + (tmp / "song.wav").string() + "' repeat 22";
    if (std::system(cmd.c_str()) != 0) return die("could not make the benchmark song");
    song = tmp / "song.wav";
    (void)exe_dir;
  }

  lirra::Stopwatch clock;
  auto session = amt::load_transcription_model(model_path);
  const double t_load = clock.ms();
  if (!session) return die(session.error().full());

  // The first run of a fresh session pays one-time set-up; the program keeps
  // its session for every later job. Both are shown.
  std::map<std::string, double> cold_stages, stages;
  auto cold = amt::transcribe_file(**session, song, amt::NoteOptions{}, nullptr,
                                   [&](const char* s, double ms) { cold_stages[s] = ms; });
  if (!cold || !cold->has_value()) return die("transcription failed");
  auto out = amt::transcribe_file(**session, song, amt::NoteOptions{}, nullptr,
                                  [&](const char* s, double ms) { stages[s] = ms; });
  if (!out || !out->has_value()) return die("transcription failed");
  const amt::Transcription& result = **out;
  const double seconds = result.duration;
  const double t_decode = stages["decode"], t_resample = stages["resample"];
  const double t_infer = stages["inference"], t_infer_cold = cold_stages["inference"];
  const double t_notes = stages["notes"], t_tk = stages["tempo and key"];

  // The model's own runs, on the song's windows at the model rate.
  auto decoded = audio::decode_audio_mono(song);
  if (!decoded) return die(decoded.error().full());
  auto resampled = audio::resample_to_model_rate(decoded->samples, decoded->rate);
  if (!resampled) return die(resampled.error().full());
  auto model_ms = model_only_ms(**session, *resampled);
  if (!model_ms) return die(model_ms.error().full());
  const auto& notes = result.notes;
  const auto& tempo = result.tempo;
  const auto& key = result.key;

  clock.restart();
  std::vector<amt::NoteTrack> tracks{{"notes", notes}};
  if (auto r = amt::write_midi_file(tmp / "song.mid", tracks, tempo.value_or(120.0)); !r) return die(r.error().full());
  amt::MusicXmlOptions xo{tempo.value_or(120.0), key ? amt::key_fifths(key->tonic, key->minor) : int8_t{0}};
  if (auto r = amt::write_musicxml_file(tmp / "song.musicxml", tracks, xo); !r) return die(r.error().full());
  const double t_write = clock.ms();

  const double whole = t_decode + t_resample + t_infer + t_notes + t_tk + t_write;
  std::printf("song: %.1f s, %zu notes, %lu windows\n", seconds, notes.size(),
              static_cast<unsigned long>(amt::window_count(resampled->size())));
  std::printf("  decode          %9.1f ms\n", t_decode);
  std::printf("  resample        %9.1f ms\n", t_resample);
  std::printf("  inference       %9.1f ms (model's own runs %.1f ms; first run of the session %.1f ms)\n",
              t_infer, *model_ms, t_infer_cold);
  std::printf("  notes           %9.1f ms\n", t_notes);
  std::printf("  tempo and key   %9.1f ms\n", t_tk);
  std::printf("  writers         %9.1f ms\n", t_write);
  std::printf("  whole job       %9.1f ms (%.1fx real time; model loading %.1f ms not included)\n", whole,
              seconds * 1000.0 / whole, t_load);
  std::printf("  outside the model: %.1f ms = %.1f%% of the model's time\n", whole - *model_ms,
              (whole - *model_ms) * 100.0 / *model_ms);
  std::printf("  decode + resample: %.0fx real time\n", seconds * 1000.0 / (t_decode + t_resample));
  fs::remove_all(tmp);
  return 0;
}
