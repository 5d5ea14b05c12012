/*
 * Turns the step counts of model runs into progress events and carries cancellation back the other
 * way. The callbacks share one Reporter type and differ by Mapping: counts go out as received, or
 * are placed on a scale that covers a whole stems-mode job. For such a job a ProgressPlan is made
 * from the song's length, the separation pass fills its first part, and next_stem() must follow
 * each finished transcription so that the next one starts where the last ended.
 */
#include "app/engine/progress.h"
#include "app/names.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

#include "amt/amt.h"
#include "audio/geometry.h"
#include "stems/separator.h"

namespace app {
namespace {

// Every stem of the four-stem set but the drums is transcribed.
constexpr uint64_t kTranscribedStems = stems::STEM_NAMES_4.size() - 1;

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

enum class Mapping { AsReceived, SeparationPass, PlanRange };

// One run's callback state. The common path (no cancel, held back) reads the
// slot and the clock and nothing else.
struct Reporter {
  ProgressContext ctx;
  Mapping mapping;
  uint64_t offset = 0;
  uint64_t chunks = 0;
  uint64_t total = 0;
  std::chrono::steady_clock::time_point last;

  bool operator()(uint64_t done, uint64_t all) {
    // False asks the running model to stop; checked before the throttle, so a held-back report
    // can't delay a cancel.
    if (ctx.cancel_slot->load() == ctx.id) return false;
    auto now = ctx.now();
    // The last step of a run goes out even within 100 ms of the report before it. As last starts
    // at the callback's creation, early first steps are held back too.
    if (done != all &&
        std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count() < 100) {
      return true;
    }
    uint64_t rd = done, rt = all;
    switch (mapping) {
      case Mapping::AsReceived:
        break;
      case Mapping::SeparationPass:
        rd = std::min(done, chunks);
        rt = total;
        break;
      case Mapping::PlanRange:
        rd = std::min(sat_add(offset, done), total);
        rt = total;
        break;
    }
    lirra::ordered_json payload;
    payload["id"] = ctx.id;
    payload["done"] = rd;
    payload["total"] = rt;
    (void)ctx.events->emit(event::kAmtProgress, std::move(payload));
    last = ctx.now();  // after the report went out
    return true;
  }
};

amt::ProgressFn make(const ProgressContext& ctx, Mapping mapping, uint64_t offset, uint64_t chunks,
                     uint64_t total) {
  // Shared, so that copies of the callback keep one last report time.
  auto r = std::make_shared<Reporter>(Reporter{ctx, mapping, offset, chunks, total, ctx.now()});
  return [r](uint64_t done, uint64_t all) { return (*r)(done, all); };
}

}  // namespace

ProgressPlan ProgressPlan::for_song(uint64_t n) {
  ProgressPlan p;
  p.chunks = stems::segment_count(n);
  p.windows = amt::window_count(n, audio::kStereoRate);
  // With 10 chunks and 20 windows per stem the total is 10 + 3 * 20 = 70; offset starts at 10, and
  // next_stem() moves it to 30, 50 and 70.
  p.total = sat_add(p.chunks, sat_mul(kTranscribedStems, p.windows));
  p.offset = p.chunks;
  return p;
}

void ProgressPlan::next_stem() { offset = sat_add(offset, windows); }

amt::ProgressFn separation_progress(const ProgressContext& ctx) {
  return make(ctx, Mapping::AsReceived, 0, 0, 0);
}

amt::ProgressFn stems_pass_progress(const ProgressContext& ctx, const ProgressPlan& plan) {
  return make(ctx, Mapping::SeparationPass, 0, plan.chunks, plan.total);
}

amt::ProgressFn transcription_progress(const ProgressContext& ctx, uint64_t plan_offset,
                                       uint64_t plan_total) {
  // A total of 0 means no plan, as in a whole-song job, and the run's own counts are sent.
  if (plan_total == 0) return make(ctx, Mapping::AsReceived, 0, 0, 0);
  return make(ctx, Mapping::PlanRange, plan_offset, 0, plan_total);
}

}  // namespace app
