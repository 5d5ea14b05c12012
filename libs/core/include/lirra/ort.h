// ONNX Runtime through its C API: the process-wide environment, error mapping
// and owning handles.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <onnxruntime_c_api.h>

#include "lirra/error.h"

namespace lirra::ort {

// The runtime's function table, or an error when the loaded runtime does not
// offer the API version we were built against.
Result<const OrtApi*> api();
// The function table after api() succeeded once (the environment guarantees it).
const OrtApi& A();

// The one environment of the process, created on first use and never
// released (threads that use it are never joined). Sessions made with
// make_session_options take their CPU tensors from the environment's
// allocator below.
Result<OrtEnv*> env();

// Working memory of the sessions' runs. Large blocks that a run frees are
// kept for later runs (runs of a model ask for the same sizes again) instead
// of going back to the system; release_working_memory hands every kept block
// back (blocks in use stay). Call it when a recording's runs are done: the
// sessions stay loaded and later runs take fresh blocks.
void release_working_memory();
// Bytes of the blocks kept for reuse now.
size_t kept_working_memory();
// Calls release_working_memory when it goes out of scope, however a call
// ends; declare it before whatever runs the model, so that has ended first.
struct WorkingMemoryRelease {
  WorkingMemoryRelease() = default;
  WorkingMemoryRelease(const WorkingMemoryRelease&) = delete;
  WorkingMemoryRelease& operator=(const WorkingMemoryRelease&) = delete;
  ~WorkingMemoryRelease() { release_working_memory(); }
};

// "ort: {message}". Releases the status. A null status must not be passed.
Error format_ort_error(OrtStatus* status);
// Success for a null status, else format_ort_error.
Result<void> check(OrtStatus* status);

struct SessionOptionsDeleter { void operator()(OrtSessionOptions* p) const; };
struct SessionDeleter { void operator()(OrtSession* p) const; };
struct ValueDeleter { void operator()(OrtValue* p) const; };
struct MemoryInfoDeleter { void operator()(OrtMemoryInfo* p) const; };
struct TypeInfoDeleter { void operator()(OrtTypeInfo* p) const; };
struct TensorInfoDeleter { void operator()(OrtTensorTypeAndShapeInfo* p) const; };

using SessionOptions = std::unique_ptr<OrtSessionOptions, SessionOptionsDeleter>;
using Session = std::unique_ptr<OrtSession, SessionDeleter>;
using Value = std::unique_ptr<OrtValue, ValueDeleter>;
using MemoryInfo = std::unique_ptr<OrtMemoryInfo, MemoryInfoDeleter>;
using TypeInfo = std::unique_ptr<OrtTypeInfo, TypeInfoDeleter>;
using TensorInfo = std::unique_ptr<OrtTensorTypeAndShapeInfo, TensorInfoDeleter>;

// Session options with the graph optimisation level that the libraries use and
// a thread pool of `threads` workers (0: one per CPU the process may use, see
// lirra/cpus.h) that sleep instead of spinning when idle and are not pinned to
// cores. One thread runs everything on the calling thread.
Result<SessionOptions> make_session_options(GraphOptimizationLevel level, size_t threads = 0);

// A session from model bytes in memory, CPU only.
Result<Session> session_from_memory(const void* data, size_t size, const OrtSessionOptions& opts);
// A session from a model file.
Result<Session> session_from_file(const std::string& path, const OrtSessionOptions& opts);

// The dimensions and element type of a value that must be a tensor.
struct TensorShape {
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> dims;
  size_t element_count() const;  // 0 when any dimension is negative
};
Result<TensorShape> tensor_shape(const OrtValue* value);

// "[1, 172, 88]": tensor dimensions for messages.
std::string dims_text(const std::vector<int64_t>& dims);

// A float tensor over caller memory (which must outlive the value).
Result<Value> float_tensor(float* data, size_t count, const std::vector<int64_t>& shape);

// Reads the float data of an output value after checking that it is a float
// tensor in host-readable memory with exactly `expected` dimensions.
Result<const float*> float_data(OrtValue* value, const std::vector<int64_t>& expected);

}  // namespace lirra::ort
