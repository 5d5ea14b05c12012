#include "amt/inference.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "lirra/cpus.h"

#include "lirra/files.h"
#include "model_embed.h"

namespace amt {

namespace ort = lirra::ort;

uint64_t stitched_rows(uint64_t n) {
  if (n == 0) return 0;
  // Rows are in sample order, so the kept ones are a prefix: every full
  // window before the one whose kept span holds the last sample, then the
  // frames of that window that start before n.
  const uint64_t last = (n - 1) / kWindowHop;
  const uint64_t rest = n - last * kWindowHop;
  return last * kKeptFrames + std::min(kKeptFrames, (rest + kFrameHop - 1) / kFrameHop);
}

std::span<const std::byte> builtin_model_bytes() {
  return {reinterpret_cast<const std::byte*>(detail::kBuiltinModel), detail::kBuiltinModelSize};
}

lirra::Result<std::unique_ptr<TranscriptionSession>> load_transcription_model_from(
    std::span<const std::byte> bytes) {
  // One thread per run and one run per usable CPU: windows are independent,
  // and whole runs side by side scale better than one run split over threads.
  LIRRA_TRY(ort::SessionOptions opts, ort::make_session_options(ORT_ENABLE_LAYOUT, 1));
  LIRRA_TRY(ort::Session session, ort::session_from_memory(bytes.data(), bytes.size(), *opts));
  auto s = std::make_unique<TranscriptionSession>();
  s->session = std::move(session);
  s->parallel_runs = lirra::usable_cpus();
  return s;
}

lirra::Result<std::unique_ptr<TranscriptionSession>> load_transcription_model() {
  return load_transcription_model_from(builtin_model_bytes());
}

namespace {

// Outputs in the order they are copied.
constexpr std::array<const char*, 3> kOutputNames = {kNoteOutputName, kOnsetOutputName,
                                                     kContourOutputName};

// Runs the model on window w of `samples` and copies its kept frames into
// `targets` (note, onset, contour), rows 142w onwards. Calls for different
// windows touch different rows and may run at once.
lirra::Result<void> run_window(OrtSession* session, std::span<const float> samples, uint64_t w,
                               std::vector<float>& buffer,
                               const std::array<FrameMatrix*, 3>& targets) {
  const auto n = static_cast<int64_t>(samples.size());
  const char* input_names[] = {kInputName};
  const std::vector<int64_t> input_shape = {1, static_cast<int64_t>(kWindowLength), 1};

  // buffer[s] = samples[w * hop + s - 3840] where that exists, else 0.
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  const int64_t first = static_cast<int64_t>(w * kWindowHop) - static_cast<int64_t>(kLeadingSilence);
  const int64_t from = std::max<int64_t>(first, 0);
  const int64_t to = std::min<int64_t>(first + static_cast<int64_t>(kWindowLength), n);
  if (to > from) {
    std::memcpy(buffer.data() + (from - first), samples.data() + from,
                static_cast<size_t>(to - from) * sizeof(float));
  }

  LIRRA_TRY(ort::Value input, ort::float_tensor(buffer.data(), buffer.size(), input_shape));
  const OrtValue* inputs[] = {input.get()};
  std::array<OrtValue*, 3> raw_outputs = {nullptr, nullptr, nullptr};
  OrtStatus* status = ort::A().Run(session, nullptr, input_names, inputs, 1, kOutputNames.data(),
                                   kOutputNames.size(), raw_outputs.data());
  std::array<ort::Value, 3> outputs;
  for (size_t i = 0; i < outputs.size(); ++i) outputs[i].reset(raw_outputs[i]);
  LIRRA_TRY_VOID(ort::check(status));

  for (size_t i = 0; i < outputs.size(); ++i) {
    FrameMatrix& m = *targets[i];
    const int64_t cols = static_cast<int64_t>(m.cols);
    LIRRA_TRY(const float* data,
              ort::float_data(outputs[i].get(), {1, static_cast<int64_t>(kFramesPerWindow), cols}));
    std::memcpy(m.row(kKeptFrames * w), data + kFirstKeptFrame * m.cols,
                kKeptFrames * m.cols * sizeof(float));
  }
  return lirra::Ok();
}

// Windows handed to worker threads. The calling thread reports progress and
// releases window w only after reporting it, and keeps no more windows
// released than there are workers, so a report still comes before its window
// starts.
class WindowPool {
 public:
  WindowPool(uint64_t windows, size_t workers) : windows_(windows), workers_(workers) {}

  ~WindowPool() {
    stop();
    for (std::thread& t : threads_) t.join();
  }

  template <class Run>
  void start(Run run) {
    for (size_t i = 0; i < workers_; ++i) threads_.emplace_back([this, run]() mutable { work(run); });
  }

  // Waits until window w may be released; false when the work has stopped.
  bool wait_for_room() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return stopped_ || released_ - finished_ < workers_; });
    return !stopped_;
  }

  void release(uint64_t w) {
    {
      std::lock_guard lock(m_);
      released_ = w + 1;
    }
    cv_.notify_all();
  }

  void stop() {
    {
      std::lock_guard lock(m_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

  // Waits for every worker; the error of the earliest window that failed.
  std::optional<lirra::Error> finish() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    if (failure_) return std::move(failure_->second);
    return std::nullopt;
  }

 private:
  template <class Run>
  void work(Run& run) {
    for (;;) {
      uint64_t w = 0;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return stopped_ || next_ < released_ || next_ == windows_; });
        if (stopped_ || next_ == windows_) return;
        w = next_++;
      }
      lirra::Result<void> r = run(w);
      {
        std::lock_guard lock(m_);
        ++finished_;
        if (!r.ok()) {
          if (!failure_ || w < failure_->first) failure_.emplace(w, std::move(r).error());
          stopped_ = true;
        }
      }
      cv_.notify_all();
    }
  }

  const uint64_t windows_;
  const size_t workers_;
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t released_ = 0;  // windows 0 .. released_ - 1 may start
  uint64_t next_ = 0;      // the next window a worker takes
  uint64_t finished_ = 0;
  bool stopped_ = false;   // cancelled or failed
  std::optional<std::pair<uint64_t, lirra::Error>> failure_;
  std::vector<std::thread> threads_;
};

}  // namespace

lirra::Result<std::optional<ModelOutput>> infer_activations(TranscriptionSession& s,
                                                            std::span<const float> samples,
                                                            const ProgressFn& progress) {
  const uint64_t n = samples.size();
  if (n == 0) return lirra::Error("empty input");
  if (!s.session) return lirra::Error("ort: no session");
  auto go_on = [&](uint64_t done, uint64_t total) { return !progress || progress(done, total); };

  const uint64_t windows = window_count(n);
  ModelOutput out;
  out.note = FrameMatrix(kKeptFrames * windows, kNoteBins);
  out.onset = FrameMatrix(kKeptFrames * windows, kNoteBins);
  out.contour = FrameMatrix(kKeptFrames * windows, kContourBins);
  const std::array<FrameMatrix*, 3> targets = {&out.note, &out.onset, &out.contour};

  const size_t workers =
      static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(s.parallel_runs, 1), windows));
  if (workers == 1) {
    std::vector<float> buffer(kWindowLength);
    for (uint64_t w = 0; w < windows; ++w) {
      if (!go_on(w, windows)) return std::optional<ModelOutput>();
      LIRRA_TRY_VOID(run_window(s.session.get(), samples, w, buffer, targets));
    }
  } else {
    WindowPool pool(windows, workers);
    pool.start([&s, samples, &targets, buffer = std::vector<float>(kWindowLength)](
                   uint64_t w) mutable {
      return run_window(s.session.get(), samples, w, buffer, targets);
    });
    bool cancelled = false;
    for (uint64_t w = 0; w < windows; ++w) {
      if (!pool.wait_for_room()) break;
      if (!go_on(w, windows)) {
        cancelled = true;
        pool.stop();
        break;
      }
      pool.release(w);
    }
    if (auto error = pool.finish()) return std::move(*error);
    if (cancelled) return std::optional<ModelOutput>();
  }
  (void)go_on(windows, windows);

  const uint64_t rows = stitched_rows(n);
  for (FrameMatrix* m : targets) {
    m->rows = rows;
    m->data.resize(rows * m->cols);
  }
  return std::optional<ModelOutput>(std::move(out));
}

lirra::Result<std::unique_ptr<TranscriptionSession>> load_transcription_model(
    const std::filesystem::path& path) {
  if (path.empty()) return load_transcription_model();
  LIRRA_TRY(std::string bytes, lirra::read_file(path));
  return load_transcription_model_from(std::as_bytes(std::span<const char>(bytes)));
}

}  // namespace amt
