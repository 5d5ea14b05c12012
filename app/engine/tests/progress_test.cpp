/*
 * Tests the callbacks that turn a run's raw (done, total) counts into progress events, and the
 * plan that joins several runs into one bar. A callback looks at the cancel slot, then limits its
 * rate by the clock on the received counts, and then shifts and caps them for the event. The fake
 * clock moves only when told to, so the time limits are exact.
 */
#include <gtest/gtest.h>

#include <limits>

#include "app/engine/progress.h"
#include "engine_fakes.h"
#include "app/names.h"

using namespace app;
using namespace app::testing;
using namespace std::chrono_literals;

namespace {

// The job under test has id 7, and a slot of 0 means no cancel request. The context points at the
// fixture's slot, so callbacks must not outlive the fixture.
struct ProgressFixture : ::testing::Test {
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  CancelSlot slot{0};
  FakeClock clock;
  ProgressContext ctx() { return ProgressContext{sink, &slot, 7, clock.fn()}; }
  // The reported (done, total) pairs.
  std::vector<std::pair<uint64_t, uint64_t>> reports() {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& e : sink->events()) {
      EXPECT_EQ(e.name, app::event::kAmtProgress);
      // Checked on each event read, so a test that calls reports() also verifies the job id and
      // the order of the keys.
      EXPECT_EQ(lirra::dump_compact(e.payload).rfind("{\"id\":7,\"done\":", 0), 0u);
      out.emplace_back(e.payload["done"].get<uint64_t>(), e.payload["total"].get<uint64_t>());
    }
    return out;
  }
};

using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;

TEST_F(ProgressFixture, ReportsAtMostEveryHundredWholeMillisecondsButNeverHoldsTheFinalCall) {
  // With an offset and total of 0, the received numbers are reported unchanged.
  auto cb = transcription_progress(ctx(), 0, 0);
  EXPECT_TRUE(cb(0, 10));  // the run just started: held back
  clock.advance(99ms);
  EXPECT_TRUE(cb(1, 10));
  clock.advance(1ms);
  EXPECT_TRUE(cb(2, 10));  // 100 ms since the start: reported
  // The interval restarts at the last report, not at the last call, and elapsed time is cut down
  // to whole milliseconds.
  clock.advance(99999us);
  EXPECT_TRUE(cb(3, 10));  // 99.999 ms count as 99
  clock.advance(1us);
  EXPECT_TRUE(cb(4, 10));
  EXPECT_TRUE(cb(10, 10));  // final call, 0 ms later
  EXPECT_TRUE(cb(10, 10));
  EXPECT_EQ(reports(), (Pairs{{2, 10}, {4, 10}, {10, 10}, {10, 10}}));
}

TEST_F(ProgressFixture, ARunOfOneUnitReportsOnlyItsFinalCall) {
  auto cb = separation_progress(ctx());
  EXPECT_TRUE(cb(0, 1));
  EXPECT_TRUE(cb(1, 1));
  EXPECT_EQ(reports(), (Pairs{{1, 1}}));
}

TEST_F(ProgressFixture, CancelAnswersFalseAndEmitsNothingEvenOnTheFinalCall) {
  auto cb = transcription_progress(ctx(), 0, 0);
  clock.advance(1s);
  slot = 8;  // another job's request does not stop this one
  EXPECT_TRUE(cb(1, 4));
  slot = 7;
  EXPECT_FALSE(cb(2, 4));
  // The cancel check comes before the rule that lets a final call through, so even finished work
  // reports nothing.
  EXPECT_FALSE(cb(4, 4));
  EXPECT_EQ(slot.load(), 7u);  // the job, not the callback, resets the slot
  EXPECT_EQ(reports(), (Pairs{{1, 4}}));
}

TEST_F(ProgressFixture, AFailingEmissionDoesNotChangeTheAnswer) {
  // The sink still records failed attempts, which is why two reports are counted below.
  sink->fail_emits = true;
  auto cb = separation_progress(ctx());
  clock.advance(1s);
  EXPECT_TRUE(cb(1, 2));
  EXPECT_TRUE(cb(2, 2));
  EXPECT_EQ(reports().size(), 2u);
}

TEST_F(ProgressFixture, StemsModeMapsEveryRunOntoThePlan) {
  ProgressPlan plan = ProgressPlan::for_song(7938000);
  auto sep = stems_pass_progress(ctx(), plan);
  clock.advance(1s);
  EXPECT_TRUE(sep(5, 31));
  EXPECT_TRUE(sep(40, 40));  // capped at the plan's chunks
  // A stem whose run has more windows than planned stays within total.
  plan.next_stem();
  // Two steps of 110 windows move the offset from 31 to 251. Then 251 + 100 is reported as 351,
  // while 251 + 115 = 366 is capped at 361.
  plan.next_stem();
  ASSERT_EQ(plan.offset, 251u);
  auto last = transcription_progress(ctx(), plan.offset, plan.total);
  clock.advance(1s);
  EXPECT_TRUE(last(100, 115));
  EXPECT_TRUE(last(115, 115));
  EXPECT_EQ(reports(), (Pairs{{5, 361}, {31, 361}, {351, 361}, {361, 361}}));
}

TEST_F(ProgressFixture, TheThrottleTestsTheReceivedNumbersNotTheMappedOnes) {
  // Mapped, done reaches total at (110, 120); received, it is no final call.
  auto cb = transcription_progress(ctx(), 251, 361);
  // No time has passed, so only the final-call rule could let this through.
  EXPECT_TRUE(cb(110, 120));
  EXPECT_TRUE(reports().empty());
}

TEST(ProgressPlanTest, Figures) {
  struct Case {
    uint64_t n, chunks, windows, total;
  };
  // Chunks are n / 257985 rounded up; windows are (n / 2 + 3840) / 36164 rounded up, with n / 2
  // rounded down. The total is chunks + 3 × windows, so 31 + 3 × 110 = 361.
  const Case cases[] = {
      {7938000, 31, 110, 361},  // 180 s: the three stems report on 31..141..251..361
      {0, 0, 1, 3},
      {1, 1, 1, 4},
      {257985, 1, 4, 13},
      {257986, 2, 4, 14},
      {64648, 1, 1, 4},  // 32324 + 3840 = 36164: one window
      {64650, 1, 2, 7},
  };
  for (const Case& c : cases) {
    ProgressPlan p = ProgressPlan::for_song(c.n);
    EXPECT_EQ(p.chunks, c.chunks) << c.n;
    EXPECT_EQ(p.windows, c.windows) << c.n;
    EXPECT_EQ(p.total, c.total) << c.n;
    EXPECT_EQ(p.offset, c.chunks) << c.n;
  }
  ProgressPlan p = ProgressPlan::for_song(7938000);
  p.next_stem();
  EXPECT_EQ(p.offset, 141u);
  p.next_stem();
  EXPECT_EQ(p.offset, 251u);
}

TEST(ProgressPlanTest, VeryLongSongsDoNotOverflow) {
  for (uint64_t n : {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max() / 2,
                     uint64_t{1} << 60}) {
    // The expected figures use 128 bits because adding 257984 to the largest 64-bit value would
    // wrap.
    unsigned __int128 wide_half = n / 2;
    unsigned __int128 chunks = (static_cast<unsigned __int128>(n) + 257984) / 257985;
    unsigned __int128 windows = (wide_half + 3840 + 36163) / 36164;
    ProgressPlan p = ProgressPlan::for_song(n);
    EXPECT_EQ(p.chunks, static_cast<uint64_t>(chunks));
    EXPECT_EQ(p.windows, static_cast<uint64_t>(windows));
    EXPECT_EQ(p.total, static_cast<uint64_t>(chunks + 3 * windows));
    // Three steps already bring the offset to the total; the other three go past the planned
    // stems.
    for (int i = 0; i < 6; ++i) p.next_stem();
    EXPECT_GE(p.offset, p.total);  // saturates rather than wrapping
  }
}

}  // namespace
