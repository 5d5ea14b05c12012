// lirra-transcribe: a developer tool that runs the transcription library on one
// audio file, the way a whole-song job does, and writes what it found.
//
//   lirra-transcribe <audio-file> --out-dir DIR [--model model.onnx] [--timings]
//   lirra-transcribe <audio-file> --activations-out FILE [--model model.onnx]
//   lirra-transcribe --activations-in FILE --out-dir DIR
//
// Writes DIR/<name>.mid, DIR/<name>.musicxml and DIR/<name>.notes.json (an array
// of {"start","end","pitch","amplitude"}), and prints tempo and key. A song
// that does not fit in the memory the system can give is refused as a job
// is ("not enough memory for this song: ...", status 1). When no
// notes are found, an earlier run's MIDI and score are removed instead. The
// notes file comes last, so it never sits beside another run's MIDI or score;
// any output that cannot be written or removed ends the run with status 1 and
// the file's name.
//
// The job's two halves can also run apart, for the model tools: with
// --activations-out the model's activation matrices are written to FILE
// (activations_file.h) instead of notes; with --activations-in the notes,
// tempo, key and files are made from such a file (<name> is its name without
// the extension), with the job's note options. Both halves together give
// what the first form gives.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "activations_file.h"
#include "amt/amt.h"
#include "audio/decode.h"
#include "memory_need/memory_need.h"
#include "lirra/cpus.h"
#include "lirra/fatal.h"
#include "lirra/files.h"
#include "lirra/json.h"
#include "lirra/memory.h"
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
               "[--timings]\n"
               "       lirra-transcribe <audio-file> --activations-out FILE [--model model.onnx]\n"
               "       lirra-transcribe --activations-in FILE --out-dir DIR\n");
  return 2;
}

int fail(const lirra::Error& e) {
  std::fprintf(stderr, "error: %s\n", e.full().c_str());
  return 1;
}

// The model's activations for the audio file, as a whole-song job makes
// them: decoded, converted to the model rate unless already there, windowed.
int write_activations_of(const fs::path& input, const fs::path& model_path,
                         const fs::path& out) {
  auto model = amt::Model::load(model_path);
  if (!model.ok()) return fail(model.error());
  auto decoded = audio::decode_audio_mono(input);
  if (!decoded.ok()) return fail(decoded.error());
  auto activations = model->activations(std::move(*decoded));
  if (!activations.ok()) return fail(activations.error());
  if (!activations->has_value()) return fail(lirra::Error("cancelled"));
  if (auto r = transcribe_tool::write_activations(out, **activations); !r.ok()) {
    return fail(r.error());
  }
  std::printf("rows: %llu\n", static_cast<unsigned long long>((*activations)->output.note.rows));
  return 0;
}

// What a whole-song job makes of saved activations: its notes.
lirra::Result<amt::Transcription> transcription_of(const fs::path& file) {
  LIRRA_TRY(amt::Activations saved, transcribe_tool::read_activations(file));
  return amt::transcription_from(std::move(saved));
}

// Writes the MIDI, MusicXML and notes files of `result` as DIR/<name>.* and
// prints what was found.
int write_outputs(amt::Transcription result, const fs::path& out_dir, std::string name,
                  std::vector<Stage>& stages) {
  lirra::Stopwatch estimate_clock;
  std::vector<amt::Part> parts;
  parts.push_back({"notes", std::move(result.notes), std::move(result.onsets)});
  const amt::SongEstimate song = amt::estimate_song(parts);
  stages.push_back({"tempo and key", estimate_clock.ms()});
  const std::vector<amt::NoteEvent>& notes = parts[0].notes;

  if (name.empty()) name = "track";
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return fail(lirra::Error(ec.message()).context("creating " + lirra::path_display(out_dir)));

  lirra::Stopwatch write_clock;
  const fs::path midi_path = out_dir / (name + ".mid");
  const fs::path xml_path = out_dir / (name + ".musicxml");
  const fs::path json_path = out_dir / (name + ".notes.json");
  if (!notes.empty()) {
    if (auto r = amt::write_song(parts, song, midi_path, xml_path); !r.ok()) return fail(r.error());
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
  if (song.tempo) std::printf("tempo: %.2f bpm\n", *song.tempo); else std::printf("tempo: none\n");
  std::printf("key: %s\n", song.key_name().value_or("none").c_str());
  if (notes.empty()) std::printf("no notes detected: no MIDI or MusicXML written\n");
  else std::printf("wrote %s and %s\n", lirra::path_display(midi_path).c_str(),
                   lirra::path_display(xml_path).c_str());

  return 0;
}

int run(int argc, char** argv) {
  fs::path input, out_dir, model_path, activations_out, activations_in;
  bool timings = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--out-dir" && i + 1 < argc) {
      out_dir = argv[++i];
    } else if (a == "--model" && i + 1 < argc) {
      model_path = argv[++i];
    } else if (a == "--activations-out" && i + 1 < argc) {
      activations_out = argv[++i];
    } else if (a == "--activations-in" && i + 1 < argc) {
      activations_in = argv[++i];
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
  if (!activations_in.empty()) {
    if (!input.empty() || out_dir.empty() || !model_path.empty() || !activations_out.empty() ||
        timings) {
      return usage();
    }
    auto result = transcription_of(activations_in);
    if (!result.ok()) return fail(result.error());
    std::vector<Stage> stages;
    return write_outputs(std::move(*result), out_dir, lirra::path_display(activations_in.stem()),
                         stages);
  }
  if (!activations_out.empty()) {
    if (input.empty() || !out_dir.empty() || timings) return usage();
    return write_activations_of(input, model_path, activations_out);
  }
  if (input.empty() || out_dir.empty()) return usage();

  std::vector<Stage> stages;
  const amt::StageFn record = [&](const char* stage, double ms) { stages.push_back({stage, ms}); };

  lirra::Stopwatch job_clock;
  lirra::Stopwatch load_clock;
  auto model = amt::Model::load(model_path);
  const double load_ms = load_clock.ms();
  if (!model.ok()) return fail(model.error());

  // A whole-song job's memory check: a song that does not fit in the memory
  // the system can give is refused with the job's message instead of the
  // run being killed half-way.
  memory_need::Job job;
  job.runs = lirra::usable_cpus();
  auto probed = audio::probe_audio_length(input);
  const memory_need::Check memory = memory_need::check_song(
      job, probed.ok() ? std::optional<audio::AudioLength>(*probed) : std::nullopt,
      lirra::available_memory());
  if (memory.error) return fail(lirra::Error(*memory.error));

  auto transcribed = model->transcribe_file(input, [](uint64_t, uint64_t) { return true; }, {},
                                            memory.while_decoding, record);
  if (!transcribed.ok()) return fail(transcribed.error());
  if (!transcribed->has_value()) return fail(lirra::Error("cancelled"));
  stages.insert(stages.begin() + 2, Stage{"load model", load_ms});
  const double duration = (*transcribed)->duration;
  if (int status = write_outputs(std::move(**transcribed), out_dir,
                                 lirra::path_display(input.stem()), stages);
      status != 0) {
    return status;
  }

  if (timings) {
    // Stages overlap (decoding runs beside inference, the writers side by
    // side), so the total is the job's wall time, not their sum.
    const double total = job_clock.ms();
    double model = 0;
    for (const auto& s : stages) {
      if (std::string(s.name) == "inference") model = s.ms;
    }
    std::printf("audio: %.2f s\n", duration);
    for (const auto& s : stages) std::printf("  %-14s %9.1f ms\n", s.name, s.ms);
    std::printf("  %-14s %9.1f ms (%.1fx real time; outside inference %.1f%% of inference)\n",
                "total", total, total > 0 ? duration * 1000.0 / total : 0.0,
                model > 0 ? (total - model) * 100.0 / model : 0.0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return lirra::run_main_guarded([&] { return run(argc, argv); });
}
