/*
 * Drives ONNX Runtime through the wrapper from start to end: options, a session from bytes in
 * memory, an input tensor, a run and a checked read of the output. The other tests cover the error
 * prefix for bytes that are no model and the spinning settings at several thread counts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "lirra/ort.h"

using namespace lirra;

TEST(OnnxRuntime, RunsATinyModelFromMemory) {
  std::ifstream f(LIRRA_TEST_DATA_DIR "/tiny_add.onnx", std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. A file that can't
  // be opened leaves the vector empty, which the next line catches.
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  ASSERT_FALSE(bytes.empty());
  auto opts = ort::make_session_options(ORT_ENABLE_LAYOUT);
  ASSERT_TRUE(opts.ok()) << opts.error().full();
  auto session = ort::session_from_memory(bytes.data(), bytes.size(), **opts);
  ASSERT_TRUE(session.ok()) << session.error().full();

  float in[4] = {1, 2, 3, -1};
  auto input = ort::float_tensor(in, 4, {1, 4});
  ASSERT_TRUE(input.ok());
  const char* in_names[] = {"x"};
  const char* out_names[] = {"y"};
  const OrtValue* inputs[] = {input->get()};
  // A null output slot asks the runtime to allocate the result itself; `owned` then takes it over
  // and has to outlive the reads through `data`.
  OrtValue* out = nullptr;
  ASSERT_TRUE(ort::check(ort::A().Run(session->get(), nullptr, in_names, inputs, 1, out_names, 1, &out)).ok());
  ort::Value owned(out);
  auto data = ort::float_data(out, {1, 4});
  ASSERT_TRUE(data.ok()) << data.error().full();
  EXPECT_EQ((*data)[0], 2.0f);
  EXPECT_EQ((*data)[3], 0.0f);
  // The model's output has shape [1, 4], so asking for [1, 5] must fail instead of reading past
  // four floats.
  auto wrong = ort::float_data(out, {1, 5});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "ort: output shape [1, 4] differs from [1, 5]");
}

TEST(OnnxRuntime, ErrorsReadOrtColon) {
  auto opts = ort::make_session_options(ORT_ENABLE_LAYOUT);
  ASSERT_TRUE(opts.ok());
  const char junk[] = "definitely not a model";
  auto session = ort::session_from_memory(junk, sizeof junk, **opts);
  ASSERT_FALSE(session.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(session.error().message().rfind("ort: ", 0), 0u) << session.error().message();
}

TEST(OnnxRuntime, SessionOptionsNeverSpin) {
  for (size_t threads : {0u, 1u, 3u}) {
    auto opts = ort::make_session_options(ORT_ENABLE_LAYOUT, threads);
    ASSERT_TRUE(opts.ok()) << opts.error().full();
    for (const char* key : {"session.intra_op.allow_spinning", "session.inter_op.allow_spinning"}) {
      char value[8] = {};
      // `size` goes in as the buffer's capacity and comes back as the length, so it is set anew
      // for each key.
      size_t size = sizeof value;
      ASSERT_TRUE(ort::check(ort::A().GetSessionConfigEntry(opts->get(), key, value, &size)).ok()) << key;
      EXPECT_STREQ(value, "0") << key;
    }
  }
}
