// Times one whole-song transcription job in this process and compares
// everything around the model with the model's own time.
//
//   lirra_pipeline_bench [song] [--model model.onnx] [--first-run] [--job-only]
//
// The job is what a user's job does: amt::Model::transcribe_file (decode,
// convert, model, notes), amt::estimate_song (tempo and key) and
// amt::write_song (the MIDI and MusicXML writers). Before it a
// few seconds of audio pay the session's one-time set-up (the program keeps
// its session for every later job); --first-run skips that. After it, the
// model alone runs over the same song's windows the way the library runs it
// (amt::Model::activations); --job-only skips that. "Outside the model" is the job's wall time less
// its inference stage, both from the same run. Peak memory and CPU seconds are
// the process's own, read before the model-alone pass; the peak is also shown
// above the resident size once the session is loaded.
//
// The last line is "bench: key=value ..." for benchmarks/run_bench.py, which
// renders the songs, runs this under taskset for 1, 2 and all allowed cores
// and writes the tables. Without a song it makes a 3-minute song from the
// generated sample (tools/make_sample.sh) in a temp folder.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "amt/amt.h"
#include "audio/decode.h"
#include "audio/geometry.h"
#include "audio/resample.h"
#include "lirra/stopwatch.h"

namespace fs = std::filesystem;

namespace {

int die(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  return 1;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The resident size now, from /proc/self/statm.
double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// FNV-1a over the bytes of the files the job wrote: equal digests mean equal
// output.
uint64_t digest(const std::vector<fs::path>& files) {
  uint64_t h = 1469598103934665603ull;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    for (std::istreambuf_iterator<char> it(in), end; it != end; ++it) {
      h ^= static_cast<unsigned char>(*it);
      h *= 1099511628211ull;
    }
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path song, model_path;
  bool first_run = false, job_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc) model_path = argv[++i];
    else if (std::strcmp(argv[i], "--first-run") == 0) first_run = true;
    else if (std::strcmp(argv[i], "--job-only") == 0) job_only = true;
    else song = argv[i];
  }
  std::string tmpl = (fs::temp_directory_path() / "lirra-bench-XXXXXX").string();
  fs::path tmp = mkdtemp(tmpl.data());
  if (song.empty()) {
    fs::path script = fs::path(LIRRA_SOURCE_DIR) / "tools" / "make_sample.sh";
    std::string cmd = "'" + script.string() + "' '" + (tmp / "sample.flac").string() + "' && sox -q '" +
                      (tmp / "sample.flac").string() + "' '" + (tmp / "song.wav").string() + "' repeat 22";
    if (std::system(cmd.c_str()) != 0) return die("could not make the benchmark song");
    song = tmp / "song.wav";
  }

  lirra::Stopwatch clock;
  auto model = amt::Model::load(model_path);
  const double t_load = clock.ms();
  if (!model) return die(model.error().full());

  if (!first_run) {
    // Three seconds of a tone, at the decoder's usual rate.
    audio::Mono warm{std::vector<float>(3 * 44100), 44100};
    for (size_t i = 0; i < warm.samples.size(); ++i)
      warm.samples[i] = 0.3f * static_cast<float>((i % 100) < 50 ? 1 : -1);
    auto r = model->transcribe(std::move(warm), nullptr);
    if (!r || !r->has_value()) return die("the warm-up job failed");
  }

  // The job.
  const double base = resident_mib();
  std::map<std::string, double> stages;
  const double cpu_before = cpu_seconds();
  clock.restart();
  auto out = model->transcribe_file(song, nullptr, {}, {},
                                    [&](const char* s, double ms) { stages[s] = ms; });
  if (!out || !out->has_value()) return die(out ? "transcription cancelled" : out.error().full());
  const double seconds = (*out)->duration;
  std::vector<amt::Part> parts;
  parts.push_back({"notes", std::move((*out)->notes), std::move((*out)->onsets)});
  out->reset();
  lirra::Stopwatch estimate;
  const amt::SongEstimate estimated = amt::estimate_song(parts);
  stages["tempo and key"] = estimate.ms();
  lirra::Stopwatch writers;
  if (auto r = amt::write_song(parts, estimated, tmp / "song.mid", tmp / "song.musicxml"); !r) {
    return die(r.error().full());
  }
  const double t_write = writers.ms();
  const double whole = clock.ms();
  const double cpu = cpu_seconds() - cpu_before;
  const double peak = peak_mib();
  const uint64_t out_digest = digest({tmp / "song.mid", tmp / "song.musicxml"});
  const size_t note_count = parts[0].notes.size();
  const uint64_t rows = parts[0].onsets.rows;
  parts.clear();

  // The model alone, over the same windows.
  auto decoded = audio::decode_audio_mono(song);
  if (!decoded) return die(decoded.error().full());
  auto resampled = audio::resample_to_model_rate(decoded->samples, decoded->rate);
  if (!resampled) return die(resampled.error().full());
  std::vector<float>().swap(decoded->samples);
  const uint64_t converted = resampled->size();
  const uint64_t windows = amt::window_count(converted, audio::kModelRate);
  double model_ms = -1;
  if (!job_only) {
    audio::Mono at_model_rate{std::move(*resampled), audio::kModelRate};
    clock.restart();
    auto model_out = model->activations(std::move(at_model_rate));
    model_ms = clock.ms();
    if (!model_out || !model_out->has_value()) return die("the model-alone pass failed");
  }

  // What the job cannot do without: the converted audio and the three
  // activation matrices.
  const double need_mib =
      (static_cast<double>(converted) + static_cast<double>(rows) * (88 + 88 + 264)) * 4.0 /
      (1024.0 * 1024.0);

  // Everything in the job but its model stage, measured in the same run.
  const double outside = whole - stages["inference"];
  std::printf("song: %.1f s, %zu notes, %lu windows\n", seconds, note_count,
              static_cast<unsigned long>(windows));
  std::printf("  decode          %9.1f ms\n", stages["decode"]);
  std::printf("  resample        %9.1f ms\n", stages["resample"]);
  std::printf("  inference       %9.1f ms (the model alone %.1f ms, %.2f ms per window)\n",
              stages["inference"], model_ms, model_ms / static_cast<double>(windows));
  std::printf("  notes           %9.1f ms\n", stages["notes"]);
  std::printf("  tempo and key   %9.1f ms\n", stages["tempo and key"]);
  std::printf("  writers         %9.1f ms\n", t_write);
  std::printf("  whole job       %9.1f ms (%.1fx real time; model loading %.1f ms not included)\n", whole,
              seconds * 1000.0 / whole, t_load);
  std::printf("  outside the model: %.1f ms = %.1f%% of the model stage\n", outside,
              outside * 100.0 / stages["inference"]);
  std::printf("  CPU %.2f s; peak memory %.0f MiB, %.0f MiB above the loaded session, %.2fx the %.0f MiB of\n"
              "  converted audio and matrices\n",
              cpu, peak, peak - base, (peak - base) / need_mib, need_mib);
  std::printf(
      "bench: seconds=%.3f notes=%zu windows=%lu model_ms=%.1f whole_ms=%.1f outside_pct=%.2f "
      "decode_ms=%.1f resample_ms=%.1f inference_ms=%.1f notes_ms=%.1f tempo_key_ms=%.1f "
      "writers_ms=%.1f cpu_s=%.3f peak_mib=%.1f base_mib=%.1f need_mib=%.1f digest=%016llx\n",
      seconds, note_count, static_cast<unsigned long>(windows), model_ms, whole,
      outside * 100.0 / stages["inference"],
      stages["decode"], stages["resample"], stages["inference"], stages["notes"], stages["tempo and key"],
      t_write, cpu, peak, base, need_mib, static_cast<unsigned long long>(out_digest));
  fs::remove_all(tmp);
  return 0;
}
