#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "memory_need/memory_need.h"

using memory_need::Job;
using memory_need::JobKind;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kMB = 1000 * 1000;

audio::AudioLength minutes(double m, uint32_t rate = 44100) {
  return {rate, static_cast<uint64_t>(m * 60 * rate)};
}

Job job(JobKind kind, size_t runs) {
  Job j;
  j.kind = kind;
  j.runs = runs;
  return j;
}

const char* name(JobKind kind) {
  switch (kind) {
    case JobKind::WholeSong: return "whole song";
    case JobKind::StemsMode: return "stems mode";
    case JobKind::Separation: return "separation";
  }
  return "";
}

}  // namespace

// Peaks measured with benchmarks/memory_need_bench.py (the process's peak
// resident size above its size before the job, lirra-headless, 44.1 kHz
// stereo WAV; stems mode and separation with the benchmark's separation
// model; docs/performance.md): the need covers each, and by little more
// (a need far above the real peak refuses songs that fit).
TEST(MemoryNeed, CoversEveryMeasuredPeakWithLittleToSpare) {
  struct Measured {
    JobKind kind;
    size_t runs;
    double minutes;
    double above_mib;
  };
  const Measured measured[] = {
      {JobKind::WholeSong, 8, 1, 194},   {JobKind::WholeSong, 8, 5, 253},
      {JobKind::WholeSong, 8, 10, 331},  {JobKind::WholeSong, 8, 20, 481},
      {JobKind::WholeSong, 8, 30, 628},  {JobKind::WholeSong, 8, 40, 762},
      {JobKind::WholeSong, 8, 50, 919},  {JobKind::WholeSong, 2, 1, 66},
      {JobKind::WholeSong, 2, 10, 193},  {JobKind::WholeSong, 2, 30, 471},
      {JobKind::WholeSong, 1, 1, 45},    {JobKind::WholeSong, 1, 10, 169},
      {JobKind::WholeSong, 1, 30, 520},
      {JobKind::StemsMode, 8, 1, 273},   {JobKind::StemsMode, 8, 5, 668},
      {JobKind::StemsMode, 8, 10, 1169}, {JobKind::StemsMode, 8, 20, 2146},
      {JobKind::StemsMode, 2, 1, 153},   {JobKind::StemsMode, 2, 10, 1063},
      {JobKind::Separation, 8, 1, 154},  {JobKind::Separation, 8, 5, 558},
      {JobKind::Separation, 8, 10, 1064}, {JobKind::Separation, 8, 20, 2073},
      {JobKind::Separation, 2, 1, 153},  {JobKind::Separation, 2, 10, 1062},
  };
  for (const Measured& m : measured) {
    const uint64_t need = memory_need::need(job(m.kind, m.runs), minutes(m.minutes));
    const double need_mib = static_cast<double>(need) / kMiB;
    SCOPED_TRACE(std::string(name(m.kind)) + ", " + std::to_string(m.runs) + " runs, " +
                 std::to_string(m.minutes) + " min: need " + std::to_string(need_mib) + " MiB");
    EXPECT_GE(need_mib, m.above_mib);
    // With one run the need covers the song's decoded buffer at the moment
    // it doubles, which the measured lengths meet only partly (30 minutes
    // came close: 512 MiB of the 520 were the buffer's two copies).
    EXPECT_LE(need_mib, (m.runs == 1 ? 1.6 : 1.25) * m.above_mib + 8);
  }
}

// A song just inside the room runs; one byte more than the room is refused,
// with the text the user sees; for every kind of job, and both before
// decoding (the length the container states) and while decoding (frames the
// container did not vouch for).
TEST(MemoryNeed, ASongRunsUpToTheRoomAndIsRefusedPastIt) {
  const JobKind kinds[] = {JobKind::WholeSong, JobKind::StemsMode, JobKind::Separation};
  const double lengths[] = {0.5, 3, 44, 120};
  for (JobKind kind : kinds) {
    for (double m : lengths) {
      const Job j = job(kind, 8);
      const audio::AudioLength len = minutes(m);
      const uint64_t need = memory_need::need(j, len);
      SCOPED_TRACE(std::string(name(kind)) + ", " + std::to_string(m) + " min");
      struct Room {
        uint64_t bytes;
        bool runs;
      };
      for (const Room& room : {Room{need, true}, Room{need + 100 * kMB, true}, Room{need - 1, false},
                               Room{need / 2, false}}) {
        SCOPED_TRACE("room " + std::to_string(room.bytes));
        const memory_need::Check before = memory_need::check_song(j, len, room.bytes);
        const std::string text = memory_need::not_enough_memory_text(need, room.bytes);
        if (room.runs) {
          EXPECT_FALSE(before.error.has_value());
        } else {
          EXPECT_EQ(before.error, text);
        }
        // The same song when its container states nothing: the decode asks.
        const memory_need::Check during = memory_need::check_song(j, std::nullopt, room.bytes);
        EXPECT_FALSE(during.error.has_value());
        if (!during.while_decoding) {
          ADD_FAILURE() << "no check while decoding";
          continue;
        }
        const auto asked = during.while_decoding(len);
        EXPECT_EQ(asked.ok(), room.runs);
        if (!asked.ok()) {
          EXPECT_EQ(asked.error().message(), text);
        }
      }
    }
  }
}

TEST(MemoryNeed, NothingIsCheckedWhenTheRoomCannotBeTold) {
  const memory_need::Check c = memory_need::check_song(job(JobKind::StemsMode, 2), minutes(600), std::nullopt);
  EXPECT_FALSE(c.error.has_value());
  EXPECT_FALSE(static_cast<bool>(c.while_decoding));
}

// What the need grows with: more runs side by side, more stems, a rate that
// must be converted when loading stereo, one run decoding the whole song
// before converting it, and a job folder kept in memory.
TEST(MemoryNeed, GrowsWithWhatTheJobHolds) {
  const audio::AudioLength ten = minutes(10);
  const auto need = [&](Job j, audio::AudioLength len) { return memory_need::need(j, len); };
  EXPECT_GT(need(job(JobKind::WholeSong, 8), ten), need(job(JobKind::WholeSong, 2), ten));
  Job six = job(JobKind::Separation, 8);
  six.stems = 6;
  EXPECT_GT(need(six, ten), need(job(JobKind::Separation, 8), ten));
  // Loading a 96 kHz song (both channels decoded, one converted beside
  // them) is the peak of a separation into one stem.
  Job one = job(JobKind::Separation, 8);
  one.stems = 1;
  EXPECT_GT(need(one, minutes(10, 96000)), need(one, ten));
  // One run: the decoded song (a 96 kHz one more than a 44.1 kHz one)
  // beside its conversion; with two or more it is never held whole.
  EXPECT_GT(need(job(JobKind::WholeSong, 1), minutes(10, 96000)), need(job(JobKind::WholeSong, 1), ten));
  EXPECT_EQ(need(job(JobKind::WholeSong, 8), minutes(10, 96000)), need(job(JobKind::WholeSong, 8), ten));
  Job in_memory = job(JobKind::WholeSong, 8);
  in_memory.output_in_memory = true;
  in_memory.file_bytes = 106 * kMB;
  EXPECT_EQ(need(in_memory, ten), need(job(JobKind::WholeSong, 8), ten) + 106 * kMB);
  Job stems_in_memory = job(JobKind::StemsMode, 8);
  stems_in_memory.output_in_memory = true;
  // The stems' WAV files, 16-bit stereo.
  EXPECT_NEAR(static_cast<double>(need(stems_in_memory, ten) - need(job(JobKind::StemsMode, 8), ten)),
              4.0 * 600 * 176400, 1);
}

TEST(MemoryNeed, TheMessageRoundsTheNeedUpAndTheRoomDown) {
  EXPECT_EQ(memory_need::not_enough_memory_text(609'000'001, 512'999'999),
            "not enough memory for this song: it needs about 610 MB and 512 MB are available");
}
