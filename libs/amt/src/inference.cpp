#include "amt/inference.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "lirra/files.h"
#include "model_embed.h"

namespace amt {

namespace ort = lirra::ort;

uint64_t stitched_rows(uint64_t n) {
  if (n == 0) return 0;
  // Rows are in sample order, so the kept ones are a prefix: every full
  // window before the one whose kept span holds the last sample, then the
  // frames of that window that start before n.
  const uint64_t last = (n - 1) / kWindowHop;
  const uint64_t rest = n - last * kWindowHop;
  return last * kKeptFrames + std::min(kKeptFrames, (rest + kFrameHop - 1) / kFrameHop);
}

std::span<const std::byte> builtin_model_bytes() {
  return {reinterpret_cast<const std::byte*>(detail::kBuiltinModel), detail::kBuiltinModelSize};
}

lirra::Result<std::unique_ptr<TranscriptionSession>> load_transcription_model_from(
    std::span<const std::byte> bytes) {
  LIRRA_TRY(ort::SessionOptions opts, ort::make_session_options(ORT_ENABLE_LAYOUT));
  LIRRA_TRY(ort::Session session, ort::session_from_memory(bytes.data(), bytes.size(), *opts));
  auto s = std::make_unique<TranscriptionSession>();
  s->session = std::move(session);
  return s;
}

lirra::Result<std::unique_ptr<TranscriptionSession>> load_transcription_model() {
  return load_transcription_model_from(builtin_model_bytes());
}

lirra::Result<std::optional<ModelOutput>> infer_activations(TranscriptionSession& s,
                                                            std::span<const float> samples,
                                                            const ProgressFn& progress) {
  const uint64_t n = samples.size();
  if (n == 0) return lirra::Error("empty input");
  if (!s.session) return lirra::Error("ort: no session");
  auto go_on = [&](uint64_t done, uint64_t total) { return !progress || progress(done, total); };

  const uint64_t windows = window_count(n);
  ModelOutput out;
  out.note = FrameMatrix(kKeptFrames * windows, kNoteBins);
  out.onset = FrameMatrix(kKeptFrames * windows, kNoteBins);
  out.contour = FrameMatrix(kKeptFrames * windows, kContourBins);

  // Outputs in the order they are copied, with their matrices.
  const std::array<const char*, 3> output_names = {kNoteOutputName, kOnsetOutputName,
                                                   kContourOutputName};
  const std::array<FrameMatrix*, 3> targets = {&out.note, &out.onset, &out.contour};
  const char* input_names[] = {kInputName};
  const std::vector<int64_t> input_shape = {1, static_cast<int64_t>(kWindowLength), 1};

  std::vector<float> buffer(kWindowLength);
  for (uint64_t w = 0; w < windows; ++w) {
    if (!go_on(w, windows)) return std::optional<ModelOutput>();

    // buffer[s] = samples[w * hop + s - 3840] where that exists, else 0.
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    const int64_t first = static_cast<int64_t>(w * kWindowHop) - static_cast<int64_t>(kLeadingSilence);
    const int64_t from = std::max<int64_t>(first, 0);
    const int64_t to = std::min<int64_t>(first + static_cast<int64_t>(kWindowLength),
                                         static_cast<int64_t>(n));
    if (to > from) {
      std::memcpy(buffer.data() + (from - first), samples.data() + from,
                  static_cast<size_t>(to - from) * sizeof(float));
    }

    LIRRA_TRY(ort::Value input, ort::float_tensor(buffer.data(), buffer.size(), input_shape));
    const OrtValue* inputs[] = {input.get()};
    std::array<OrtValue*, 3> raw_outputs = {nullptr, nullptr, nullptr};
    OrtStatus* status = ort::A().Run(s.session.get(), nullptr, input_names, inputs, 1,
                                     output_names.data(), output_names.size(),
                                     raw_outputs.data());
    std::array<ort::Value, 3> outputs;
    for (size_t i = 0; i < outputs.size(); ++i) outputs[i].reset(raw_outputs[i]);
    LIRRA_TRY_VOID(ort::check(status));

    for (size_t i = 0; i < outputs.size(); ++i) {
      FrameMatrix& m = *targets[i];
      const int64_t cols = static_cast<int64_t>(m.cols);
      LIRRA_TRY(const float* data,
                ort::float_data(outputs[i].get(),
                                {1, static_cast<int64_t>(kFramesPerWindow), cols}));
      std::memcpy(m.row(kKeptFrames * w), data + kFirstKeptFrame * m.cols,
                  kKeptFrames * m.cols * sizeof(float));
    }
  }
  (void)go_on(windows, windows);

  const uint64_t rows = stitched_rows(n);
  for (FrameMatrix* m : targets) {
    m->rows = rows;
    m->data.resize(rows * m->cols);
  }
  return std::optional<ModelOutput>(std::move(out));
}

lirra::Result<std::unique_ptr<TranscriptionSession>> load_transcription_model(
    const std::filesystem::path& path) {
  if (path.empty()) return load_transcription_model();
  LIRRA_TRY(std::string bytes, lirra::read_file(path));
  return load_transcription_model_from(std::as_bytes(std::span<const char>(bytes)));
}

}  // namespace amt
