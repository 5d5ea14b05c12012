// Progress callbacks of the job engine: each checks the cancel slot first,
// then reports "amt:progress" at most once per 100 ms per run (the final
// call of a run is never held back).
#pragma once

#include <cstdint>
#include <memory>

#include "amt/amt.h"
#include "app/engine/engine.h"
#include "app/events.h"

namespace app {

// One progress scale for a stems-mode job over a song of n samples per
// channel at 44100 Hz: the separation pass, then three transcribed stems.
struct ProgressPlan {
  uint64_t chunks = 0;   // separation segments
  uint64_t windows = 0;  // model windows of one stem at 22050 Hz
  uint64_t total = 0;    // chunks + 3 × windows
  uint64_t offset = 0;   // start of the running stem's range

  static ProgressPlan for_song(uint64_t n);
  // Moves the offset past one transcribed stem.
  void next_stem();
};

// What one run's callback needs; built right before the run starts.
struct ProgressContext {
  std::shared_ptr<EventSink> events;
  const CancelSlot* cancel_slot = nullptr;
  JobId id = 0;
  MonotonicClock now;
};

// Separation job: the separator's counts as received.
amt::ProgressFn separation_progress(const ProgressContext& ctx);
// Separation pass of a stems-mode job: done capped at the plan's chunks, total
// the plan's total.
amt::ProgressFn stems_pass_progress(const ProgressContext& ctx, const ProgressPlan& plan);
// A model run: with a plan (total ≠ 0) shifted by the plan's offset and capped
// at its total; without one (whole-song), as received.
amt::ProgressFn transcription_progress(const ProgressContext& ctx, uint64_t plan_offset,
                                       uint64_t plan_total);

}  // namespace app
