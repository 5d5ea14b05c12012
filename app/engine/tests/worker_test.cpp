/*
 * Runs the job worker against a fake backend and checks what it tells the front end, mostly by
 * comparing whole event sequences. A typical test sets hooks on the backend, starts the worker,
 * queues jobs with rising ids, waits on the recording sink and then reads the events, backend
 * calls and shared status. Jobs run one at a time in queue order, so a "ready" status marks a
 * point where a test may safely read results or change the setup. The before_progress hook is the
 * way into the middle of a job: it can block, throw or request a cancel there. Cancel tests also
 * watch the single shared slot, which holds one job id, or 0 when no request is pending.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "app/engine/engine.h"
#include "app/services/startup.h"
#include "engine_fakes.h"
#include "lirra/platform.h"
#include "app/names.h"

using namespace app;
using namespace app::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Recorded lines are the event name, a space and the compact JSON payload. They are compared as
// text, so key order and spacing count; "message" is null except in the error state.
const std::string kLoading = R"(amt:status {"state":"loading","message":null})";
const std::string kReady = R"(amt:status {"state":"ready","message":null})";
const std::string kWorking = R"(amt:status {"state":"working","message":null})";

std::string start_line(JobId id) { return "amt:start {\"id\":" + std::to_string(id) + "}"; }
// The error goes through the JSON writer because it may hold a file path, whose backslashes or
// quotes must be escaped exactly as in the emitted event.
std::string failed_amt(JobId id, const std::string& error) {
  return "amt:result {\"id\":" + std::to_string(id) +
         ",\"ok\":false,\"cancelled\":false,\"result\":null,\"error\":" +
         lirra::dump_compact(lirra::ordered_json(error)) + "}";
}
// Tests that hold only a payload compare it with substr(11) of this line, which cuts "amt:result "
// (10 characters and a space).
std::string cancelled_amt(JobId id) {
  return "amt:result {\"id\":" + std::to_string(id) +
         ",\"ok\":false,\"cancelled\":true,\"result\":null,\"error\":null}";
}
// A failed separation carries an empty "stems" array where a failed transcription has a null
// "result".
std::string failed_stems(JobId id, const std::string& error) {
  return "stems:result {\"id\":" + std::to_string(id) +
         ",\"ok\":false,\"cancelled\":false,\"stems\":[],\"error\":" +
         lirra::dump_compact(lirra::ordered_json(error)) + "}";
}

// Waits until the worker is idle again after `jobs` jobs.
void wait_jobs_done(EngineHarness& h, size_t jobs) {
  // Loading the model gives the first "ready" and each finished job one more, so 2 jobs need 3.
  // The count runs from the start of the worker, not from the previous wait: a second call after
  // one more job passes 2. A failed ASSERT leaves only this helper, not the calling test.
  ASSERT_TRUE(h.sink->wait_status("ready", jobs + 1)) << ::testing::PrintToString(h.sink->lines());
}

std::vector<std::string> without_progress(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    if (l.rfind(app::event::kAmtProgress, 0) != 0) out.push_back(l);
  }
  return out;
}

// Pins the complete event order of one successful job: start, working, progress, usage, result,
// ready. No "amt:gpu" appears, since a whole-song run loads no separator.
TEST(AmtWorker, WholeSongSuccessSequence) {
  EngineHarness h;
  // The mixed-case name shows both naming rules: exports keep the base name ("Song.mid"), while
  // the copied source gets a lower-case extension ("source.mp3").
  auto in = h.input("Song.MP3");
  // The model run takes 1.25 s of the fake clock before its first window.
  h.backend->before_progress = [&](const std::string&, uint64_t done, uint64_t) {
    // The hook runs for every step; moving the clock only at done == 0 adds the time once, which
    // gives the usage value 1250.0 below.
    if (done == 0) h.clock.advance(1250ms);
  };
  h.start();
  ASSERT_TRUE(h.transcribe(in, 1).ok());
  wait_jobs_done(h, 1);

  // The folder is pasted into the expected JSON without escaping, so its display form must hold no
  // character that JSON would escape.
  std::string dir = lirra::path_display(h.job_dir(1));
  EXPECT_THAT(
      h.sink->lines(),
      ElementsAre(kLoading, kReady, start_line(1), kWorking,
                  R"(amt:progress {"id":1,"done":0,"total":1})",
                  R"(amt:progress {"id":1,"done":1,"total":1})",
                  R"(usage:transcribe_run {"value":1250.0})",
                  "amt:result {\"id\":1,\"ok\":true,\"cancelled\":false,\"result\":{\"midiPath\":\"" +
                      dir + "/Song.mid\",\"xmlPath\":\"" + dir +
                      "/Song.musicxml\",\"tracks\":[{\"name\":\"notes\",\"notes\":[{\"start\":0.5,"
                      "\"end\":1.0,\"pitch\":60,\"amplitude\":0.8}],\"audioPath\":\"" +
                      dir + "/source.mp3\",\"midiPath\":\"" + dir +
                      "/notes.mid\"}],\"tempo\":100.0,\"key\":\"A minor\",\"duration\":1.0,"
                      "\"stems\":false},\"error\":null}",
                  kReady));
  EXPECT_EQ(h.shared->get_status(), (EngineStatus{"ready", std::nullopt}));
}

TEST(AmtWorker, EveryJobKindRecordsItsUsageEventJustBeforeItsResult) {
  EngineHarness h;
  h.install_stems_model();
  auto in = h.input("a.wav");
  h.start(false);
  // The last argument selects the mode: false transcribes the whole song, true separates it first
  // and transcribes the stems. The two record different usage events.
  ASSERT_TRUE(h.transcribe(in, 1, false).ok());
  ASSERT_TRUE(h.transcribe(in, 2, true).ok());
  ASSERT_TRUE(h.separate(in, 3).ok());
  wait_jobs_done(h, 3);
  std::vector<std::string> pairs;
  auto ev = h.sink->events();
  // Each usage event is joined with its direct successor, so an event slipping in between would
  // change the pair. Writing i + 1 < size also keeps an empty list from wrapping around.
  for (size_t i = 0; i + 1 < ev.size(); ++i) {
    if (ev[i].name.rfind("usage:", 0) == 0) pairs.push_back(ev[i].name + " > " + ev[i + 1].name);
  }
  EXPECT_THAT(pairs, ElementsAre("usage:transcribe_run > amt:result",
                                 "usage:stems_mode_run > amt:result",
                                 "usage:separate_run > stems:result"));
}

TEST(AmtWorker, FailedAndCancelledJobsAnswerWithoutUsageEvent) {
  EngineHarness h;
  auto in = h.input("a.wav");
  h.start();
  ASSERT_TRUE(h.sink->wait_status("ready"));
  // A request for a queued job waits in the slot; the job is cancelled at its
  // first check, which resets the slot.
  cancel_job(*h.shared, 2);
  // Job 1 fails by itself while the slot names job 2. Its end must leave that request in place, or
  // job 2 would run to success.
  ASSERT_TRUE(h.transcribe(h.tmp.path() / "missing.wav", 1).ok());
  ASSERT_TRUE(h.transcribe(in, 2).ok());
  wait_jobs_done(h, 2);
  std::string missing = (h.tmp.path() / "missing.wav").string();
  EXPECT_THAT(h.sink->lines(),
              ElementsAre(kLoading, kReady, start_line(1), kWorking,
                          failed_amt(1, "opening " + missing), kReady, start_line(2), kWorking,
                          cancelled_amt(2), kReady));
  // Job 2 used up its request, so the slot is back at 0, the value for no request.
  EXPECT_EQ(h.shared->cancel_slot.load(), 0u);
  EXPECT_FALSE(std::filesystem::exists(h.job_dir(2)));
}

TEST(AmtWorker, AModelThatFailedToLoadAnswersEveryJobWithEngineNotLoaded) {
  EngineHarness h;
  h.backend->model_load = [] {
    // Only the outer context reaches the status message; the inner cause "graph is broken" does
    // not appear in any expected line.
    return lirra::Result<void>(lirra::Error("graph is broken").context("ort: model rejected"));
  };
  h.start();
  ASSERT_TRUE(h.transcribe(h.input("a.wav"), 1).ok());
  ASSERT_TRUE(h.set_gpu(false).ok());
  ASSERT_TRUE(h.transcribe(h.input("b.wav"), 2, true).ok());
  ASSERT_TRUE(h.separate(h.input("c.wav"), 3).ok());
  // No "ready" ever comes after a failed load, so wait_jobs_done would not return successfully;
  // the last job's answer serves as the end mark instead.
  ASSERT_TRUE(h.sink->wait_count(app::event::kStemsResult, 1));
  // Jobs are answered straight away, with neither a start event nor a "working" status, and the
  // error status stays as it was.
  EXPECT_THAT(h.sink->lines(),
              ElementsAre(kLoading, R"(amt:status {"state":"error","message":"ort: model rejected"})",
                          failed_amt(1, "engine not loaded"), failed_amt(2, "engine not loaded"),
                          failed_stems(3, "engine not loaded")));
  EXPECT_EQ(h.shared->get_status(), (EngineStatus{"error", "ort: model rejected"}));
  // The single call shows that neither the jobs nor the GPU switch reached the backend after the
  // failed load.
  EXPECT_THAT(h.backend->calls(), ElementsAre("load_transcription_model"));
}

TEST(AmtWorker, EmissionFailuresAreIgnored) {
  EngineHarness h;
  // The fake sink still records an event whose emit reports failure, which is why waiting and
  // reading work as usual here.
  h.sink->fail_emits = true;
  h.start();
  ASSERT_TRUE(h.transcribe(h.input("a.wav"), 1).ok());
  wait_jobs_done(h, 1);
  // The closing "ready" status is the last event, so the job's result is the second from the end.
  EXPECT_EQ(h.sink->events()[h.sink->events().size() - 2].payload["ok"], true);
}

// --- separator cache and "amt:gpu" ---

std::vector<std::string> gpu_events(EngineHarness& h) {
  // Start events are kept beside the GPU reports to show which job loaded a separator: a report
  // belongs to the start before it, and a start without one reused the cached separator.
  std::vector<std::string> out;
  for (const auto& l : h.sink->lines()) {
    if (l.rfind(app::event::kAmtGpu, 0) == 0 || l.rfind(app::event::kAmtStart, 0) == 0) out.push_back(l);
  }
  return out;
}

// Four jobs need three loads. Job 1 loads with the GPU; the first switch drops that separator, so
// job 2 loads for the CPU and job 3 reuses it; the second switch drops it again, so job 4, a
// stems-mode transcription, loads once more.
TEST(AmtWorker, SetGpuTakesEffectAfterTheJobsQueuedBeforeItAndAlwaysDropsTheSeparator) {
  EngineHarness h;
  h.install_stems_model();
  auto in = h.input("a.wav");
  // Job 1 waits inside its separation until SetGpu has been queued behind it.
  std::promise<void> queued;
  std::shared_future<void> queued_f = queued.get_future().share();
  std::atomic<bool> first{true};
  h.backend->before_progress = [&](const std::string& stage, uint64_t, uint64_t) {
    // The stage is tested first, so the flag is used up only by a separation step. exchange then
    // lets exactly one step block; later steps and jobs pass.
    if (stage == "separate" && first.exchange(false)) queued_f.wait();
  };
  h.start(true);
  ASSERT_TRUE(h.separate(in, 1).ok());
  // The report proves that job 1 has already loaded its separator under the old setting before the
  // switch is queued.
  ASSERT_TRUE(h.sink->wait_count(app::event::kAmtGpu, 1));
  ASSERT_TRUE(h.set_gpu(false).ok());
  // Released only now, so the switch was certainly queued behind a running job rather than an idle
  // worker.
  queued.set_value();
  ASSERT_TRUE(h.separate(in, 2).ok());
  ASSERT_TRUE(h.separate(in, 3).ok());
  ASSERT_TRUE(h.set_gpu(false).ok());  // unchanged value: still a reload
  ASSERT_TRUE(h.transcribe(in, 4, true).ok());
  wait_jobs_done(h, 4);
  EXPECT_THAT(gpu_events(h), ElementsAre(start_line(1), R"(amt:gpu {"active":true})",
                                         start_line(2), R"(amt:gpu {"active":false})",
                                         start_line(3), start_line(4),
                                         R"(amt:gpu {"active":false})"));
  std::vector<std::string> loads;
  for (const auto& c : h.backend->calls()) {
    if (c.rfind("load_separator", 0) == 0) loads.push_back(c);
  }
  // The backend's own calls confirm the reports: gpu=1 for job 1, gpu=0 for job 2, no load for job
  // 3 and gpu=0 again for job 4.
  EXPECT_THAT(loads, ElementsAre("load_separator gpu=1", "load_separator gpu=0",
                                 "load_separator gpu=0"));
  EXPECT_TRUE(h.diagnostics().empty());
}

TEST(AmtWorker, GpuLoadFailureFallsBackToTheCpuOnceAndReportsInactive) {
  EngineHarness h;
  h.install_stems_model();
  // Only the GPU load fails; the CPU load that follows succeeds, so both jobs still run.
  h.backend->gpu_load_fails = true;
  auto in = h.input("a.wav");
  h.start(true);
  ASSERT_TRUE(h.separate(in, 1).ok());
  ASSERT_TRUE(h.separate(in, 2).ok());
  wait_jobs_done(h, 2);
  // Job 2 brings no new report and, below, no second diagnostic: the CPU separator from the
  // fallback is cached, and the GPU is not tried again for it.
  EXPECT_THAT(gpu_events(h),
              ElementsAre(start_line(1), R"(amt:gpu {"active":false})", start_line(2)));
  EXPECT_THAT(h.diagnostics(),
              ElementsAre("WebGPU engine failed (ort: no adapter); falling back to CPU\n"));
  EXPECT_EQ(h.sink->events().back().name, app::event::kAmtStatus);
}

TEST(AmtWorker, AGpuRequestWhoseProviderIsNotAttachedReportsInactive) {
  EngineHarness h;
  h.install_stems_model();
  // The load itself succeeds but without the GPU. The request is still gpu=1, the report says
  // inactive, and no fallback message is written because nothing failed.
  h.backend->provider_attaches = false;
  h.start(true);
  ASSERT_TRUE(h.separate(h.input("a.wav"), 1).ok());
  wait_jobs_done(h, 1);
  EXPECT_THAT(gpu_events(h), ElementsAre(start_line(1), R"(amt:gpu {"active":false})"));
  EXPECT_THAT(h.backend->calls(), ::testing::Contains("load_separator gpu=1"));
  EXPECT_TRUE(h.diagnostics().empty());
}

TEST(AmtWorker, SeparatorLoadErrorsCacheNothing) {
  EngineHarness h;
  auto in = h.input("a.wav");
  h.start(true);
  ASSERT_TRUE(h.separate(in, 1).ok());  // no model file yet
  ASSERT_TRUE(h.transcribe(in, 2, true).ok());
  wait_jobs_done(h, 2);
  // The worker is idle after the wait above, so the file and the flags change between jobs and
  // apply from job 3 on.
  h.install_stems_model();
  h.backend->gpu_load_fails = true;
  // With both loads failing, the fallback fails too and the job is answered with an error.
  h.backend->cpu_load_fails = true;
  ASSERT_TRUE(h.separate(in, 3).ok());
  ASSERT_TRUE(h.separate(in, 4).ok());
  wait_jobs_done(h, 4);
  std::vector<std::string> results;
  for (const auto& l : h.sink->lines()) {
    if (l.find("result") != std::string::npos) results.push_back(l);
  }
  // The runtime's text (which names the file by its full path) stays out of
  // the answer, and the file no longer counts as installed.
  const std::string unusable = "the separation model could not be loaded; download it again";
  EXPECT_THAT(results, ElementsAre(failed_stems(1, "NO_STEMS_MODEL"), failed_amt(2, "NO_STEMS_MODEL"),
                                   failed_stems(3, unusable), failed_stems(4, unusable)));
  EXPECT_TRUE(stems_model_marked_unusable(h.data_dir() / "models" / kStemsModelFile));
  // One message each from jobs 3 and 4. A remembered GPU failure would leave just one.
  EXPECT_EQ(h.diagnostics().size(), 2u);  // the GPU is tried again by the next job
  auto names = h.sink->names();
  // The GPU state is reported only for a separator that was loaded, and none was.
  EXPECT_EQ(std::count(names.begin(), names.end(), app::event::kAmtGpu), 0);
}

// --- cancel slot ---

TEST(AmtWorker, RunningOutOfMemoryFailsOnlyThatJob) {
  struct Case {
    const char* label;
    std::function<void()> raise;
    bool separation;
  };
  // Reserving more than max_size() throws std::length_error, not std::bad_alloc. Both must end as
  // "out of memory" with the worker still alive, unlike the std::runtime_error in the fatal-error
  // test, which ends it.
  const Case cases[] = {
      {"bad_alloc in a transcription", [] { throw std::bad_alloc(); }, false},
      {"an impossible size in a separation", [] { std::vector<float> v; v.reserve(v.max_size() + 1); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EngineHarness h;
    h.install_stems_model();
    auto in = h.input("a.wav");
    bool first = true;
    h.backend->before_progress = [&](const std::string& stage, uint64_t, uint64_t) {
      if (first && stage == (c.separation ? "separate" : "infer")) {
        // Cleared before raising, because raise() leaves by an exception. Job 2 then passes the
        // same stage untouched and shows that the worker still works.
        first = false;
        c.raise();
      }
    };
    h.start();
    if (c.separation) {
      ASSERT_TRUE(h.separate(in, 1).ok());
      ASSERT_TRUE(h.separate(in, 2).ok());
    } else {
      ASSERT_TRUE(h.transcribe(in, 1).ok());
      ASSERT_TRUE(h.transcribe(in, 2).ok());
    }
    wait_jobs_done(h, 2);
    std::vector<std::string> results;
    for (const auto& l : h.sink->lines()) {
      if (l.find("result") != std::string::npos) results.push_back(l);
    }
    // An ASSERT, since the next lines index both results.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], c.separation ? failed_stems(1, "out of memory") : failed_amt(1, "out of memory"));
    EXPECT_NE(results[1].find("\"ok\":true"), std::string::npos) << results[1];
    EXPECT_EQ(h.shared->get_status(), (EngineStatus{"ready", std::nullopt}));
  }
}

TEST(AmtWorker, OnlyTheLaterOfTwoCancelRequestsStaysInForce) {
  EngineHarness h;
  auto in = h.input("a.wav");
  h.start();
  ASSERT_TRUE(h.sink->wait_status("ready"));
  // The slot holds one id, so the second request overwrites the first: job 1 runs to success and
  // job 2 is cancelled.
  cancel_job(*h.shared, 1);
  cancel_job(*h.shared, 2);
  ASSERT_TRUE(h.transcribe(in, 1).ok());
  ASSERT_TRUE(h.transcribe(in, 2).ok());
  wait_jobs_done(h, 2);
  auto ev = h.sink->events();
  std::vector<std::string> results;
  for (const auto& e : ev) {
    // 40 characters are enough to see the outcome. For job 1, the id, "ok" and "cancelled" fields
    // take 8 + 10 + 18 = 36, leaving four of the next key; for job 2 it is 8 + 11 + 17, also 36.
    if (e.name == app::event::kAmtResult) results.push_back(lirra::dump_compact(e.payload).substr(0, 40));
  }
  EXPECT_THAT(results, ElementsAre(R"({"id":1,"ok":true,"cancelled":false,"res)",
                                   R"({"id":2,"ok":false,"cancelled":true,"res)"));
  EXPECT_EQ(h.shared->cancel_slot.load(), 0u);
}

TEST(AmtWorker, ACancelReachesTheConversionOfTheLoadedSong) {
  // A song that needs converting to 44100 Hz: the cancel stops the
  // conversion, before any separation runs, in both kinds of job.
  EngineHarness h;
  h.install_stems_model();
  h.backend->load_converts = true;
  auto in = h.input("a.wav");
  int separation_steps = 0;
  h.backend->before_progress = [&](const std::string& stage, uint64_t, uint64_t) {
    if (stage == "separate") ++separation_steps;
  };
  h.start();
  ASSERT_TRUE(h.sink->wait_status("ready"));
  cancel_job(*h.shared, 1);
  ASSERT_TRUE(h.separate(in, 1).ok());
  wait_jobs_done(h, 1);
  // The slot must be empty before the next request, so that job 2's cancellation comes from its
  // own request alone.
  EXPECT_EQ(h.shared->cancel_slot.load(), 0u);
  cancel_job(*h.shared, 2);
  ASSERT_TRUE(h.transcribe(in, 2, true).ok());
  wait_jobs_done(h, 2);
  EXPECT_EQ(h.shared->cancel_slot.load(), 0u);
  EXPECT_EQ(separation_steps, 0);
  std::vector<std::string> results;
  for (const auto& e : h.sink->events()) {
    if (e.name == app::event::kAmtResult || e.name == app::event::kStemsResult) {
      results.push_back(lirra::dump_compact(e.payload));
    }
  }
  EXPECT_THAT(results, ElementsAre(R"({"id":1,"ok":false,"cancelled":true,"stems":[],"error":null})",
                                   cancelled_amt(2).substr(11)));
  EXPECT_FALSE(std::filesystem::exists(h.job_dir(1)));
  EXPECT_FALSE(std::filesystem::exists(h.job_dir(2)));
  // Without a request the same jobs run to the end.
  ASSERT_TRUE(h.separate(in, 3).ok());
  wait_jobs_done(h, 3);
  // This shows that the counter does count, which gives the zero above its meaning.
  EXPECT_GT(separation_steps, 0);
}

TEST(AmtWorker, ACancelReachesTheDecodingOfAWholeSong) {
  // Decoding reports no progress; the job's stop check reaches it, and no
  // model run follows.
  EngineHarness h;
  h.backend->decode_asks_stop = true;
  int model_steps = 0;
  h.backend->before_progress = [&](const std::string& stage, uint64_t, uint64_t) {
    if (stage == "infer") ++model_steps;
  };
  auto in = h.input("a.wav");
  h.start();
  ASSERT_TRUE(h.sink->wait_status("ready"));
  cancel_job(*h.shared, 1);
  ASSERT_TRUE(h.transcribe(in, 1, false).ok());
  wait_jobs_done(h, 1);
  EXPECT_EQ(h.shared->cancel_slot.load(), 0u);
  // The decoder was really entered, so the stop came through decoding and not from a check before
  // it.
  EXPECT_THAT(h.backend->calls(), ::testing::Contains("decode_audio_mono"));
  EXPECT_EQ(model_steps, 0);
  std::vector<std::string> results;
  for (const auto& e : h.sink->events()) {
    if (e.name == app::event::kAmtResult) results.push_back(lirra::dump_compact(e.payload));
  }
  EXPECT_THAT(results, ElementsAre(cancelled_amt(1).substr(11)));
  EXPECT_FALSE(std::filesystem::exists(h.job_dir(1)));
}

TEST(AmtWorker, ANewerRequestForAnotherJobSurvivesTheReset) {
  EngineHarness h;
  h.install_stems_model();
  auto in = h.input("a.wav");
  // While job 1 stops, a request for job 2 arrives.
  h.backend->on_cancelled = [&] {
    // Runs while the slot still names job 1, before the worker resets it. The condition keeps the
    // hook from placing a new request when job 2 is cancelled in turn.
    if (h.shared->cancel_slot.load() == 1) cancel_job(*h.shared, 2);
  };
  h.start();
  ASSERT_TRUE(h.sink->wait_status("ready"));
  cancel_job(*h.shared, 1);
  ASSERT_TRUE(h.separate(in, 1).ok());
  wait_jobs_done(h, 1);
  // The worker may clear the slot only while it still holds the finished job's id; an
  // unconditional reset to 0 would lose the request for job 2.
  EXPECT_EQ(h.shared->cancel_slot.load(), 2u);
  ASSERT_TRUE(h.transcribe(in, 2, true).ok());
  wait_jobs_done(h, 2);
  EXPECT_EQ(h.shared->cancel_slot.load(), 0u);
  auto ev = h.sink->events();
  EXPECT_EQ(lirra::dump_compact(ev[ev.size() - 2].payload), cancelled_amt(2).substr(11));
  auto names = h.sink->names();
  // Both jobs stopped before reporting any progress.
  EXPECT_EQ(std::count(names.begin(), names.end(), app::event::kAmtProgress), 0);
}

TEST(AmtWorker, ACancelAfterTheLastCheckLeavesTheSlotAndTheJobSucceeds) {
  EngineHarness h;
  auto in = h.input("a.wav");
  h.backend->before_progress = [&](const std::string&, uint64_t done, uint64_t total) {
    // No check follows the last unit, so the request comes too late for job 1. The hook also fires
    // in job 2, but it names job 1 and so does not stop it.
    if (done == total) cancel_job(*h.shared, 1);  // during the last unit
  };
  h.start();
  ASSERT_TRUE(h.transcribe(in, 1).ok());
  ASSERT_TRUE(h.transcribe(in, 2).ok());
  wait_jobs_done(h, 2);
  auto ev = h.sink->events();
  int ok = 0;
  for (const auto& e : ev) {
    if (e.name == app::event::kAmtResult && e.payload["ok"] == true) ++ok;
  }
  EXPECT_EQ(ok, 2);
  // A job that succeeds does not clear a request it never noticed, so the id stays in the slot.
  EXPECT_EQ(h.shared->cancel_slot.load(), 1u);
}

TEST(AmtWorker, StemsModeChecksTheSlotBeforeEachStem) {
  EngineHarness h;
  h.install_stems_model();
  auto in = h.input("a.wav");
  // Asked during the final call of the first transcribed stem's run: that
  // run completes, the next stem is not started.
  h.backend->before_progress = [&](const std::string& stage, uint64_t done, uint64_t total) {
    // The stage test leaves the separation steps alone, so the request first appears while a stem
    // is being transcribed.
    if (stage == "infer" && done == total) cancel_job(*h.shared, 1);
  };
  h.start();
  ASSERT_TRUE(h.transcribe(in, 1, true).ok());
  wait_jobs_done(h, 1);
  EXPECT_EQ(h.sink->events()[h.sink->events().size() - 2].name, app::event::kAmtResult);
  EXPECT_EQ(lirra::dump_compact(h.sink->events()[h.sink->events().size() - 2].payload),
            cancelled_amt(1).substr(11));
  auto calls = h.backend->calls();
  // One call means that the first stem's notes were finished and the second stem never got that
  // far. The job still counts as cancelled and its folder is gone.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "create_notes"), 1);
  EXPECT_EQ(h.shared->cancel_slot.load(), 0u);
  EXPECT_FALSE(std::filesystem::exists(h.job_dir(1)));
}

// --- a fatal error inside a job ---

TEST(AmtWorker, AFatalErrorAnswersTheJobSetsErrorAndEndsTheWorker) {
  // `text` is the message raised, and it must appear unchanged both in the job's answer and in the
  // final error status.
  struct Case {
    const char* label;
    std::function<void()> raise;
    std::string text;
    bool separation;
  };
  const Case cases[] = {
      {"fatal", [] { lirra::fatal("note table corrupt"); }, "note table corrupt", false},
      {"exception", [] { throw std::runtime_error("vector too long"); }, "vector too long", false},
      {"fatal in a separation", [] { lirra::fatal("stem overflow"); }, "stem overflow", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EngineHarness h;
    h.install_stems_model();
    auto in = h.input("a.wav");
    h.backend->before_progress = [&](const std::string& stage, uint64_t, uint64_t) {
      if (stage == (c.separation ? "separate" : "infer")) c.raise();
    };
    h.start();
    if (c.separation) {
      ASSERT_TRUE(h.separate(in, 1).ok());
    } else {
      ASSERT_TRUE(h.transcribe(in, 1).ok());
    }
    // No "ready" follows a fatal error, so the test waits for the thread to end instead of
    // counting statuses.
    h.join();  // the worker ends on its own
    std::string error_status = "amt:status {\"state\":\"error\",\"message\":\"" + c.text + "\"}";
    std::vector<std::string> expected{kLoading, kReady, start_line(1), kWorking};
    // The separator is loaded, and reported, before the separation step that raises. A whole-song
    // transcription has no such line.
    if (c.separation) expected.push_back(R"(amt:gpu {"active":true})");
    // The job is answered before the error status goes out, so the front end is not left with an
    // open job.
    expected.push_back(c.separation ? failed_stems(1, c.text) : failed_amt(1, c.text));
    expected.push_back(error_status);
    // Progress lines are left out so that one expected list serves both kinds of job.
    EXPECT_THAT(without_progress(h.sink->lines()), ElementsAreArray(expected));
    EXPECT_EQ(h.shared->get_status(), (EngineStatus{"error", c.text}));
    // Once the worker has ended, a request is refused at once instead of sitting in a queue that
    // nobody reads.
    auto sent = h.transcribe(in, 2);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), "transcription worker is not running");
    EXPECT_FALSE(h.set_gpu(true).ok());
  }
}

// Only the exact text "off" disables the GPU. A missing setting, another case or a leading space
// all leave it on.
TEST(AmtWorker, GpuFlagFromTheStoredSetting) {
  EXPECT_TRUE(gpu_flag_from_setting(std::nullopt));
  EXPECT_TRUE(gpu_flag_from_setting("auto"));
  EXPECT_TRUE(gpu_flag_from_setting("OFF"));
  EXPECT_TRUE(gpu_flag_from_setting(" off"));
  EXPECT_FALSE(gpu_flag_from_setting("off"));
}

}  // namespace
