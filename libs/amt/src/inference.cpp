#include "inference.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "lirra/cpus.h"
#include "lirra/stopwatch.h"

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

// Columns of the outputs in kOutputNames's order.
constexpr std::array<uint64_t, 3> kOutputCols = {kNoteBins, kNoteBins, kContourBins};
// Floats of one window's kept frames of all three outputs.
constexpr uint64_t kWindowRowsSize = kKeptFrames * (kNoteBins + kNoteBins + kContourBins);

// The first sample window w reads (negative: leading zeros) and one past the
// last it can read.
int64_t window_first(uint64_t w) {
  return static_cast<int64_t>(w * kWindowHop) - static_cast<int64_t>(kLeadingSilence);
}
uint64_t window_end(uint64_t w) {
  return static_cast<uint64_t>(window_first(w) + static_cast<int64_t>(kWindowLength));
}

// buffer[s] = samples[w * hop + s - 3840] where that exists, else 0.
void fill_window(std::span<const float> samples, uint64_t w, std::vector<float>& buffer) {
  const auto n = static_cast<int64_t>(samples.size());
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  const int64_t first = window_first(w);
  const int64_t from = std::max<int64_t>(first, 0);
  const int64_t to = std::min<int64_t>(first + static_cast<int64_t>(kWindowLength), n);
  if (to > from) {
    std::memcpy(buffer.data() + (from - first), samples.data() + from,
                static_cast<size_t>(to - from) * sizeof(float));
  }
}

// Runs the model on one filled window and copies its kept frames of note,
// onset and contour to `targets` (142 rows of each, contiguous). Calls with
// different targets may run at once.
lirra::Result<void> run_window(OrtSession* session, std::vector<float>& buffer,
                               const std::array<float*, 3>& targets) {
  const char* input_names[] = {kInputName};
  const std::vector<int64_t> input_shape = {1, static_cast<int64_t>(kWindowLength), 1};

  LIRRA_TRY(ort::Value input, ort::float_tensor(buffer.data(), buffer.size(), input_shape));
  const OrtValue* inputs[] = {input.get()};
  std::array<OrtValue*, 3> raw_outputs = {nullptr, nullptr, nullptr};
  OrtStatus* status = ort::A().Run(session, nullptr, input_names, inputs, 1, kOutputNames.data(),
                                   kOutputNames.size(), raw_outputs.data());
  std::array<ort::Value, 3> outputs;
  for (size_t i = 0; i < outputs.size(); ++i) outputs[i].reset(raw_outputs[i]);
  LIRRA_TRY_VOID(ort::check(status));

  for (size_t i = 0; i < outputs.size(); ++i) {
    const uint64_t cols = kOutputCols[i];
    LIRRA_TRY(const float* data,
              ort::float_data(outputs[i].get(), {1, static_cast<int64_t>(kFramesPerWindow),
                                                 static_cast<int64_t>(cols)}));
    std::memcpy(targets[i], data + kFirstKeptFrame * cols, kKeptFrames * cols * sizeof(float));
  }
  return lirra::Ok();
}

// Where window w's kept frames go in the stitched matrices.
std::array<float*, 3> rows_of(const std::array<FrameMatrix*, 3>& m, uint64_t w) {
  return {m[0]->row(kKeptFrames * w), m[1]->row(kKeptFrames * w), m[2]->row(kKeptFrames * w)};
}

// Windows handed to worker threads. The calling thread reports progress and
// releases window w only after reporting it, and keeps no more windows
// released than there are workers, so a report still comes before its window
// starts.
class WindowPool {
 public:
  WindowPool(uint64_t windows, size_t workers) : windows_(windows), workers_(workers) {}
  // A pool whose window count is told later (set_windows).
  explicit WindowPool(size_t workers) : WindowPool(std::numeric_limits<uint64_t>::max(), workers) {}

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

  // Waits until every released window has finished; false when the work
  // has stopped.
  bool wait_idle() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return stopped_ || finished_ == released_; });
    return !stopped_;
  }

  void set_windows(uint64_t windows) {
    {
      std::lock_guard lock(m_);
      windows_ = windows;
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

  uint64_t windows_;  // max() while unknown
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
  // Before the pool: its runs end first.
  const ort::WorkingMemoryRelease release;

  const size_t workers =
      static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(s.parallel_runs, 1), windows));
  if (workers == 1) {
    std::vector<float> buffer(kWindowLength);
    for (uint64_t w = 0; w < windows; ++w) {
      if (!go_on(w, windows)) return std::optional<ModelOutput>();
      fill_window(samples, w, buffer);
      LIRRA_TRY_VOID(run_window(s.session.get(), buffer, rows_of(targets, w)));
    }
  } else {
    WindowPool pool(windows, workers);
    pool.start([&s, samples, &targets, buffer = std::vector<float>(kWindowLength)](
                   uint64_t w) mutable {
      fill_window(samples, w, buffer);
      return run_window(s.session.get(), buffer, rows_of(targets, w));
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

namespace {

// The samples a producer thread has made so far, in blocks that never move,
// so windows read them while more arrive.
class Feed {
 public:
  // The producer's sink: appends, or false once the feed was aborted.
  bool append(std::span<const float> piece) {
    {
      std::lock_guard lock(m_);
      if (aborted_) return false;
      while (!piece.empty()) {
        const uint64_t at = size_ % kBlock;
        if (at == 0) blocks_.push_back(std::make_unique<float[]>(kBlock));
        const size_t take = std::min<size_t>(piece.size(), kBlock - at);
        std::memcpy(blocks_.back().get() + at, piece.data(), take * sizeof(float));
        size_ += take;
        piece = piece.subspan(take);
      }
    }
    cv_.notify_all();
    return true;
  }

  void end(lirra::Result<bool> result) {
    {
      std::lock_guard lock(m_);
      result_.emplace(std::move(result));
    }
    cv_.notify_all();
  }

  void abort() {
    std::lock_guard lock(m_);
    aborted_ = true;
  }

  // Waits up to `patience` until `need` samples exist or the producer ended;
  // true when either holds.
  bool wait_for(uint64_t need, std::chrono::milliseconds patience) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, patience, [&] { return result_ || size_ >= need; });
  }

  bool ended() {
    std::lock_guard lock(m_);
    return result_.has_value();
  }
  // Ended with the whole signal made.
  bool ended_well() {
    std::lock_guard lock(m_);
    return result_ && result_->ok() && **result_;
  }
  uint64_t size() {
    std::lock_guard lock(m_);
    return size_;
  }
  // The producer's result; only once ended().
  lirra::Result<bool> take_result() {
    std::lock_guard lock(m_);
    return std::move(*result_);
  }

  // fill_window over the samples present (all window w reads, or the whole
  // signal once it has ended).
  void fill(uint64_t w, std::vector<float>& buffer) {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    std::vector<const float*> blocks;
    uint64_t n = 0;
    const int64_t first = window_first(w);
    const uint64_t from = static_cast<uint64_t>(std::max<int64_t>(first, 0));
    {
      std::lock_guard lock(m_);
      n = std::min(size_, window_end(w));
      for (uint64_t b = from / kBlock; b * kBlock < n; ++b) blocks.push_back(blocks_[b].get());
    }
    for (uint64_t at = from; at < n;) {
      const uint64_t b = at / kBlock - from / kBlock, off = at % kBlock;
      const uint64_t take = std::min(kBlock - off, n - at);
      std::memcpy(buffer.data() + (static_cast<int64_t>(at) - first), blocks[b] + off,
                  take * sizeof(float));
      at += take;
    }
  }

 private:
  static constexpr uint64_t kBlock = uint64_t{1} << 16;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<float[]>> blocks_;
  uint64_t size_ = 0;
  bool aborted_ = false;
  std::optional<lirra::Result<bool>> result_;
};

}  // namespace

lirra::Result<std::optional<StreamedActivations>> infer_activations_streamed(
    TranscriptionSession& s, const SampleProducer& produce, const ProgressFn& progress,
    const lirra::StopFn& stop) {
  using Streamed = std::optional<StreamedActivations>;
  if (!s.session) return lirra::Error("ort: no session");
  lirra::Stopwatch clock;
  auto go_on = [&](uint64_t done, uint64_t total) { return !progress || progress(done, total); };
  auto stopped = [&] { return stop && stop(); };

  Feed feed;
  std::thread producer([&] {
    feed.end(produce([&feed](std::span<const float> piece) { return feed.append(piece); }));
  });

  StreamedActivations result;
  ModelOutput& out = result.output;
  const std::array<FrameMatrix*, 3> targets = {&out.note, &out.onset, &out.contour};
  // Windows released before the length was known keep their rows here until
  // the matrices exist; later ones write into the matrices.
  std::atomic<uint64_t> direct_from{std::numeric_limits<uint64_t>::max()};
  std::mutex early_m;
  std::vector<std::unique_ptr<float[]>> early;

  // Before the pool: its runs end first.
  const ort::WorkingMemoryRelease release;
  WindowPool pool(std::max<size_t>(s.parallel_runs, 1));
  pool.start([&, buffer = std::vector<float>(kWindowLength)](uint64_t w) mutable
             -> lirra::Result<void> {
    feed.fill(w, buffer);
    if (w >= direct_from.load()) return run_window(s.session.get(), buffer, rows_of(targets, w));
    float* rows = nullptr;
    {
      std::lock_guard lock(early_m);
      rows = early[w].get();
    }
    return run_window(s.session.get(), buffer,
                      {rows, rows + kKeptFrames * kNoteBins, rows + 2 * kKeptFrames * kNoteBins});
  });

  // Ends the producer (at once when `abort`, else when it is done) and the
  // pool. The producer's error, when it had one, comes first.
  struct Ending {
    std::optional<lirra::Error> error;
    bool whole = false;  // the producer reached the end
  };
  auto wind_up = [&](bool abort) -> Ending {
    if (abort) {
      feed.abort();
      pool.stop();
    }
    producer.join();
    std::optional<lirra::Error> window_error = pool.finish();
    lirra::Result<bool> made = feed.take_result();
    if (!made.ok()) return {std::move(made).error(), false};
    return {std::move(window_error), *made};
  };

  constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();
  uint64_t windows = kUnknown;  // known once the feed has ended
  uint64_t n = 0;
  bool cancelled = false;
  for (uint64_t w = 0; w < windows; ++w) {
    if (windows == kUnknown) {
      // Every sample window w reads, or the end of the signal.
      while (!feed.wait_for(window_end(w), std::chrono::milliseconds(50))) {
        if (stopped()) {
          cancelled = true;
          break;
        }
      }
      if (cancelled) break;
      if (feed.ended()) {
        if (!feed.ended_well()) {
          // The producer's error is the result: no report, no more windows.
          pool.stop();
          break;
        }
        // The length is known: the matrices can be made.
        n = feed.size();
        if (n == 0) {
          pool.set_windows(0);
          break;
        }
        windows = window_count(n);
        // The windows under way finish first; then their rows move into the
        // matrices one window at a time, so no rows are ever held twice.
        if (!pool.wait_idle()) break;  // a window failed
        for (size_t i = 0; i < targets.size(); ++i) {
          FrameMatrix& m = *targets[i];
          m.rows = kKeptFrames * windows;
          m.cols = kOutputCols[i];
          m.data.reserve(m.rows * m.cols);
        }
        for (std::unique_ptr<float[]>& rows : early) {
          const float* from = rows.get();
          for (size_t i = 0; i < targets.size(); ++i) {
            const uint64_t size = kKeptFrames * kOutputCols[i];
            targets[i]->data.insert(targets[i]->data.end(), from, from + size);
            from += size;
          }
          rows.reset();
        }
        for (FrameMatrix* m : targets) m->data.resize(m->rows * m->cols);
        direct_from.store(w);
        pool.set_windows(windows);
        if (w == windows) break;
      } else if (stopped()) {
        cancelled = true;
        break;
      }
    }
    if (!pool.wait_for_room()) break;  // a window failed
    if (windows != kUnknown) {
      if (!go_on(w, windows)) {
        cancelled = true;
        break;
      }
    } else {
      std::lock_guard lock(early_m);
      early.push_back(std::make_unique<float[]>(kWindowRowsSize));
    }
    if (w == 0) result.lead_ms = clock.ms();
    pool.release(w);
  }
  if (cancelled) {
    (void)wind_up(true);
    return Streamed();
  }
  Ending ending = wind_up(false);
  if (ending.error) return std::move(*ending.error);
  if (!ending.whole) return Streamed();
  if (n == 0) return lirra::Error("empty input");

  (void)go_on(windows, windows);

  const uint64_t rows = stitched_rows(n);
  for (FrameMatrix* m : targets) {
    m->rows = rows;
    m->data.resize(rows * m->cols);
  }
  result.samples = n;
  return Streamed(std::move(result));
}

lirra::Result<std::unique_ptr<TranscriptionSession>> load_transcription_model(
    const std::filesystem::path& path) {
  if (path.empty()) return load_transcription_model();
  LIRRA_TRY(std::string bytes, lirra::read_file(path));
  return load_transcription_model_from(std::as_bytes(std::span<const char>(bytes)));
}

}  // namespace amt
