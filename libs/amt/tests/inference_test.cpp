#include "inference.h"
#include "notes.h"
#include "transcribe.h"
#include "lirra/cpus.h"

#include <gtest/gtest.h>

#include "audio/geometry.h"
#include "audio/resample.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using amt::ModelOutput;
using amt::TranscriptionSession;

std::vector<std::byte> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(chars.size());
  for (size_t i = 0; i < chars.size(); ++i) bytes[i] = static_cast<std::byte>(chars[i]);
  return bytes;
}

std::unique_ptr<TranscriptionSession> load_test_model(const std::string& name) {
  auto bytes = read_file(std::string(LIRRA_TEST_DATA_DIR) + "/" + name);
  EXPECT_FALSE(bytes.empty()) << name;
  auto s = amt::load_transcription_model_from(bytes);
  EXPECT_TRUE(s.ok()) << name << ": " << (s.ok() ? "" : s.error().full());
  return s.ok() ? std::move(s.value()) : nullptr;
}

// Sample i holds i + 1, so 0 marks padding and every value names its index.
std::vector<float> index_samples(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1);
  return v;
}

struct Recorder {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  size_t stop_at = SIZE_MAX;  // answer false at this call (0-based)
  amt::ProgressFn fn() {
    return [this](uint64_t done, uint64_t total) {
      calls.emplace_back(done, total);
      return calls.size() - 1 != stop_at;
    };
  }
};

using Calls = std::vector<std::pair<uint64_t, uint64_t>>;

// The position model outputs note[k][c] = window[256k + c], onset = -note,
// contour = window[256k + c] + 0.5. With index samples, row 142w + j of the
// stitched matrices must hold sample 36164w + 256j + c.
void expect_positions(const ModelOutput& out, size_t n) {
  const uint64_t rows = amt::stitched_rows(n);
  ASSERT_EQ(out.note.rows, rows);
  ASSERT_EQ(out.onset.rows, rows);
  ASSERT_EQ(out.contour.rows, rows);
  ASSERT_EQ(out.note.cols, 88u);
  ASSERT_EQ(out.onset.cols, 88u);
  ASSERT_EQ(out.contour.cols, 264u);
  ASSERT_EQ(out.note.data.size(), rows * 88);
  ASSERT_EQ(out.contour.data.size(), rows * 264);
  size_t bad = 0;
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t first = (r / 142) * 36164 + (r % 142) * 256;
    for (uint64_t c = 0; c < 264; ++c) {
      const uint64_t idx = first + c;
      const float v = idx < n ? static_cast<float>(idx + 1) : 0.0f;
      const bool ok = out.contour.get(r, c) == v + 0.5f &&
                      (c >= 88 || (out.note.get(r, c) == v && out.onset.get(r, c) == -v));
      if (!ok && bad++ == 0) ADD_FAILURE() << "first mismatch at row " << r << " bin " << c;
    }
  }
  EXPECT_EQ(bad, 0u);
  // Every row stands for a sample inside the input, and one more would not.
  ASSERT_GT(rows, 0u);
  EXPECT_GT(out.note.get(rows - 1, 0), 0.0f);
  const uint64_t next = (rows / 142) * 36164 + (rows % 142) * 256;
  EXPECT_GE(next, n);
}

TEST(Inference, StitchesWindowsAtTheirOffsets) {
  auto s = load_test_model("position.onnx");
  ASSERT_TRUE(s);
  // Three windows; the last one holds the end of the input and zeros.
  const size_t n = 2 * 36164 + 1000;
  auto samples = index_samples(n);
  Recorder rec;
  auto r = amt::infer_activations(*s, samples, rec.fn());
  ASSERT_TRUE(r.ok()) << r.error().full();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->note.rows, 2 * 142 + 4u);
  expect_positions(**r, n);
  EXPECT_EQ(rec.calls, (Calls{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
}

TEST(Inference, WindowAndRowCounts) {
  struct Case {
    size_t n;
    uint64_t windows;
    uint64_t rows;
  };
  // Rows are the kept frames that start inside the input.
  const Case cases[] = {
      {1, 1, 1},        {256, 1, 1},      {257, 1, 2},      {22050, 1, 87},
      {32324, 1, 127},  {32325, 2, 127},  {36164, 2, 142},  {36165, 2, 143},
      {44100, 2, 173},  {72328, 3, 284},  {72329, 3, 285},  {108492, 4, 426},
  };
  auto s = load_test_model("position.onnx");
  ASSERT_TRUE(s);
  for (const Case& c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n));
    EXPECT_EQ(amt::window_count(c.n), c.windows);
    EXPECT_EQ(amt::stitched_rows(c.n), c.rows);
    EXPECT_LE(c.rows, 142 * c.windows);
    Recorder rec;
    auto r = amt::infer_activations(*s, index_samples(c.n), rec.fn());
    ASSERT_TRUE(r.ok()) << r.error().full();
    ASSERT_TRUE(r->has_value());
    expect_positions(**r, c.n);
    ASSERT_EQ(rec.calls.size(), c.windows + 1);
    for (uint64_t w = 0; w <= c.windows; ++w) EXPECT_EQ(rec.calls[w], std::make_pair(w, c.windows));
  }
  EXPECT_EQ(amt::stitched_rows(0), 0u);
}

TEST(Inference, EmptyInputFailsWithoutProgress) {
  auto s = load_test_model("position.onnx");
  ASSERT_TRUE(s);
  Recorder rec;
  auto r = amt::infer_activations(*s, std::span<const float>(), rec.fn());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "empty input");
  EXPECT_TRUE(rec.calls.empty());
}

TEST(Inference, CancellationReturnsNothing) {
  // At the first call nothing runs: this model would fail if it did.
  {
    auto s = load_test_model("short_frames.onnx");
    ASSERT_TRUE(s);
    Recorder rec;
    rec.stop_at = 0;
    auto r = amt::infer_activations(*s, index_samples(1000), rec.fn());
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(rec.calls, (Calls{{0, 1}}));
  }
  // Later: the run stops before the next window, without the final call.
  {
    auto s = load_test_model("position.onnx");
    ASSERT_TRUE(s);
    Recorder rec;
    rec.stop_at = 1;
    auto r = amt::infer_activations(*s, index_samples(3 * 36164), rec.fn());
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(rec.calls, (Calls{{0, 4}, {1, 4}}));
  }
}

TEST(Transcribe, ACancelStopsTheSampleRateConversion) {
  // 44100 Hz in: the conversion asks before each of its chunks with the
  // window count the model run would have; answering false there stops it
  // before the model runs (this model would fail if it did).
  auto s = load_test_model("short_frames.onnx");
  ASSERT_TRUE(s);
  audio::Mono in{std::vector<float>(10 * 4096, 0.25f), 44100};
  const uint64_t windows =
      audio::window_count(audio::resampled_length(in.samples.size(), 44100, audio::kModelRate));
  Recorder rec;
  rec.stop_at = 2;
  auto r = amt::transcribe(*s, std::move(in), amt::NoteOptions{}, rec.fn());
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(rec.calls, (Calls{{0, windows}, {0, windows}, {0, windows}}));

  // A rate no converter should take is refused before converting.
  audio::Mono slow{std::vector<float>(100, 0.25f), 2};
  Recorder none;
  auto refused = amt::transcribe(*s, std::move(slow), amt::NoteOptions{}, none.fn());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "unsupported sample rate: 2 Hz (expected 4000 to 768000 Hz)");
  EXPECT_TRUE(none.calls.empty());
}

TEST(Inference, RunsSideBySideGiveTheSameMatricesAndReports) {
  auto s = load_test_model("position.onnx");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->parallel_runs, lirra::usable_cpus());
  const size_t n = 20 * 36164 + 5000;  // 21 windows
  const auto samples = index_samples(n);
  Calls all;
  for (uint64_t w = 0; w <= 21; ++w) all.emplace_back(w, 21);
  for (size_t runs : {1u, 2u, 3u, 8u, 64u}) {
    SCOPED_TRACE("runs at once: " + std::to_string(runs));
    s->parallel_runs = runs;
    Recorder rec;
    auto r = amt::infer_activations(*s, samples, rec.fn());
    ASSERT_TRUE(r.ok()) << r.error().full();
    ASSERT_TRUE(r->has_value());
    expect_positions(**r, n);
    EXPECT_EQ(rec.calls, all);

    // Cancelling at a later window: no report after the refusal.
    Recorder stopper;
    stopper.stop_at = 5;
    auto c = amt::infer_activations(*s, samples, stopper.fn());
    ASSERT_TRUE(c.ok()) << c.error().full();
    EXPECT_FALSE(c->has_value());
    EXPECT_EQ(stopper.calls, Calls(all.begin(), all.begin() + 6));
  }
}

// Runs side by side each take a run's working memory (tens of megabytes
// with the built-in model); none of it is kept once a call has ended,
// however it ended.
TEST(Inference, NoWorkingMemoryIsKeptAfterACall) {
  auto loaded = amt::load_transcription_model();
  ASSERT_TRUE(loaded.ok()) << loaded.error().full();
  TranscriptionSession& s = **loaded;
  s.parallel_runs = 3;
  const std::vector<float> samples(6 * amt::kWindowHop, 0.25f);
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"whole signal", [&] { ASSERT_TRUE(amt::infer_activations(s, samples, nullptr).ok()); }},
      {"cancelled after two windows",
       [&] {
         Recorder stopper;
         stopper.stop_at = 2;
         ASSERT_TRUE(amt::infer_activations(s, samples, stopper.fn()).ok());
       }},
      {"streamed",
       [&] {
         auto r = amt::infer_activations_streamed(
             s, [&](const amt::SampleSink& sink) -> lirra::Result<bool> { return sink(samples); },
             nullptr, nullptr);
         ASSERT_TRUE(r.ok() && r->has_value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    EXPECT_EQ(lirra::ort::kept_working_memory(), 0u);
  }
}

TEST(Inference, MalformedModelsAreRuntimeErrors) {
  for (const char* name : {"short_frames.onnx", "wrong_bins.onnx"}) {
    SCOPED_TRACE(name);
    auto s = load_test_model(name);
    ASSERT_TRUE(s);
    auto r = amt::infer_activations(*s, index_samples(50000), nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("ort: ", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find("shape"), std::string::npos) << r.error().message();
  }
  // Bytes that are no model.
  const std::string junk = "not an onnx model";
  auto bad = amt::load_transcription_model_from(
      std::as_bytes(std::span<const char>(junk.data(), junk.size())));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("ort: ", 0), 0u) << bad.error().message();
}

// ---- The built-in model ----

constexpr double kRate = 22050.0;

double midi_hz(int m) { return 440.0 * std::pow(2.0, (m - 69) / 12.0); }

enum class Wave { Sine, Saw, Piano };

// `pre` seconds of silence, the notes for `dur` seconds (5 ms fades), then
// `post` seconds of silence. Total peak level about 0.5.
std::vector<float> tones(const std::vector<int>& notes, Wave wave, double pre, double dur,
                         double post) {
  const size_t start = static_cast<size_t>(pre * kRate);
  const size_t len = static_cast<size_t>(dur * kRate);
  std::vector<float> out(start + len + static_cast<size_t>(post * kRate), 0.0f);
  const double fade = 0.005 * kRate;
  for (int m : notes) {
    const double f = midi_hz(m);
    for (size_t i = 0; i < len; ++i) {
      const double t = static_cast<double>(i) / kRate;
      double v = 0;
      if (wave == Wave::Sine) {
        v = std::sin(2 * M_PI * f * t);
      } else if (wave == Wave::Piano) {
        // Struck string: stretched partials that die away, the higher ones
        // faster.
        for (int h = 1; h <= 12; ++h) {
          const double fh = h * f * std::sqrt(1 + 0.0004 * h * h);
          if (fh >= kRate / 2) break;
          v += std::sin(2 * M_PI * fh * t) * std::exp(-t * (0.7 + 0.35 * h)) / std::pow(h, 0.7);
        }
        v *= 0.6;
      } else {
        for (int h = 1; h * f < kRate / 2 && h < 60; ++h) v += std::sin(2 * M_PI * h * f * t) / h;
        v *= 0.55;
      }
      const double env = std::min({1.0, static_cast<double>(i) / fade,
                                   static_cast<double>(len - i) / fade});
      out[start + i] += static_cast<float>(0.5 * env * v / static_cast<double>(notes.size()));
    }
  }
  return out;
}

TEST(BuiltinModel, BytesAreTheCommittedModel) {
  auto file = read_file(std::string(LIRRA_SOURCE_DIR) + "/libs/amt/model/transcription.onnx");
  auto embedded = amt::builtin_model_bytes();
  ASSERT_EQ(embedded.size(), file.size());
  EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(), file.begin()));
}

std::vector<int> sorted_pitches(const std::vector<amt::NoteEvent>& notes) {
  std::vector<int> p;
  for (const auto& n : notes) p.push_back(n.pitch);
  std::sort(p.begin(), p.end());
  return p;
}

TEST(BuiltinModel, FindsThePitchesOfTones) {
  auto loaded = amt::load_transcription_model();
  ASSERT_TRUE(loaded.ok()) << loaded.error().full();
  TranscriptionSession& s = **loaded;

  struct Case {
    std::vector<int> notes;
    Wave wave;
  };
  const Case cases[] = {
      {{45}, Wave::Sine}, {{60}, Wave::Sine}, {{81}, Wave::Sine},  {{40}, Wave::Saw},
      {{64}, Wave::Saw},  {{60, 64, 67}, Wave::Saw}, {{57, 60, 64}, Wave::Sine},
  };
  const double pre = 0.5, dur = 3.0;  // the tone crosses a window boundary
  for (const Case& c : cases) {
    std::string label = c.wave == Wave::Sine ? "sine" : "saw";
    for (int m : c.notes) label += " " + std::to_string(m);
    SCOPED_TRACE(label);
    auto samples = tones(c.notes, c.wave, pre, dur, 1.0);
    auto r = amt::infer_activations(s, samples, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().full();
    ASSERT_TRUE(r->has_value());
    const ModelOutput& out = **r;
    ASSERT_EQ(out.note.rows, amt::stitched_rows(samples.size()));

    for (const auto* m : {&out.note, &out.onset, &out.contour}) {
      for (float v : m->data) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
    }
    // Rows well inside the tone: the played keys sound (at least the note
    // threshold) in every row, with no gap where windows meet; no other key does.
    const uint64_t first = static_cast<uint64_t>((pre + 0.25) * 86);
    const uint64_t last = static_cast<uint64_t>((pre + dur - 0.25) * 86);
    for (uint64_t t = first; t < last; ++t) {
      for (uint64_t b = 0; b < 88; ++b) {
        const bool played = std::find(c.notes.begin(), c.notes.end(), 21 + int(b)) != c.notes.end();
        if (played) {
          ASSERT_GE(out.note.get(t, b), 0.3f) << "row " << t << " key " << 21 + b;
        } else {
          ASSERT_LT(out.note.get(t, b), 0.3f) << "row " << t << " key " << 21 + b;
        }
      }
    }
    // Silence before the tone.
    for (uint64_t t = 0; t < static_cast<uint64_t>((pre - 0.2) * 86); ++t) {
      for (uint64_t b = 0; b < 88; ++b) ASSERT_LT(out.note.get(t, b), 0.3f);
    }
    // The strongest onset of each played key is at the tone's start.
    const double start_row = pre * kRate / 256.0;
    for (int m : c.notes) {
      const uint64_t b = static_cast<uint64_t>(m - 21);
      uint64_t best = 0;
      for (uint64_t t = 0; t < out.onset.rows; ++t) {
        if (out.onset.get(t, b) > out.onset.get(best, b)) best = t;
      }
      EXPECT_NEAR(static_cast<double>(best), start_row, 3.0) << "key " << m;
    }
    // Note creation with the job engine's settings gives one note per key,
    // starting with the tone.
    auto notes = amt::create_notes(out, amt::NoteOptions{});
    std::vector<int> want = c.notes;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted_pitches(notes), want);
    for (const auto& n : notes) EXPECT_NEAR(n.start, pre, 0.05) << int(n.pitch);
  }
}

TEST(BuiltinModel, FindsThePitchesOfStruckStrings) {
  auto loaded = amt::load_transcription_model();
  ASSERT_TRUE(loaded.ok()) << loaded.error().full();
  const std::vector<std::vector<int>> cases = {{43}, {60}, {72}, {88}, {60, 64, 67}, {50, 57, 65}};
  for (const auto& c : cases) {
    std::string label;
    for (int m : c) label += " " + std::to_string(m);
    SCOPED_TRACE(label);
    auto samples = tones(c, Wave::Piano, 0.5, 1.5, 0.5);
    auto r = amt::infer_activations(**loaded, samples, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().full();
    ASSERT_TRUE(r->has_value());
    // A struck note has a sharp onset peak of at least 0.5 at its start.
    const ModelOutput& out = **r;
    for (int m : c) {
      const uint64_t b = static_cast<uint64_t>(m - 21);
      uint64_t best = 0;
      for (uint64_t t = 0; t < out.onset.rows; ++t) {
        if (out.onset.get(t, b) > out.onset.get(best, b)) best = t;
      }
      EXPECT_GE(out.onset.get(best, b), 0.5f) << "key " << m;
      EXPECT_NEAR(static_cast<double>(best), 0.5 * kRate / 256.0, 3.0) << "key " << m;
    }
    auto notes = amt::create_notes(out, amt::NoteOptions{});
    std::vector<int> want = c;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted_pitches(notes), want);
    for (const auto& n : notes) EXPECT_NEAR(n.start, 0.5, 0.05) << int(n.pitch);
  }
}

}  // namespace
