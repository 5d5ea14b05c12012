// Times a whole-song transcription stage by stage and compares everything
// around the model with the model's own run time.
//
//   lirra_pipeline_bench [song] [--model model.onnx]
//
// Without a song it makes a 3-minute 44.1 kHz stereo song from the generated
// sample (tools/make_sample.sh) in a temp folder. Run it under
// `taskset -c 0,1` to see the figures on two cores.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "amt/audio.h"
#include "amt/inference.h"
#include "amt/midi.h"
#include "amt/musicxml.h"
#include "amt/notes.h"
#include "amt/tempo_key.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The steady clock never jumps when the system time is changed, and the floating-point
// milliseconds keep the fraction of very short stages.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Only prints and hands back the exit status, so callers in main must return its result to stop
// the run.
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
      // Window w starts kLeadingSilence samples before w * kWindowHop. The sum is signed because
      // the first window reaches back before the song: with w = 0, i = 0 gives -kLeadingSilence
      // and i = kLeadingSilence gives sample 0. Positions before the start or past the end are
      // filled with silence.
      int64_t at = static_cast<int64_t>(w * amt::kWindowHop + i) - static_cast<int64_t>(amt::kLeadingSilence);
      buf[i] = at >= 0 && at < static_cast<int64_t>(samples.size()) ? samples[static_cast<size_t>(at)] : 0.0f;
    }
    // The shape is spelled out here, so it has to change together with kWindowLength, which sizes
    // the buffer.
    LIRRA_TRY(lirra::ort::Value input, lirra::ort::float_tensor(buf.data(), buf.size(), {1, 43844, 1}));
    const OrtValue* inputs[] = {input.get()};
    // Null entries make ONNX Runtime allocate the outputs itself, so each one has to be released
    // after the run.
    OrtValue* outs[3] = {nullptr, nullptr, nullptr};
    auto t0 = Clock::now();
    LIRRA_TRY_VOID(lirra::ort::check(a.Run(s.session.get(), nullptr, in_names, inputs, 1, out_names, 3, outs)));
    // The clock is read before the outputs are released, and started after the window is filled,
    // so neither is counted as model time.
    total += ms_since(t0);
    for (OrtValue* v : outs) a.ReleaseValue(v);
  }
  return total;
}

}  // namespace

// The stages run one after another, each feeding the next, so their times can be added up. t0 is
// restarted before each stage.
int main(int argc, char** argv) {
  fs::path song, model_path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc) model_path = argv[++i];
    else song = argv[i];
  }
  std::string tmpl = (fs::temp_directory_path() / "lirra-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, which is why it needs a writable string.
  fs::path tmp = mkdtemp(tmpl.data());
  if (song.empty()) {
    fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
    fs::path script = fs::path(LIRRA_SOURCE_DIR) / "tools" / "make_sample.sh";
    // Repeat 22 adds 22 copies to the first pass, so the sample is heard 23 times. The && passes
    // on a failure of either command.
    std::string cmd = "'" + script.string() + "' '" + (tmp / "sample.flac").string() + "' && sox -q '" +
                      (tmp / "sample.flac").string() + "' '" + (tmp / "song.wav").string() + "' repeat 22";
    if (std::system(cmd.c_str()) != 0) return die("could not make the benchmark song");
    song = tmp / "song.wav";
    (void)exe_dir;
  }

  auto t0 = Clock::now();
  auto decoded = amt::decode_audio_mono(song);
  double t_decode = ms_since(t0);
  if (!decoded) return die(decoded.error().full());
  // Mono audio has one sample per frame, so 7,938,000 samples at 44,100 Hz are 180 s.
  double seconds = static_cast<double>(decoded->samples.size()) / decoded->rate;

  t0 = Clock::now();
  auto resampled = amt::resample_to_model_rate(decoded->samples, decoded->rate);
  double t_resample = ms_since(t0);
  if (!resampled) return die(resampled.error().full());

  // Declared before the session, so it is destroyed after it and the model bytes outlive the
  // session that was loaded from them.
  std::vector<std::byte> bytes;
  lirra::Result<std::unique_ptr<amt::TranscriptionSession>> session = lirra::Error("unset");
  t0 = Clock::now();
  if (model_path.empty()) {
    session = amt::load_transcription_model();
  } else {
    std::ifstream f(model_path, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(f)), {});
    bytes.resize(raw.size());
    std::memcpy(bytes.data(), raw.data(), raw.size());
    session = amt::load_transcription_model_from(bytes);
  }
  double t_load = ms_since(t0);
  if (!session) return die(session.error().full());

  // The first run of a fresh session pays one-time set-up; the program keeps
  // its session for every later job. Both are shown.
  t0 = Clock::now();
  auto cold = amt::infer_activations(**session, *resampled, nullptr);
  double t_infer_cold = ms_since(t0);
  if (!cold || !cold->has_value()) return die("inference failed");
  t0 = Clock::now();
  // This second result feeds the later stages; the cold one is used only for its time.
  auto out = amt::infer_activations(**session, *resampled, nullptr);
  double t_infer = ms_since(t0);
  if (!out || !out->has_value()) return die("inference failed");

  auto model_ms = model_only_ms(**session, *resampled);
  if (!model_ms) return die(model_ms.error().full());

  t0 = Clock::now();
  auto notes = amt::create_notes(**out, amt::NoteOptions{});
  double t_notes = ms_since(t0);

  t0 = Clock::now();
  // The onset matrix is copied into the list, and that copy counts towards this stage.
  std::vector<amt::FrameMatrix> onsets{(*out)->onset};
  auto tempo = amt::estimate_tempo(onsets);
  auto key = amt::estimate_key(notes);
  double t_tk = ms_since(t0);

  t0 = Clock::now();
  std::vector<amt::NoteTrack> tracks{{"notes", notes}};
  if (auto r = amt::write_midi_file(tmp / "song.mid", tracks, tempo.value_or(120.0)); !r) return die(r.error().full());
  // Both files fall back to 120 when no tempo is found, so they agree. Without a key the score
  // gets 0 fifths, a signature with no sharps or flats.
  amt::MusicXmlOptions xo{tempo.value_or(120.0), key ? amt::key_fifths(key->tonic, key->minor) : int8_t{0}};
  if (auto r = amt::write_musicxml_file(tmp / "song.musicxml", tracks, xo); !r) return die(r.error().full());
  double t_write = ms_since(t0);

  // Counts the warm inference only; loading, the cold run and the model-only pass stay out.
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
  // What inference spends beyond the bare runs counts as outside the model. For example, a 5000 ms
  // job with 4000 ms of runs gives 1000 ms, or 25.0%.
  std::printf("  outside the model: %.1f ms = %.1f%% of the model's time\n", whole - *model_ms,
              (whole - *model_ms) * 100.0 / *model_ms);
  std::printf("  decode + resample: %.0fx real time\n", seconds * 1000.0 / (t_decode + t_resample));
  fs::remove_all(tmp);
  return 0;
}
