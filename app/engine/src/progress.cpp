#include "app/engine/progress.h"
#include "app/names.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

#include "audio/geometry.h"

namespace app {
namespace {

// Every stem but the drums is transcribed.
constexpr uint64_t kTranscribedStems = audio::kStemCount - 1;

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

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
    if (ctx.cancel_slot->load() == ctx.id) return false;
    auto now = ctx.now();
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
  p.chunks = ceil_div(n, audio::kSegmentHop);
  // floor(n × 22050 / 44100) is exactly floor(n / 2), without the overflow.
  static_assert(audio::kStereoRate == 2 * audio::kModelRate);
  p.windows = audio::window_count(n / 2);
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
  if (plan_total == 0) return make(ctx, Mapping::AsReceived, 0, 0, 0);
  return make(ctx, Mapping::PlanRange, plan_offset, 0, plan_total);
}

}  // namespace app
