#include <gtest/gtest.h>

#include "session.h"
#include "test_support.h"

using stems::Separator;
using stems_test::model;

namespace {

std::vector<std::string> names_of(const Separator& s) {
  return {s.stem_names().begin(), s.stem_names().end()};
}

const std::vector<std::string> kFour = {"drums", "bass", "other", "vocals"};
const std::vector<std::string> kSix = {"drums", "bass", "other", "vocals", "guitar", "piano"};

}  // namespace

TEST(StemSets, FollowTheStemsOutput) {
  struct Case {
    const char* file;
    std::vector<std::string> names;  // empty: the load fails with `error`
    const char* error;
  };
  const Case cases[] = {
      {"four_stems", kFour, ""},
      {"six_stems", kSix, ""},
      {"five_stems", {}, "unsupported model: 5 stems"},
      {"symbolic_stems", {}, "unsupported model: -1 stems"},
      // Not a usable "stems" output: the four-stem table, separation fails later.
      {"other_output_name", kFour, ""},
      {"sequence_stems", kFour, ""},
      {"rank1_stems", kFour, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto sep = Separator::load({model(c.file)}, false);
    if (c.names.empty()) {
      ASSERT_FALSE(sep.ok());
      EXPECT_EQ(sep.error().message(), c.error);
    } else {
      ASSERT_TRUE(sep.ok()) << sep.error().full();
      EXPECT_EQ(names_of(*sep), c.names);
      EXPECT_EQ(sep->session_count(), 1u);
      EXPECT_FALSE(sep->gpu());
      EXPECT_FALSE(sep->gpu_requested());
    }
  }
}

TEST(StemSets, SessionDescribesInputsAndOutputs) {
  auto s = stems::build_model_session(model("symbolic_stems"), false);
  ASSERT_TRUE(s.ok()) << s.error().full();
  ASSERT_EQ(s->inputs.size(), 1u);
  EXPECT_EQ(s->inputs[0].name, "mix");
  EXPECT_EQ(s->inputs[0].dims, (std::vector<int64_t>{1, 2, 343980}));
  ASSERT_EQ(s->outputs.size(), 1u);
  EXPECT_TRUE(s->outputs[0].is_tensor);
  EXPECT_EQ(s->outputs[0].element_type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  EXPECT_EQ(s->outputs[0].dims, (std::vector<int64_t>{1, -1, 2, 343980}));

  auto seq = stems::build_model_session(model("sequence_stems"), false);
  ASSERT_TRUE(seq.ok()) << seq.error().full();
  EXPECT_FALSE(seq->outputs[0].is_tensor);
}

TEST(ModelFiles, CountAndFirstErrorWins) {
  const auto four = model("four_stems");
  const auto missing = std::filesystem::path(LIRRA_TEST_DATA_DIR) / "no_such_model.onnx";
  const auto junk = model("random_bytes");
  const std::string missing_error = "ort: File at `" + missing.string() + "` does not exist";
  struct Case {
    const char* what;
    std::vector<std::filesystem::path> paths;
    std::string error;  // prefix of the error; empty: loads
  };
  const Case cases[] = {
      {"none", {}, "expected 1 model file or a bag of 4, got 0"},
      {"two", {four, four}, "expected 1 model file or a bag of 4, got 2"},
      {"five", {four, four, four, four, four}, "expected 1 model file or a bag of 4, got 5"},
      {"missing", {missing}, missing_error},
      // A failing file is reported before a wrong count, and the first one wins.
      {"missing among two", {four, missing}, missing_error},
      {"missing after junk", {four, junk, missing}, "ort: "},
      {"junk", {junk}, "ort: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sep = Separator::load(c.paths, false);
    ASSERT_FALSE(sep.ok());
    EXPECT_EQ(sep.error().message().rfind(c.error, 0), 0u) << sep.error().message();
    if (c.error == "ort: ") {
      EXPECT_EQ(sep.error().message().find("does not exist"), std::string::npos);
    }
  }
  EXPECT_EQ(Separator::load({missing}, false).error().message(), missing_error);

  auto bag = Separator::load({model("bag_0"), model("bag_1"), model("bag_2"), model("bag_3")}, false);
  ASSERT_TRUE(bag.ok()) << bag.error().full();
  EXPECT_EQ(bag->session_count(), 4u);
  EXPECT_EQ(names_of(*bag), kFour);
}

TEST(GpuProvider, FailedAppendRunsOnTheCpuAndSaysSo) {
  // A provider that the runtime cannot append: the load still succeeds, on
  // the CPU, and the separator does not claim the GPU.
  auto session = stems::detail::build_model_session(model("four_stems"), true, "NoSuchProvider");
  ASSERT_TRUE(session.ok()) << session.error().full();
  EXPECT_FALSE(session->on_gpu);

  auto sep = stems::detail::load_separator({model("six_stems")}, true, "NoSuchProvider");
  ASSERT_TRUE(sep.ok()) << sep.error().full();
  EXPECT_TRUE(sep->gpu_requested());
  EXPECT_FALSE(sep->gpu());
  audio::Stereo audio{{0.0f, 1.0f}, {0.0f, -1.0f}};
  auto out = sep->separate(audio, [](uint64_t, uint64_t) { return true; });
  ASSERT_TRUE(out.ok()) << out.error().full();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((**out).size(), 6u);

  // The CPU provider always appends: the flag then reports the provider.
  auto cpu = stems::detail::load_separator({model("four_stems")}, true, "CPU");
  ASSERT_TRUE(cpu.ok()) << cpu.error().full();
  EXPECT_TRUE(cpu->gpu());
}

TEST(GpuProvider, RealWebGpuLoadsOrFailsCleanly) {
  // Without a graphics device either appending or the session creation fails;
  // the latter is an "ort: " error (the caller then loads for the CPU).
  auto sep = Separator::load({model("four_stems")}, true);
  if (sep.ok()) {
    EXPECT_TRUE(sep->gpu_requested());
  } else {
    EXPECT_EQ(sep.error().message().rfind("ort: ", 0), 0u) << sep.error().message();
  }
}
