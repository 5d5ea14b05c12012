// The model run over a signal that is still being made, and the file
// transcription built on it: the same matrices and notes as the whole-signal
// path, progress only once the length is known, a stop that reaches the
// producer, and the producer's errors first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inference.h"
#include "transcribe.h"
#include "audio/decode.h"
#include "audio/geometry.h"
#include "temp_dir.h"

namespace {

using Calls = std::vector<std::pair<uint64_t, uint64_t>>;
namespace fs = std::filesystem;

std::unique_ptr<amt::TranscriptionSession> load_test_model(const std::string& name) {
  std::ifstream in(std::string(LIRRA_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto s = amt::load_transcription_model_from(std::as_bytes(std::span<const char>(bytes)));
  EXPECT_TRUE(s.ok()) << name;
  return s.ok() ? std::move(s.value()) : nullptr;
}

std::vector<float> index_samples(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1);
  return v;
}

// Hands `samples` over in pieces of `piece` (0: random sizes up to 20000),
// noting whether it is still running.
amt::SampleProducer pieces_of(const std::vector<float>& samples, size_t piece,
                              std::atomic<bool>& running) {
  return [&samples, piece, &running](const amt::SampleSink& sink) -> lirra::Result<bool> {
    running = true;
    std::mt19937 rng(static_cast<unsigned>(samples.size()));
    std::uniform_int_distribution<size_t> size(1, 20000);
    for (size_t at = 0; at < samples.size();) {
      const size_t take = std::min(samples.size() - at, piece ? piece : size(rng));
      if (!sink(std::span<const float>(samples).subspan(at, take))) {
        running = false;
        return false;
      }
      at += take;
    }
    running = false;
    return true;
  };
}

TEST(StreamedInference, GivesTheWholeSignalsMatricesForEveryLengthAndPieceSize) {
  auto s = load_test_model("position.onnx");
  ASSERT_TRUE(s);
  constexpr size_t kOneWindow = audio::kWindowHop - audio::kLeadingSilence;  // the most one holds
  const size_t lengths[] = {1, 1000, kOneWindow, kOneWindow + 1, 3 * audio::kWindowHop - 3840 - 1,
                            3 * audio::kWindowHop - 3840, 3 * audio::kWindowHop - 3840 + 1,
                            12 * audio::kWindowHop + 777};
  for (size_t n : lengths) {
    const auto samples = index_samples(n);
    s->parallel_runs = 1;
    auto whole = amt::infer_activations(*s, samples, nullptr);
    ASSERT_TRUE(whole.ok() && whole->has_value());
    const uint64_t windows = audio::window_count(n);
    for (size_t runs : {1u, 3u}) {
      for (size_t piece : {size_t{0}, size_t{997}, n}) {
        SCOPED_TRACE("n=" + std::to_string(n) + " runs=" + std::to_string(runs) +
                     " piece=" + std::to_string(piece));
        s->parallel_runs = runs;
        std::atomic<bool> running{false};
        Calls calls;
        bool reported_early = false;
        auto r = amt::infer_activations_streamed(
            *s, pieces_of(samples, piece, running),
            [&](uint64_t done, uint64_t total) {
              reported_early = reported_early || running;
              calls.emplace_back(done, total);
              return true;
            },
            nullptr);
        ASSERT_TRUE(r.ok()) << r.error().full();
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->samples, n);
        EXPECT_EQ((*r)->output.note.data, (*whole)->note.data);
        EXPECT_EQ((*r)->output.onset.data, (*whole)->onset.data);
        EXPECT_EQ((*r)->output.contour.data, (*whole)->contour.data);
        EXPECT_EQ((*r)->output.note.rows, (*whole)->note.rows);
        EXPECT_EQ((*r)->output.contour.cols, 264u);
        // Reports only once the length is known, all with the window count,
        // rising to the end.
        EXPECT_FALSE(reported_early);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), std::make_pair(windows, windows));
        for (size_t i = 0; i < calls.size(); ++i) {
          EXPECT_EQ(calls[i].second, windows);
          if (i > 0) {
            EXPECT_EQ(calls[i].first, calls[i - 1].first + 1);
          }
        }
      }
    }
  }
}

TEST(StreamedInference, AStopWhileProducingEndsProducerAndModel) {
  auto s = load_test_model("position.onnx");
  ASSERT_TRUE(s);
  s->parallel_runs = 2;
  std::atomic<size_t> handed{0};
  std::atomic<bool> refused{false};
  // A slow producer that would make 20 windows' worth.
  auto produce = [&](const amt::SampleSink& sink) -> lirra::Result<bool> {
    const std::vector<float> piece(4096, 0.5f);
    for (int i = 0; i < 200; ++i) {
      if (!sink(piece)) {
        refused = true;
        return false;
      }
      handed += piece.size();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  Calls calls;
  int asked = 0;
  auto r = amt::infer_activations_streamed(
      *s, produce,
      [&](uint64_t done, uint64_t total) {
        calls.emplace_back(done, total);
        return true;
      },
      [&] { return ++asked == 3; });
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(refused);
  EXPECT_LT(handed.load(), 200u * 4096);
  EXPECT_TRUE(calls.empty());
}

TEST(StreamedInference, TheProducersErrorComesFirst) {
  for (const char* model : {"position.onnx", "short_frames.onnx"}) {
    SCOPED_TRACE(model);
    auto s = load_test_model(model);
    ASSERT_TRUE(s);
    s->parallel_runs = 2;
    // Several windows' worth of samples, then a failure mid-stream.
    auto produce = [](const amt::SampleSink& sink) -> lirra::Result<bool> {
      const std::vector<float> piece(50000, 0.5f);
      for (int i = 0; i < 4; ++i) {
        if (!sink(piece)) return false;
      }
      return lirra::Error("Invalid data found when processing input").context("decoding audio");
    };
    Calls calls;
    auto r = amt::infer_activations_streamed(
        *s, produce,
        [&](uint64_t done, uint64_t total) {
          calls.emplace_back(done, total);
          return true;
        },
        nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "decoding audio");
    EXPECT_TRUE(calls.empty());
  }
  // A failing window is reported once the producer ended well.
  auto s = load_test_model("short_frames.onnx");
  ASSERT_TRUE(s);
  const auto samples = index_samples(5 * audio::kWindowHop);
  std::atomic<bool> running{false};
  auto r = amt::infer_activations_streamed(*s, pieces_of(samples, 3000, running), nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("ort: ", 0), 0u) << r.error().message();
  // Nothing at all is no input.
  auto none = amt::infer_activations_streamed(
      *s, [](const amt::SampleSink&) -> lirra::Result<bool> { return true; }, nullptr, nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "empty input");
}

void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// A file transcribed while it decodes gives what decoding it whole and then
// transcribing gives, at the model's rate and at another.
TEST(TranscribeFile, EqualsDecodingWholeThenTranscribing) {
  auto s = amt::load_transcription_model();
  ASSERT_TRUE(s.ok()) << s.error().full();
  lirra_test::TempDir dir;
  const std::string synth = "synth 3.3 pluck C4 pluck E4 pluck G4 : synth 3.3 sine 440 vol 0.4";
  run("sox -n -r 44100 -c 2 -b 16 " + (dir / "chord.flac").string() + " " + synth +
      " 2>/dev/null");
  run("sox -n -r 22050 -c 1 -b 16 " + (dir / "chord.wav").string() + " " + synth +
      " 2>/dev/null");
  for (const char* name : {"chord.flac", "chord.wav"}) {
    for (size_t runs : {1u, 4u}) {  // one CPU: decoded whole first, no producer thread
      SCOPED_TRACE(std::string(name) + " runs=" + std::to_string(runs));
      (*s)->parallel_runs = runs;
      auto decoded = audio::decode_audio_mono(dir / name);
      ASSERT_TRUE(decoded.ok());
      auto whole = amt::transcribe(**s, std::move(*decoded), amt::NoteOptions{}, nullptr);
      ASSERT_TRUE(whole.ok() && whole->has_value());
      Calls calls;
      auto streamed = amt::transcribe_file(**s, dir / name, amt::NoteOptions{},
                                           [&](uint64_t done, uint64_t total) {
                                             calls.emplace_back(done, total);
                                             return true;
                                           });
      ASSERT_TRUE(streamed.ok()) << streamed.error().full();
      ASSERT_TRUE(streamed->has_value());
      const amt::Transcription& a = **whole;
      const amt::Transcription& b = **streamed;
      EXPECT_EQ(a.duration, b.duration);
      EXPECT_EQ(a.onsets.data, b.onsets.data);
      ASSERT_EQ(a.notes.size(), b.notes.size());
      ASSERT_FALSE(a.notes.empty());
      for (size_t i = 0; i < a.notes.size(); ++i) {
        EXPECT_EQ(a.notes[i].start, b.notes[i].start);
        EXPECT_EQ(a.notes[i].end, b.notes[i].end);
        EXPECT_EQ(a.notes[i].pitch, b.notes[i].pitch);
        EXPECT_EQ(a.notes[i].amplitude, b.notes[i].amplitude);
        EXPECT_EQ(a.notes[i].pitch_bends, b.notes[i].pitch_bends);
      }
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back().first, calls.back().second);

      // A stop while decoding ends the job. One CPU asks after every decoded
      // frame; the producer's way asks while it waits for samples and before
      // each window, which a file this short may never need.
      int asked = 0;
      auto stopped = amt::transcribe_file(**s, dir / name, amt::NoteOptions{}, nullptr, {},
                                          [&] { return ++asked == 2; });
      ASSERT_TRUE(stopped.ok()) << stopped.error().full();
      EXPECT_EQ(stopped->has_value(), asked < 2);
      if (runs == 1) {
        EXPECT_EQ(asked, 2);
      }
    }
  }
  // The decoder's errors, unchanged.
  auto missing = amt::transcribe_file(**s, dir / "missing.wav", amt::NoteOptions{}, nullptr);
  auto direct = audio::decode_audio_mono(dir / "missing.wav");
  ASSERT_FALSE(missing.ok());
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(missing.error().chain(), direct.error().chain());
}

}  // namespace
