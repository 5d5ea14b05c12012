// Building the separation model's sessions and deciding the stem set.

#include <system_error>

#include "lirra/json.h"
#include "lirra/platform.h"
#include "session.h"

namespace stems {

namespace ort = lirra::ort;
using lirra::Error;
using lirra::Result;

// Opens each model file as an ONNX Runtime session, reads the names and shapes of its inputs and
// outputs, and derives the stem names from them. Separator::load goes through
// detail::load_separator, which builds the sessions in path order, checks how many there are, and
// hands them to SeparatorAccess::make to fill the Separator. A step that fails returns an error
// and no Separator, except that a refused GPU provider leaves the session on the CPU.
struct SeparatorAccess {
  static Separator make(std::vector<ModelSession> sessions, std::span<const std::string_view> names,
                        bool gpu, bool requested) {
    Separator s;
    s.sessions_ = std::make_unique<Separator::Sessions>(Separator::Sessions{std::move(sessions)});
    s.stem_names_ = names;
    s.gpu_ = gpu;
    s.gpu_requested_ = requested;
    return s;
  }
};

namespace {

// The runtime allocated the name with `alloc`, so it goes back to the same allocator. A failed
// free yields a status object that must itself be released; the failure is not reported.
void free_name(OrtAllocator* alloc, char* name) {
  if (!name) return;
  if (OrtStatus* st = ort::A().AllocatorFree(alloc, name)) ort::A().ReleaseStatus(st);
}

// Name and type of one input or output.
Result<ValueDesc> describe(OrtTypeInfo* raw_info, char* raw_name, OrtAllocator* alloc) {
  const OrtApi& a = ort::A();
  // Takes ownership first, so that each early return below releases the type info.
  ort::TypeInfo info(raw_info);
  ValueDesc d;
  if (raw_name) d.name = raw_name;
  // The name is copied and freed before the first call that can return early, so no error path
  // leaks it.
  free_name(alloc, raw_name);
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  LIRRA_TRY_VOID(ort::check(a.GetOnnxTypeFromTypeInfo(info.get(), &kind)));
  // A sequence or other non-tensor value is not an error: it keeps is_tensor false and empty dims.
  if (kind != ONNX_TYPE_TENSOR) return d;
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;  // owned by `info`
  LIRRA_TRY_VOID(ort::check(a.CastTypeInfoToTensorInfo(info.get(), &tensor)));
  if (!tensor) return d;
  d.is_tensor = true;
  LIRRA_TRY_VOID(ort::check(a.GetTensorElementType(tensor, &d.element_type)));
  size_t count = 0;
  LIRRA_TRY_VOID(ort::check(a.GetDimensionsCount(tensor, &count)));
  d.dims.resize(count);
  if (count) LIRRA_TRY_VOID(ort::check(a.GetDimensions(tensor, d.dims.data(), count)));
  // Symbolic dimensions read as -1 whatever their name.
  std::vector<const char*> symbolic(count, nullptr);
  if (count) LIRRA_TRY_VOID(ort::check(a.GetSymbolicDimensions(tensor, symbolic.data(), count)));
  for (size_t i = 0; i < count; ++i) {
    // A named second dimension in [1, S, 2, 343980] gives [1, -1, 2, 343980]; an unnamed one has
    // an empty string here and keeps the value from GetDimensions.
    if (symbolic[i] && *symbolic[i]) d.dims[i] = -1;
  }
  return d;
}

Result<std::vector<ValueDesc>> describe_all(OrtSession* session, bool outputs) {
  const OrtApi& a = ort::A();
  OrtAllocator* alloc = nullptr;
  LIRRA_TRY_VOID(ort::check(a.GetAllocatorWithDefaultOptions(&alloc)));
  size_t count = 0;
  LIRRA_TRY_VOID(ort::check(outputs ? a.SessionGetOutputCount(session, &count)
                                    : a.SessionGetInputCount(session, &count)));
  std::vector<ValueDesc> all;
  all.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    OrtStatus* st = outputs ? a.SessionGetOutputName(session, i, alloc, &name)
                            : a.SessionGetInputName(session, i, alloc, &name);
    LIRRA_TRY_VOID(ort::check(st));
    OrtTypeInfo* info = nullptr;
    st = outputs ? a.SessionGetOutputTypeInfo(session, i, &info)
                 : a.SessionGetInputTypeInfo(session, i, &info);
    // Checked by hand because the name is still owned here; describe takes over both name and info
    // only after this point.
    if (st) {
      free_name(alloc, name);
      return ort::format_ort_error(st);
    }
    LIRRA_TRY(ValueDesc d, describe(info, name, alloc));
    all.push_back(std::move(d));
  }
  return all;
}

}  // namespace

namespace detail {

Result<ModelSession> build_model_session(const std::filesystem::path& path, bool gpu,
                                         const char* provider) {
  LIRRA_TRY(ort::SessionOptions opts, ort::make_session_options(ORT_ENABLE_LAYOUT));
  const OrtApi& a = ort::A();
  bool appended = false;
  if (gpu) {
    OrtStatus* st = a.SessionOptionsAppendExecutionProvider(opts.get(), provider, nullptr, nullptr, 0);
    if (st) {
      // A status is owned by the caller even when the failure is tolerated.
      a.ReleaseStatus(st);  // the session runs on the CPU instead
    } else {
      appended = true;
    }
  }
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // The error_code overload keeps a failed query from throwing; such a failure gets the same
  // message as a missing file.
  if (ec || !std::filesystem::exists(status)) {
    return Error("ort: File at `" + lirra::path_display(path) + "` does not exist");
  }
  LIRRA_TRY(ort::Session session, ort::session_from_file(path.native(), *opts));
  ModelSession m;
  LIRRA_TRY(m.inputs, describe_all(session.get(), false));
  LIRRA_TRY(m.outputs, describe_all(session.get(), true));
  m.session = std::move(session);
  m.on_gpu = appended;
  return m;
}

Result<Separator> load_separator(const std::vector<std::filesystem::path>& paths, bool gpu,
                                 const char* provider) {
  std::vector<ModelSession> sessions;
  sessions.reserve(paths.size());
  // Loading comes before the count check, so a broken file is reported first: a good and a missing
  // path give the missing-file error, not "got 2".
  for (const auto& p : paths) {
    LIRRA_TRY(ModelSession s, build_model_session(p, gpu, provider));
    sessions.push_back(std::move(s));
  }
  std::span<const std::string_view> names = STEM_NAMES_4;
  if (sessions.size() == 1) {
    for (const ValueDesc& out : sessions[0].outputs) {
      if (out.name != "stems") continue;
      // A "stems" output that is no tensor or has fewer than two dimensions still loads with the
      // four-stem names.
      if (out.is_tensor && out.dims.size() >= 2) {
        // Dimension 1 holds the stem count: [1, 6, 2, 343980] selects the six names, while a
        // symbolic one reads -1 and is rejected below.
        const int64_t count = out.dims[1];
        if (count == 6) {
          names = STEM_NAMES_6;
        } else if (count != 4) {
          return Error("unsupported model: " + std::to_string(count) + " stems");
        }
      }
      break;
    }
  } else if (sessions.size() != 4) {
    return Error("expected 1 model file or a bag of 4, got " + std::to_string(sessions.size()));
  }
  bool on_gpu = gpu;
  // One session without the provider is enough to make the whole separator report no GPU, while
  // `gpu` is still passed on as requested.
  for (const ModelSession& s : sessions) on_gpu = on_gpu && s.on_gpu;
  return SeparatorAccess::make(std::move(sessions), names, on_gpu, gpu);
}

}  // namespace detail

Result<ModelSession> build_model_session(const std::filesystem::path& path, bool gpu) {
  return detail::build_model_session(path, gpu, WEBGPU_PROVIDER);
}

// Defined here, where Separator::Sessions is complete, because destroying it through a unique_ptr
// needs the full type.
Separator::Separator() = default;
Separator::Separator(Separator&&) noexcept = default;
Separator& Separator::operator=(Separator&&) noexcept = default;
Separator::~Separator() = default;

// The pointer is null in a moved-from Separator, which counts as zero sessions.
size_t Separator::session_count() const { return sessions_ ? sessions_->list.size() : 0; }

// Rounds up without adding to n first, which could overflow: HOP_SAMPLES gives 1, HOP_SAMPLES + 1
// gives 2, and 0 gives 0.
uint64_t segment_count(uint64_t n) { return n / HOP_SAMPLES + (n % HOP_SAMPLES != 0 ? 1 : 0); }

Result<Separator> Separator::load(const std::vector<std::filesystem::path>& paths, bool gpu) {
  return detail::load_separator(paths, gpu, WEBGPU_PROVIDER);
}

}  // namespace stems
