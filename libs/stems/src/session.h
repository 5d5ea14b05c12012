// The separation model's runtime sessions, inside the library.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "lirra/error.h"
#include "lirra/ort.h"
#include "stems/separator.h"

namespace stems {

// The execution provider appended when the GPU is allowed.
inline constexpr const char* WEBGPU_PROVIDER = "WebGPU";

// One input or output of a model as the runtime describes it.
struct ValueDesc {
  std::string name;
  bool is_tensor = false;
  ONNXTensorElementDataType element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> dims;  // -1 for a symbolic dimension
};

// A runtime session with the description of its inputs and outputs.
struct ModelSession {
  lirra::ort::Session session;
  std::vector<ValueDesc> inputs;
  std::vector<ValueDesc> outputs;
  // Whether the GPU execution provider was appended (false when it was not
  // asked for, or when appending it failed and the session runs on the CPU).
  bool on_gpu = false;
};

struct Separator::Sessions {
  std::vector<ModelSession> list;
};

// Builds one session from a model file. With `gpu`, the WebGPU execution
// provider is appended; if that fails the session is built for the CPU.
lirra::Result<ModelSession> build_model_session(const std::filesystem::path& path, bool gpu);

namespace detail {
// As build_model_session and Separator::load, with the name of the provider to
// append when `gpu` is set (tests pass a name the runtime does not know).
lirra::Result<ModelSession> build_model_session(const std::filesystem::path& path, bool gpu,
                                                const char* provider);
lirra::Result<Separator> load_separator(const std::vector<std::filesystem::path>& paths, bool gpu,
                                        const char* provider);
}  // namespace detail

}  // namespace stems
