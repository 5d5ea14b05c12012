// Separation overhead benchmark: runs a whole song through a separator and
// reports how much of the time is spent outside the model's own runs (segment
// buffers, overlap-add, normalisation, result buffers), and the peak memory.
//
//   stems_separate_bench [seconds] [model.onnx ...]
//
// Defaults: a 3-minute song; the six-stem test model, then the same model with
// the computing load of a real separation network added (same output). Each
// model separates the song three times; the median run is reported.
//
// "Outside" is wall-clock time, which other load on the machine stretches
// (the runtime's worker threads spin after each run, too); the calling
// thread's CPU time outside the runs measures the library's own work alone.

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/geometry.h"
#include "lirra/stopwatch.h"
#include "stems/separator.h"

namespace {

struct Figures {
  double total = 0;
  double model = 0;
  double outside_cpu = 0;  // the calling thread's CPU time outside the runs
  uint64_t runs = 0;
};

bool bench(const std::string& model, const audio::Stereo& song, int repeats) {
  auto sep = stems::Separator::load({model}, false);
  if (!sep.ok()) {
    std::fprintf(stderr, "load %s: %s\n", model.c_str(), sep.error().full().c_str());
    return false;
  }
  std::vector<Figures> all;
  size_t stem_count = 0;
  double checksum = 0;
  for (int r = 0; r < repeats; ++r) {
    stems::detail::RunClock clock;
    const lirra::Stopwatch started;
    const double cpu_started = stems::detail::thread_cpu_seconds();
    auto out = stems::detail::separate(*sep, song, [](uint64_t, uint64_t) { return true; }, &clock);
    const double total = started.seconds();
    const double cpu = stems::detail::thread_cpu_seconds() - cpu_started;
    if (!out.ok() || !out->has_value()) {
      std::fprintf(stderr, "separate: %s\n", out.ok() ? "cancelled" : out.error().full().c_str());
      return false;
    }
    stem_count = (**out).size();
    checksum = 0;
    for (const auto& stem : **out) {
      for (float v : stem.audio.left) checksum += v;
      for (float v : stem.audio.right) checksum -= v;
    }
    all.push_back({total, clock.model_seconds, cpu - clock.model_thread_seconds, clock.runs});
  }
  std::sort(all.begin(), all.end(), [](const Figures& a, const Figures& b) {
    return a.total - a.model < b.total - b.model;
  });
  const Figures& f = all[all.size() / 2];
  const double outside = f.total - f.model;
  const double per_run = 1000.0 / static_cast<double>(f.runs);
  std::printf("model          %s (%zu stems)\n", model.c_str(), stem_count);
  std::printf("  model runs   %llu, %.3f s (%.1f ms per run)\n",
              static_cast<unsigned long long>(f.runs), f.model, f.model * per_run);
  std::printf("  outside      %.3f s (%.1f ms per run); CPU time %.3f s (%.1f ms per run)\n",
              outside, outside * per_run, f.outside_cpu, f.outside_cpu * per_run);
  std::printf("  whole        %.3f s, outside share %.2f %% (by CPU time %.2f %%) (median of %d)\n",
              f.total, 100.0 * outside / f.total, 100.0 * f.outside_cpu / (f.model + f.outside_cpu),
              repeats);
  std::printf("  checksum     %.6e\n", checksum);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 180.0;
  std::vector<std::string> models(argv + std::min(argc, 2), argv + argc);
  if (models.empty()) models = {LIRRA_STEMS_BENCH_DATA "/six_stems.onnx",
                                LIRRA_STEMS_BENCH_DATA "/six_stems_compute.onnx"};
  const size_t n = static_cast<size_t>(seconds * audio::kStereoRate);

  audio::Stereo song;
  song.left.resize(n);
  song.right.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / audio::kStereoRate;
    song.left[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 220.0 * t));
    song.right[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 330.0 * t));
  }
  std::printf("song           %.1f s, %zu frames per channel\n", seconds, n);
  for (const std::string& m : models) {
    if (!bench(m, song, 3)) return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory    %.1f MiB (input %.1f MiB, six stems %.1f MiB)\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0,
              2.0 * static_cast<double>(n) * sizeof(float) / (1 << 20),
              12.0 * static_cast<double>(n) * sizeof(float) / (1 << 20));
  return 0;
}
