// The built-in model's bytes, compiled into the library from
// model/transcription.onnx by the build (see model/embed.cmake).
#pragma once

#include <cstddef>

namespace amt::detail {
extern const unsigned char kBuiltinModel[];
extern const size_t kBuiltinModelSize;
}  // namespace amt::detail
