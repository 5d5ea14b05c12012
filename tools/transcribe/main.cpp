// lirra-transcribe: a developer tool that runs the transcription library on one
// audio file, the way a whole-song job does, and writes what it found.
//
//   lirra-transcribe <audio-file> --out-dir DIR [--model model.onnx] [--timings]
//
// Writes DIR/<name>.mid, DIR/<name>.musicxml and DIR/<name>.notes.json (an array
// of {"start","end","pitch","amplitude"}), and prints tempo and key. When no
// notes are found, an earlier run's MIDI and score are removed instead. The
// notes file comes last, so it never sits beside another run's MIDI or score;
// any output that cannot be written or removed ends the run with status 1 and
// the file's name.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "amt/midi.h"
#include "amt/musicxml.h"
#include "amt/tempo_key.h"
#include "amt/transcribe.h"
#include "lirra/fatal.h"
#include "lirra/files.h"
#include "lirra/json.h"
#include "lirra/stopwatch.h"
#include "lirra/platform.h"

namespace fs = std::filesystem;

namespace {

struct Stage {
  const char* name;
  double ms;
};

int usage() {
  std::fprintf(stderr,
               "usage: lirra-transcribe <audio-file> --out-dir DIR [--model model.onnx] "
               "[--timings]\n");
  return 2;
}

int fail(const lirra::Error& e) {
  std::fprintf(stderr, "error: %s\n", e.full().c_str());
  return 1;
}

int run(int argc, char** argv) {
  fs::path input, out_dir, model_path;
  bool timings = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--out-dir" && i + 1 < argc) {
      out_dir = argv[++i];
    } else if (a == "--model" && i + 1 < argc) {
      model_path = argv[++i];
    } else if (a == "--timings") {
      timings = true;
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else if (input.empty()) {
      input = a;
    } else {
      return usage();
    }
  }
  if (input.empty() || out_dir.empty()) return usage();

  std::vector<Stage> stages;
  const amt::StageFn record = [&](const char* stage, double ms) { stages.push_back({stage, ms}); };

  lirra::Stopwatch load_clock;
  auto session = amt::load_transcription_model(model_path);
  const double load_ms = load_clock.ms();
  if (!session.ok()) return fail(session.error());

  auto transcribed = amt::transcribe_file(**session, input, amt::NoteOptions{},
                                          [](uint64_t, uint64_t) { return true; }, record);
  if (!transcribed.ok()) return fail(transcribed.error());
  if (!transcribed->has_value()) return fail(lirra::Error("cancelled"));
  stages.insert(stages.begin() + 2, Stage{"load model", load_ms});
  amt::Transcription& result = **transcribed;
  const double seconds_in = result.duration;
  const std::vector<amt::NoteEvent>& notes = result.notes;
  const std::optional<double>& tempo = result.tempo;
  const std::optional<amt::KeyEstimate>& key = result.key;

  std::string name = lirra::path_display(input.stem());
  if (name.empty()) name = "track";
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return fail(lirra::Error(ec.message()).context("creating " + lirra::path_display(out_dir)));

  lirra::Stopwatch write_clock;
  std::vector<amt::NoteTrack> tracks;
  if (!notes.empty()) tracks.push_back({"notes", notes});
  const fs::path midi_path = out_dir / (name + ".mid");
  const fs::path xml_path = out_dir / (name + ".musicxml");
  const fs::path json_path = out_dir / (name + ".notes.json");
  if (!tracks.empty()) {
    if (auto r = amt::write_midi_file(midi_path, tracks, tempo.value_or(120.0)); !r.ok()) {
      return fail(r.error());
    }
    amt::MusicXmlOptions xo;
    xo.bpm = tempo.value_or(120.0);
    xo.fifths = key ? amt::key_fifths(key->tonic, key->minor) : 0;
    if (auto r = amt::write_musicxml_file(xml_path, tracks, xo); !r.ok()) return fail(r.error());
  } else {
    for (const fs::path& stale : {midi_path, xml_path}) {
      if (fs::remove(stale, ec); ec) {
        return fail(lirra::Error(ec.message()).context("removing " + lirra::path_display(stale)));
      }
    }
  }
  lirra::ordered_json list = lirra::ordered_json::array();
  for (const auto& n : notes) {
    lirra::ordered_json j;
    j["start"] = n.start;
    j["end"] = n.end;
    j["pitch"] = n.pitch;
    j["amplitude"] = n.amplitude;
    list.push_back(std::move(j));
  }
  if (auto r = lirra::write_file_atomic(json_path, lirra::dump_compact(list) + "\n"); !r.ok()) {
    return fail(r.error().context("writing " + lirra::path_display(json_path)));
  }
  stages.push_back({"writers", write_clock.ms()});

  std::printf("notes: %zu\n", notes.size());
  if (tempo) std::printf("tempo: %.2f bpm\n", *tempo); else std::printf("tempo: none\n");
  if (key) std::printf("key: %s\n", amt::key_name(key->tonic, key->minor).c_str());
  else std::printf("key: none\n");
  if (tracks.empty()) std::printf("no notes detected: no MIDI or MusicXML written\n");
  else std::printf("wrote %s and %s\n", lirra::path_display(midi_path).c_str(),
                   lirra::path_display(xml_path).c_str());

  if (timings) {
    double total = 0, model = 0;
    for (const auto& s : stages) {
      total += s.ms;
      if (std::string(s.name) == "inference") model = s.ms;
    }
    std::printf("audio: %.2f s\n", seconds_in);
    for (const auto& s : stages) std::printf("  %-14s %9.1f ms\n", s.name, s.ms);
    std::printf("  %-14s %9.1f ms (%.1fx real time; outside inference %.1f%% of inference)\n",
                "total", total, total > 0 ? seconds_in * 1000.0 / total : 0.0,
                model > 0 ? (total - model) * 100.0 / model : 0.0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return lirra::run_main_guarded([&] { return run(argc, argv); });
}
