#include <chrono>
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <mutex>
#include <utility>

#include "app/engine/engine.h"
#include "app/engine/jobs.h"
#include "app/names.h"
#include "job_memory.h"
#include "lirra/fatal.h"
#include "lirra/memory.h"
#include "lirra/platform.h"

namespace app {
namespace fs = std::filesystem;

lirra::Result<void> send_job(const JobSender& sender, JobMessage message) {
  if (!sender.send(std::move(message))) return lirra::Error(kWorkerNotRunning);
  return lirra::Ok();
}

lirra::ordered_json to_json(const EngineStatus& status) {
  lirra::ordered_json j;
  j["state"] = status.state;
  j["message"] = status.message ? lirra::ordered_json(*status.message) : lirra::ordered_json(nullptr);
  return j;
}

EngineStatus EngineShared::get_status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void EngineShared::replace_status(EngineStatus status) {
  EngineStatus old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(status_, std::move(status));
  }
  // The old message is released outside the lock.
}

ProgressContext WorkerState::progress_context(JobId id) const {
  return ProgressContext{start->events, &start->shared->cancel_slot, id, start->now};
}

void cancel_job(EngineShared& shared, JobId id) { shared.cancel_slot.store(id); }

bool gpu_flag_from_setting(const std::optional<std::string>& gpu_setting) {
  return !(gpu_setting && *gpu_setting == "off");
}

namespace {

// A fatal error inside a job runs the process-wide hook and then unwinds the
// worker thread. This link in the hook chain keeps the error's text for the
// job that was running on this thread, so that the job can still be answered.
thread_local std::optional<std::string>* t_fatal_text = nullptr;

struct FatalTextCapture {
  lirra::FatalHook previous;
  void operator()(const lirra::FatalInfo& info) const {
    if (t_fatal_text) *t_fatal_text = info.payload.value_or("non-string panic payload");
    if (previous) previous(info);
  }
};

void ensure_fatal_capture() {
  static std::mutex m;
  std::lock_guard lock(m);
  lirra::FatalHook current = lirra::take_fatal_hook();
  if (current.target<FatalTextCapture>() != nullptr) return;
  lirra::set_fatal_hook(FatalTextCapture{std::move(current)});
}

void set_engine_status(WorkerStart& start, const char* state,
                       std::optional<std::string> message) {
  EngineStatus status{state, std::move(message)};
  lirra::ordered_json payload = to_json(status);
  start.shared->replace_status(std::move(status));
  (void)start.events->emit(event::kAmtStatus, std::move(payload));
}

double millis_since(const MonotonicClock& now, std::chrono::steady_clock::time_point t0) {
  auto d = now() - t0;
  if (d.count() < 0) return 0.0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

void emit_result(WorkerStart& start, const JobMessage::Transcribe&, JobId id,
                 const JobOutcome<TranscriptionResult>& outcome) {
  (void)start.events->emit(event::kAmtResult, amt_result_payload(id, outcome));
}

void emit_result(WorkerStart& start, const JobMessage::Separate&, JobId id,
                 const JobOutcome<std::vector<StemFile>>& outcome) {
  (void)start.events->emit(event::kStemsResult, stems_result_payload(id, outcome));
}

const char* usage_event(const JobMessage::Transcribe& m) {
  return m.stems ? "stems_mode_run" : "transcribe_run";
}
const char* usage_event(const JobMessage::Separate&) { return "separate_run"; }

auto run_body(WorkerState& ws, const JobMessage::Transcribe& m) {
  return run_transcription_job(ws, path_from_utf8(m.path), m.id, m.stems);
}
auto run_body(WorkerState& ws, const JobMessage::Separate& m) {
  return run_separation_job(ws, path_from_utf8(m.path), m.id);
}

// The job's body; running out of memory fails this job alone (everything it
// allocated is released on the way out) and the worker goes on.
template <class Msg>
auto run_body_or_fail(WorkerState& ws, const Msg& m) -> decltype(run_body(ws, m)) {
  using Outcome = decltype(run_body(ws, m));
  try {
    return run_body(ws, m);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {  // a size no allocation can serve
  }
  return Outcome(std::in_place_index<2>, std::string(kOutOfMemory));
}

// The frame of every job. False when a fatal error ended the job: it has been
// answered with a failed result and the status is "error"; the worker must
// stop.
template <class Msg>
bool run_job_frame(WorkerState& ws, const Msg& m) {
  WorkerStart& start = *ws.start;
  using Outcome = decltype(run_body(ws, m));
  std::optional<std::string> fatal_text;
  std::optional<std::string>* outer = std::exchange(t_fatal_text, &fatal_text);
  bool finished = lirra::run_guarded([&] {
    lirra::ordered_json payload;
    payload["id"] = m.id;
    (void)start.events->emit(event::kAmtStart, std::move(payload));
    set_engine_status(start, "working", std::nullopt);
    auto t0 = start.now();
    Outcome outcome = run_body_or_fail(ws, m);
    if (outcome.index() == 0 && start.usage) {
      start.usage->track_value(usage_event(m), millis_since(start.now, t0));
    }
    try {
      emit_result(start, m, m.id, outcome);
    } catch (const std::bad_alloc&) {
      // The result was too large to write out: the job still gets its answer.
      outcome.template emplace<1>();  // releases the result first
      emit_result(start, m, m.id, Outcome(std::in_place_index<2>, std::string(kOutOfMemory)));
    }
  });
  t_fatal_text = outer;
  if (finished) {
    set_engine_status(start, "ready", std::nullopt);
    return true;
  }
  // Close the channel first, so that whoever sees this job's answer or the
  // "error" status finds later sends refused.
  { JobReceiver closed = std::move(start.jobs); }
  std::string text = fatal_text.value_or("internal error");
  emit_result(start, m, m.id, Outcome(std::in_place_index<2>, text));
  set_engine_status(start, "error", std::move(text));
  return false;
}

void failed_engine_loop(WorkerStart& start) {
  while (auto msg = start.jobs.recv()) {
    if (auto* t = std::get_if<JobMessage::Transcribe>(&msg->kind)) {
      emit_result(start, *t, t->id,
                  JobOutcome<TranscriptionResult>(std::in_place_index<2>, "engine not loaded"));
    } else if (auto* s = std::get_if<JobMessage::Separate>(&msg->kind)) {
      emit_result(start, *s, s->id,
                  JobOutcome<std::vector<StemFile>>(std::in_place_index<2>, "engine not loaded"));
    }
  }
}

}  // namespace

void run_worker(WorkerStart start) {
  ensure_fatal_capture();
  if (!start.now) start.now = [] { return std::chrono::steady_clock::now(); };
  if (!start.local_data_dir) start.local_data_dir = [] { return lirra::local_data_dir(); };
  if (!start.available_memory) start.available_memory = [] { return lirra::available_memory(); };
  if (!start.diagnostic) {
    start.diagnostic = [](const std::string& line) {
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    };
  }

  set_engine_status(start, "loading", std::nullopt);
  auto session = start.backend->load_transcription_model();
  if (!session.ok()) {
    set_engine_status(start, "error", session.error().message());
    failed_engine_loop(start);
    return;
  }
  WorkerState ws;
  ws.start = &start;
  ws.session = std::move(session).value();
  ws.gpu = start.gpu;
  set_engine_status(start, "ready", std::nullopt);

  while (auto msg = start.jobs.recv()) {
    bool go_on = std::visit(
        [&](const auto& m) -> bool {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, JobMessage::SetGpu>) {
            ws.gpu = m.gpu;
            ws.separator.reset();
            return true;
          } else {
            return run_job_frame(ws, m);
          }
        },
        msg->kind);
    release_job_memory();  // a job's buffers, or a dropped separator
    if (!go_on) return;  // the channel is closed: later sends fail
  }
}

void start_worker(WorkerStart start) {
  auto moved = std::make_shared<WorkerStart>(std::move(start));
  lirra::spawn_guarded("", [moved] { run_worker(std::move(*moved)); });
}

}  // namespace app
