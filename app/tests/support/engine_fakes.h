// Test doubles for the job engine: a recording event sink, a recording usage
// recorder, a settable clock, a scriptable backend and a harness that runs a
// worker on a thread of its own. Header-only; used by tests.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/engine/engine.h"
#include "app/services/startup.h"
#include "app/engine/backend.h"
#include "app/events.h"
#include "audio/geometry.h"
#include "audio/types.h"
#include "lirra/fatal.h"
#include "lirra/files.h"
#include "lirra/json.h"
#include "stems/separator.h"
#include "temp_dir.h"

namespace app::testing {

struct RecordedEvent {
  std::string name;
  lirra::ordered_json payload;
};

// Keeps every event in order; can be told to report failures.
class RecordingEventSink : public EventSink {
 public:
  lirra::Result<void> emit(std::string name, lirra::ordered_json payload) override {
    {
      std::lock_guard lock(m_);
      events_.push_back({std::move(name), std::move(payload)});
    }
    cv_.notify_all();
    if (fail_emits) return lirra::Error("window is gone");
    return lirra::Ok();
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  // "name payload" per event, compact JSON.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name + " " + lirra::dump_compact(e.payload));
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name);
    return out;
  }
  void clear() {
    std::lock_guard lock(m_);
    events_.clear();
  }

  // Waits until `pred` holds over the events (false after `timeout`).
  bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }
  // Waits for `count` events named `name`.
  bool wait_count(const std::string& name, size_t count) {
    return wait_for([&](const std::vector<RecordedEvent>& ev) {
      return static_cast<size_t>(std::count_if(ev.begin(), ev.end(), [&](const RecordedEvent& e) {
               return e.name == name;
             })) >= count;
    });
  }
  // Waits for an "amt:status" with `state`, counting from the `nth` such one.
  bool wait_status(const std::string& state, size_t nth = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait_for(
        [&](const std::vector<RecordedEvent>& ev) {
          size_t seen = 0;
          for (const auto& e : ev) {
            if (e.name == "amt:status" && e.payload["state"] == state && ++seen >= nth) return true;
          }
          return false;
        },
        timeout);
  }

  std::atomic<bool> fail_emits{false};

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

// Usage events go into the sink's log as "usage:{name}" {"value": v}, so that
// their place among the events shows.
class RecordingUsage : public UsageRecorder {
 public:
  explicit RecordingUsage(std::shared_ptr<RecordingEventSink> log) : log_(std::move(log)) {}
  void track(const std::string& name) override {
    (void)log_->emit("usage:" + name, lirra::ordered_json::object());
  }
  void track_value(const std::string& name, double value) override {
    lirra::ordered_json j;
    j["value"] = value;
    (void)log_->emit("usage:" + name, std::move(j));
  }

 private:
  std::shared_ptr<RecordingEventSink> log_;
};

// A monotonic clock that moves only when told (or by a fixed step per read).
class FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return base_ + std::chrono::nanoseconds(offset_ns_.fetch_add(step_ns.load()));
  }
  void advance(std::chrono::nanoseconds d) { offset_ns_ += d.count(); }
  MonotonicClock fn() {
    return [this] { return now(); };
  }
  // Added after every read.
  std::atomic<int64_t> step_ns{0};

 private:
  std::chrono::steady_clock::time_point base_{std::chrono::hours(1000)};
  mutable std::atomic<int64_t> offset_ns_{0};
};

// A backend whose every operation can be scripted. Defaults: inputs are read
// from files that exist (content ignored), signals keep their first sample as
// a marker that picks the notes, writers write small text files.
class FakeBackend : public EngineBackend {
 public:
  explicit FakeBackend(DataDirFn data_dir) : data_dir_(std::move(data_dir)) {}

  // --- script ---
  std::function<lirra::Result<void>()> model_load = [] { return lirra::Ok(); };
  uint32_t decoded_rate = 22050;
  size_t decoded_samples = 22050;
  float decoded_marker = 1.0f;
  size_t stereo_frames = 44100;
  // The loaded audio needs converting: load_stereo_44k asks its stop check.
  bool load_converts = false;
  // Decoding the song asks the job's stop check (a real decoder does between frames).
  bool decode_asks_stop = false;
  std::vector<std::string> stem_names{"drums", "bass", "other", "vocals"};
  bool gpu_load_fails = false;
  bool cpu_load_fails = false;
  bool provider_attaches = true;
  // Notes per signal marker (the first sample of the model's input).
  std::function<std::vector<amt::NoteEvent>(float marker)> notes_for = [](float) {
    return std::vector<amt::NoteEvent>{{0.5, 1.0, 60, 0.8, std::nullopt}};
  };
  std::optional<double> tempo = 100.0;
  std::optional<amt::KeyEstimate> key = amt::KeyEstimate{9, true};
  // Called before every progress call of a model run or a separation.
  std::function<void(const std::string& stage, uint64_t done, uint64_t total)> before_progress;
  // Called when a run stops because its callback answered false.
  std::function<void()> on_cancelled;
  // Paths whose write fails (matched against the file name).
  std::vector<std::string> failing_writes;
  bool musicxml_fails = false;
  // What probe_length tells (nothing by default: no memory check).
  std::optional<audio::AudioLength> probed;
  // The length decoding meets that the container did not vouch for: when
  // set, decoding asks the job's growth check with it, as a real decode asks
  // before keeping such frames, and fails with its error.
  std::optional<audio::AudioLength> unvouched;
  lirra::Result<void> separate_error = lirra::Ok();

  // --- record ---
  struct Written {
    std::string kind;  // "midi", "xml", "wav"
    std::vector<std::string> track_names;
    double bpm = 0;
    int fifths = 0;
    audio::Stereo audio;
  };
  std::map<std::filesystem::path, Written> written() const {
    std::lock_guard lock(m_);
    return written_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }
  std::vector<uint64_t> tempo_rows() const {
    std::lock_guard lock(m_);
    return tempo_rows_;
  }

  // --- EngineBackend ---
  lirra::Result<std::unique_ptr<TranscriptionSession>> load_transcription_model() override {
    log("load_transcription_model");
    if (auto r = model_load(); !r.ok()) return std::move(r).error();
    return std::unique_ptr<TranscriptionSession>(new Session(this));
  }
  amt::SongEstimate estimate_song(std::span<const amt::Part> parts) override {
    std::lock_guard lock(m_);
    bool any_notes = false;
    for (const auto& p : parts) {
      tempo_rows_.push_back(p.onsets.rows);
      any_notes = any_notes || !p.notes.empty();
    }
    return {tempo, any_notes ? key : std::nullopt};
  }
  lirra::Result<void> write_song(std::span<const amt::Part> parts, const amt::SongEstimate& song,
                                 const lirra::Destination& midi,
                                 const lirra::Destination& score) override {
    Written w{"midi", {}, song.file_bpm(), 0, {}};
    for (const auto& p : parts) {
      if (!p.notes.empty()) w.track_names.push_back(p.name);
    }
    if (w.track_names.empty()) return lirra::Error("no notes detected in this track");
    if (auto r = write(midi, w); !r.ok()) return r;
    if (musicxml_fails) return lirra::Error("writing " + score.path().string());
    w.kind = "xml";
    w.fifths = song.key_fifths();
    return write(score, std::move(w));
  }
  lirra::Result<void> write_part_midi(const amt::Part&, const amt::SongEstimate& song,
                                      const lirra::Destination& path) override {
    return write(path, Written{"midi", {"track"}, song.file_bpm(), 0, {}});
  }
  lirra::Result<std::filesystem::path> stems_model_path() override {
    auto d = data_dir_();
    return app::stems_model_path(d.ok() ? std::optional<std::filesystem::path>(*d) : std::nullopt);
  }
  lirra::Result<std::unique_ptr<StemSeparator>> load_separator(const std::filesystem::path&,
                                                               bool gpu) override {
    log(std::string("load_separator gpu=") + (gpu ? "1" : "0"));
    if (gpu && gpu_load_fails) return lirra::Error("ort: no adapter");
    if (!gpu && cpu_load_fails) return lirra::Error("ort: model damaged");
    return std::unique_ptr<StemSeparator>(new Separator(this, gpu && provider_attaches));
  }
  std::optional<audio::AudioLength> probe_length(const std::filesystem::path&) override {
    log("probe_length");
    return probed;
  }
  lirra::Result<std::optional<audio::Stereo>> load_stereo_44k(
      const std::filesystem::path& path, const lirra::StopFn& stop,
      const audio::GrowthCheck& growth) override {
    log("load_stereo_44k");
    if (!std::filesystem::exists(path)) return opening_error(path);
    if (auto r = ask_growth(growth); !r.ok()) return std::move(r).error();
    if (load_converts && stop && stop()) return std::optional<audio::Stereo>();
    return std::optional<audio::Stereo>(audio::Stereo{std::vector<float>(stereo_frames, 0.5f),
                                                      std::vector<float>(stereo_frames, 0.5f)});
  }
  lirra::Result<void> write_wav_stereo16(const lirra::Destination& path,
                                         const audio::Stereo& audio) override {
    return write(path, Written{"wav", {}, 0, 0, audio});
  }

 private:
  static lirra::Error opening_error(const std::filesystem::path& p) {
    return lirra::Error("No such file or directory").context("opening " + p.string());
  }
  void log(std::string c) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(c));
  }
  lirra::Result<void> ask_growth(const audio::GrowthCheck& growth) {
    if (!unvouched) return lirra::Ok();
    log(growth ? "growth check asked" : "no growth check");
    return growth ? growth(*unvouched) : lirra::Ok();
  }
  // Written as the real writers do (through lirra::AtomicFile), so that a
  // destination in the job's folder follows no link here either.
  lirra::Result<void> write(const lirra::Destination& dest, Written w) {
    const std::filesystem::path& path = dest.path();
    std::string file = path.filename().string();
    if (std::find(failing_writes.begin(), failing_writes.end(), file) != failing_writes.end()) {
      return lirra::Error("disk full").context("writing " + path.string());
    }
    if (auto r = lirra::write_file_atomic(dest, w.kind + "\n"); !r.ok()) {
      return std::move(r).context("writing " + path.string());
    }
    std::lock_guard lock(m_);
    written_[path] = std::move(w);
    return lirra::Ok();
  }
  bool progress(const std::string& stage, const amt::ProgressFn& fn, uint64_t d, uint64_t t) {
    if (before_progress) before_progress(stage, d, t);
    return fn(d, t);
  }

  // Follows the entry point's steps (decode, resample, model run, notes),
  // logging each, so tests see which ran.
  struct Session : TranscriptionSession {
    explicit Session(FakeBackend* b) : b(b) {}
    lirra::Result<std::optional<amt::Transcription>> transcribe_file(
        const std::filesystem::path& path, const amt::ProgressFn& p, const lirra::StopFn& stop,
        const audio::GrowthCheck& growth) override {
      b->log("decode_audio_mono");
      if (!std::filesystem::exists(path)) return opening_error(path);
      if (auto r = b->ask_growth(growth); !r.ok()) return std::move(r).error();
      if (b->decode_asks_stop && stop && stop()) return std::optional<amt::Transcription>();
      return transcribe(
          audio::Mono{std::vector<float>(b->decoded_samples, b->decoded_marker), b->decoded_rate},
          p);
    }
    lirra::Result<std::optional<amt::Transcription>> transcribe(
        audio::Mono in, const amt::ProgressFn& p) override {
      std::vector<float> s = std::move(in.samples);
      if (in.rate != audio::kModelRate) {
        b->log("resample " + std::to_string(in.rate));
        size_t n = static_cast<size_t>(static_cast<uint64_t>(s.size()) * audio::kModelRate / in.rate);
        s.assign(n, s.empty() ? 0.0f : s[0]);
      }
      if (s.empty()) return lirra::Error("empty input");
      b->last_marker_ = s[0];
      uint64_t windows = amt::window_count(s.size(), audio::kModelRate);
      for (uint64_t w = 0; w < windows; ++w) {
        if (!b->progress("infer", p, w, windows)) {
          if (b->on_cancelled) b->on_cancelled();
          return std::optional<amt::Transcription>();
        }
      }
      b->progress("infer", p, windows, windows);
      uint64_t rows = static_cast<uint64_t>(s.size()) * 86 / audio::kModelRate;
      b->log("create_notes");
      amt::Transcription t;
      t.notes = b->notes_for(b->last_marker_);
      t.onsets = amt::FrameMatrix(rows, 88);
      t.duration = static_cast<double>(s.size()) / audio::kModelRate;
      return std::optional<amt::Transcription>(std::move(t));
    }
    FakeBackend* b;
  };

  struct Separator : StemSeparator {
    Separator(FakeBackend* b, bool on) : b(b), on(on) {}
    const std::vector<std::string>& stem_names() const override { return b->stem_names; }
    bool on_gpu() const override { return on; }
    lirra::Result<std::optional<std::vector<audio::Stem>>> separate(
        audio::Stereo audio, const amt::ProgressFn& p) override {
      if (!b->separate_error.ok()) return b->separate_error.error();
      uint64_t n = audio.left.size();
      uint64_t chunks = stems::segment_count(n);
      for (uint64_t c = 0; c < chunks; ++c) {
        if (!b->progress("separate", p, c, chunks)) {
          if (b->on_cancelled) b->on_cancelled();
          return std::optional<std::vector<audio::Stem>>();
        }
      }
      b->progress("separate", p, chunks, chunks);
      // Stem k carries the value 0.1 × (k + 1) on the left and 0.01 × (k + 1)
      // on the right.
      std::vector<audio::Stem> out;
      for (size_t k = 0; k < b->stem_names.size(); ++k) {
        float v = 0.1f * static_cast<float>(k + 1);
        out.push_back({audio::Stereo{std::vector<float>(n, v), std::vector<float>(n, v / 10)},
                       b->stem_names[k]});
      }
      return std::optional<std::vector<audio::Stem>>(std::move(out));
    }
    FakeBackend* b;
    bool on;
  };

  DataDirFn data_dir_;
  std::atomic<float> last_marker_{0.0f};
  mutable std::mutex m_;
  std::vector<std::string> calls_;
  std::map<std::filesystem::path, Written> written_;
  std::vector<uint64_t> tempo_rows_;
};

using lirra_test::TempDir;

// A worker over fakes, on a thread that the harness joins.
class EngineHarness {
 public:
  EngineHarness()
      : sink(std::make_shared<RecordingEventSink>()),
        usage(std::make_shared<RecordingUsage>(sink)),
        backend(std::make_shared<FakeBackend>(data_dir_fn())),
        shared(std::make_shared<EngineShared>()) {}
  ~EngineHarness() { stop(); }

  // The local data folder the engine sees.
  std::filesystem::path data_dir() const { return tmp.path() / "data"; }
  DataDirFn data_dir_fn() const {
    std::filesystem::path d = tmp.path() / "data";
    return [d]() -> lirra::Result<std::filesystem::path> { return d; };
  }
  std::filesystem::path job_dir(JobId id) const {
    return data_dir() / "output" / ("job-" + std::to_string(id));
  }
  // An input file in the temp folder.
  std::filesystem::path input(const std::string& name, const std::string& content = "audio") {
    std::filesystem::path p = tmp.path() / "in" / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p;
  }
  void install_stems_model() {
    std::filesystem::create_directories(data_dir() / "models");
    std::ofstream(data_dir() / "models" / kStemsModelFile) << "model";
  }

  void start(bool gpu = true) {
    auto [tx, rx] = lirra::make_channel<JobMessage>();
    sender = std::move(tx);
    WorkerStart s;
    s.events = sink;
    s.usage = usage;
    s.backend = backend;
    s.shared = shared;
    s.jobs = std::move(rx);
    s.gpu = gpu;
    s.local_data_dir = local_data_dir ? local_data_dir : data_dir_fn();
    s.now = clock.fn();
    s.available_memory = available_memory;
    s.diagnostic = [this](const std::string& line) {
      std::lock_guard lock(diag_m_);
      diagnostics_.push_back(line);
    };
    auto moved = std::make_shared<WorkerStart>(std::move(s));
    thread_ = std::thread([moved] { lirra::run_guarded([&] { run_worker(std::move(*moved)); }); });
  }
  void stop() {
    sender = JobSender();
    if (thread_.joinable()) thread_.join();
  }
  // Joins a worker that ended on its own.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  lirra::Result<void> transcribe(const std::filesystem::path& p, JobId id, bool stems = false) {
    return send_job(sender, JobMessage{JobMessage::Transcribe{p.string(), id, stems}});
  }
  lirra::Result<void> separate(const std::filesystem::path& p, JobId id) {
    return send_job(sender, JobMessage{JobMessage::Separate{p.string(), id}});
  }
  lirra::Result<void> set_gpu(bool gpu) {
    return send_job(sender, JobMessage{JobMessage::SetGpu{gpu}});
  }
  std::vector<std::string> diagnostics() {
    std::lock_guard lock(diag_m_);
    return diagnostics_;
  }

  TempDir tmp;
  FakeClock clock;
  std::shared_ptr<RecordingEventSink> sink;
  std::shared_ptr<RecordingUsage> usage;
  std::shared_ptr<FakeBackend> backend;
  std::shared_ptr<EngineShared> shared;
  DataDirFn local_data_dir;  // overrides the temp data folder when set
  std::function<std::optional<uint64_t>()> available_memory;  // the system's when empty
  JobSender sender;

 private:
  std::thread thread_;
  std::mutex diag_m_;
  std::vector<std::string> diagnostics_;
};

}  // namespace app::testing
