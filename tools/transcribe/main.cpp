// lirra-transcribe: a developer tool that runs the transcription library on one
// audio file, the way a whole-song job does, and writes what it found.
//
//   lirra-transcribe <audio-file> --out-dir DIR [--model model.onnx] [--timings]
//
// Writes DIR/<name>.mid, DIR/<name>.musicxml and DIR/<name>.notes.json (an array
// of {"start","end","pitch","amplitude"}), and prints tempo and key.
#include <chrono>
#include <cstdio>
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
#include "lirra/fatal.h"
#include "lirra/json.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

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

lirra::Result<void> write_text_file(const fs::path& path, const std::string& text) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return lirra::Error("writing " + lirra::path_display(path));
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return lirra::Error(ec.message()).context("writing " + lirra::path_display(path));
  }
  return {};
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
  auto timed = [&](const char* name, auto&& fn) {
    auto t0 = Clock::now();
    auto r = fn();
    stages.push_back({name, std::chrono::duration<double, std::milli>(Clock::now() - t0).count()});
    return r;
  };

  auto decoded = timed("decode", [&] { return amt::decode_audio_mono(input); });
  if (!decoded.ok()) return fail(decoded.error());
  double seconds_in = static_cast<double>(decoded->samples.size()) / decoded->rate;

  std::vector<float> samples;
  if (decoded->rate == 22050) {
    samples = std::move(decoded->samples);
    stages.push_back({"resample", 0.0});
  } else {
    auto r = timed("resample",
                   [&] { return amt::resample_to_model_rate(decoded->samples, decoded->rate); });
    if (!r.ok()) return fail(r.error());
    samples = std::move(*r);
  }
  decoded->samples = {};

  std::vector<std::byte> model_bytes;
  auto session = timed("load model", [&]() -> lirra::Result<std::unique_ptr<amt::TranscriptionSession>> {
    if (model_path.empty()) return amt::load_transcription_model();
    std::ifstream f(model_path, std::ios::binary);
    if (!f) return lirra::Error("opening " + lirra::path_display(model_path));
    std::vector<char> raw((std::istreambuf_iterator<char>(f)), {});
    model_bytes.resize(raw.size());
    std::memcpy(model_bytes.data(), raw.data(), raw.size());
    return amt::load_transcription_model_from(model_bytes);
  });
  if (!session.ok()) return fail(session.error());

  auto output = timed("inference", [&] {
    return amt::infer_activations(**session, samples, [](uint64_t, uint64_t) { return true; });
  });
  if (!output.ok()) return fail(output.error());
  if (!output->has_value()) return fail(lirra::Error("cancelled"));
  const amt::ModelOutput& mo = **output;

  auto notes = timed("notes", [&] { return amt::create_notes(mo, amt::NoteOptions{}); });

  auto t0 = Clock::now();
  std::vector<amt::FrameMatrix> onsets{mo.onset};
  std::optional<double> tempo = amt::estimate_tempo(onsets);
  std::optional<amt::KeyEstimate> key = amt::estimate_key(notes);
  stages.push_back({"tempo and key", std::chrono::duration<double, std::milli>(Clock::now() - t0).count()});

  std::string name = lirra::path_display(input.stem());
  if (name.empty()) name = "track";
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return fail(lirra::Error(ec.message()).context("creating " + lirra::path_display(out_dir)));

  t0 = Clock::now();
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
    if (auto r = amt::write_musicxml_file(xml_path, tracks, xo); !r.ok()) {
      std::fprintf(stderr, "warning: %s\n", r.error().full().c_str());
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
  if (auto r = write_text_file(json_path, lirra::dump_compact(list) + "\n"); !r.ok()) {
    return fail(r.error());
  }
  stages.push_back({"writers", std::chrono::duration<double, std::milli>(Clock::now() - t0).count()});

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
