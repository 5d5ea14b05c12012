#include "lirra/ort.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include <sys/mman.h>
#include <unistd.h>

#include "lirra/cpus.h"

namespace lirra::ort {

namespace {
const OrtApi* g_api = nullptr;
}

Result<const OrtApi*> api() {
  static const OrtApi* table = [] {
    const OrtApiBase* base = OrtGetApiBase();
    return base ? base->GetApi(ORT_API_VERSION) : nullptr;
  }();
  if (!table) {
    return Error("ort: the ONNX Runtime library does not offer API version " +
                 std::to_string(ORT_API_VERSION));
  }
  g_api = table;
  return table;
}

const OrtApi& A() {
  if (!g_api) (void)api();
  return *g_api;
}

Error format_ort_error(OrtStatus* status) {
  const OrtApi& a = A();
  std::string msg = a.GetErrorMessage(status);
  a.ReleaseStatus(status);
  return Error("ort: " + msg);
}

Result<void> check(OrtStatus* status) {
  if (!status) return {};
  return format_ort_error(status);
}

namespace {

// The CPU allocator of every session. The runtime's own arena would keep the
// largest working memory its runs ever needed at once (several runs side by
// side each add theirs) for the session's whole life. This one serves blocks
// of kLargeBlock bytes or more from their own mappings, keeps those that runs
// free for reuse by later requests of the same size or a little smaller (a
// model's runs ask for the same sizes again and again), and unmaps the kept
// ones on request; smaller blocks come from the C heap.
class WorkingMemory : public OrtAllocator {
 public:
  static constexpr size_t kLargeBlock = size_t{1} << 18;
  static constexpr size_t kAlignment = 64;  // what the runtime's kernels expect

  WorkingMemory() : OrtAllocator{} {
    version = ORT_API_VERSION;
    OrtAllocator::Alloc = [](OrtAllocator* self, size_t size) {
      return static_cast<WorkingMemory*>(self)->take(size);
    };
    OrtAllocator::Reserve = OrtAllocator::Alloc;
    OrtAllocator::Free = [](OrtAllocator* self, void* p) { static_cast<WorkingMemory*>(self)->give_back(p); };
    OrtAllocator::Info = [](const OrtAllocator* self) -> const OrtMemoryInfo* {
      return static_cast<const WorkingMemory*>(self)->info_;
    };
    OrtAllocator::Shrink = [](OrtAllocator* self) noexcept -> OrtStatus* {
      static_cast<WorkingMemory*>(self)->release();
      return nullptr;
    };
  }

  Result<void> init() {
    return check(A().CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &info_));
  }

  void release() {
    std::multimap<size_t, void*> kept;
    {
      std::lock_guard lock(m_);
      kept.swap(kept_);
      kept_bytes_ = 0;
    }
    for (auto& [size, p] : kept) munmap(p, size);
  }

  size_t kept_bytes() {
    std::lock_guard lock(m_);
    return kept_bytes_;
  }

 private:
  void* take(size_t size) {
    if (size < kLargeBlock) {
      const size_t rounded = (std::max<size_t>(size, 1) + kAlignment - 1) / kAlignment * kAlignment;
      return std::aligned_alloc(kAlignment, rounded);
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t mapped = (size + page - 1) / page * page;
    std::lock_guard lock(m_);
    // The smallest kept block that fits, unless it is more than twice the
    // size: a run's tensors come and go in many sizes.
    if (auto it = kept_.lower_bound(mapped); it != kept_.end() && it->first <= 2 * mapped) {
      const auto [kept_size, block] = *it;
      kept_.erase(it);
      kept_bytes_ -= kept_size;
      large_.emplace(block, kept_size);
      return block;
    }
    // None fits: unmap kept blocks too small for it, the largest first, as
    // much as the new one takes, so that the total does not grow while kept
    // blocks go unused (a model's first runs take many smaller blocks,
    // later ones a few larger ones).
    for (size_t dropped = 0; dropped < mapped;) {
      auto smaller = kept_.lower_bound(mapped);
      if (smaller == kept_.begin()) break;
      --smaller;
      dropped += smaller->first;
      kept_bytes_ -= smaller->first;
      munmap(smaller->second, smaller->first);
      kept_.erase(smaller);
    }
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    large_.emplace(p, mapped);
    return p;
  }

  void give_back(void* p) {
    if (!p) return;
    {
      std::lock_guard lock(m_);
      if (auto it = large_.find(p); it != large_.end()) {
        kept_.emplace(it->second, p);
        kept_bytes_ += it->second;
        large_.erase(it);
        return;
      }
    }
    std::free(p);
  }

  OrtMemoryInfo* info_ = nullptr;  // lives as long as the process
  std::mutex m_;
  std::unordered_map<void*, size_t> large_;  // in use: their mapped sizes
  std::multimap<size_t, void*> kept_;        // freed, by mapped size
  size_t kept_bytes_ = 0;
};

// Never destroyed: the environment, and sessions on threads that are never
// joined, may use it until the process ends.
WorkingMemory& working_memory() {
  static WorkingMemory* the = new WorkingMemory();
  return *the;
}

}  // namespace

Result<OrtEnv*> env() {
  LIRRA_TRY_VOID(api());
  static std::mutex m;
  static OrtEnv* the_env = nullptr;  // deliberately never released
  std::lock_guard lock(m);
  if (!the_env) {
    OrtEnv* e = nullptr;
    LIRRA_TRY_VOID(check(A().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "lirra", &e)));
    if (!e) return Error("ort: no environment was created");
    WorkingMemory& memory = working_memory();
    LIRRA_TRY_VOID(memory.init());
    LIRRA_TRY_VOID(check(A().RegisterAllocator(e, &memory)));
    the_env = e;
  }
  return the_env;
}

void release_working_memory() { working_memory().release(); }

size_t kept_working_memory() { return working_memory().kept_bytes(); }

void SessionOptionsDeleter::operator()(OrtSessionOptions* p) const { A().ReleaseSessionOptions(p); }
void SessionDeleter::operator()(OrtSession* p) const { A().ReleaseSession(p); }
void ValueDeleter::operator()(OrtValue* p) const { A().ReleaseValue(p); }
void MemoryInfoDeleter::operator()(OrtMemoryInfo* p) const { A().ReleaseMemoryInfo(p); }
void TypeInfoDeleter::operator()(OrtTypeInfo* p) const { A().ReleaseTypeInfo(p); }
void TensorInfoDeleter::operator()(OrtTensorTypeAndShapeInfo* p) const {
  A().ReleaseTensorTypeAndShapeInfo(p);
}

Result<SessionOptions> make_session_options(GraphOptimizationLevel level, size_t threads) {
  LIRRA_TRY_VOID(env());
  const OrtApi& a = A();
  OrtSessionOptions* raw = nullptr;
  LIRRA_TRY_VOID(check(a.CreateSessionOptions(&raw)));
  SessionOptions opts(raw);
  LIRRA_TRY_VOID(check(a.SetSessionGraphOptimizationLevel(opts.get(), level)));
  // The runtime's default pool has a worker per machine core, each pinned to
  // its core and spinning while idle, whatever the process may use. An
  // explicit size leaves the workers unpinned.
  if (threads == 0) threads = usable_cpus();
  LIRRA_TRY_VOID(check(a.SetIntraOpNumThreads(opts.get(), static_cast<int>(std::min<size_t>(threads, 256)))));
  LIRRA_TRY_VOID(check(a.SetInterOpNumThreads(opts.get(), 1)));
  LIRRA_TRY_VOID(check(a.AddSessionConfigEntry(opts.get(), "session.intra_op.allow_spinning", "0")));
  LIRRA_TRY_VOID(check(a.AddSessionConfigEntry(opts.get(), "session.inter_op.allow_spinning", "0")));
  // CPU tensors come from the environment's allocator (see env()).
  LIRRA_TRY_VOID(check(a.AddSessionConfigEntry(opts.get(), "session.use_env_allocators", "1")));
  return opts;
}

Result<Session> session_from_memory(const void* data, size_t size, const OrtSessionOptions& opts) {
  LIRRA_TRY(OrtEnv * e, env());
  OrtSession* raw = nullptr;
  LIRRA_TRY_VOID(check(A().CreateSessionFromArray(e, data, size, &opts, &raw)));
  if (!raw) return Error("ort: the runtime returned no session");
  return Session(raw);
}

Result<Session> session_from_file(const std::string& path, const OrtSessionOptions& opts) {
  LIRRA_TRY(OrtEnv * e, env());
  OrtSession* raw = nullptr;
  LIRRA_TRY_VOID(check(A().CreateSession(e, path.c_str(), &opts, &raw)));
  if (!raw) return Error("ort: the runtime returned no session");
  return Session(raw);
}

size_t TensorShape::element_count() const {
  size_t n = 1;
  for (int64_t d : dims) {
    if (d < 0) return 0;
    n *= static_cast<size_t>(d);
  }
  return n;
}

Result<TensorShape> tensor_shape(const OrtValue* value) {
  const OrtApi& a = A();
  int is_tensor = 0;
  LIRRA_TRY_VOID(check(a.IsTensor(value, &is_tensor)));
  if (!is_tensor) return Error("ort: output is not a tensor");
  OrtTensorTypeAndShapeInfo* raw = nullptr;
  LIRRA_TRY_VOID(check(a.GetTensorTypeAndShape(value, &raw)));
  TensorInfo info(raw);
  TensorShape shape;
  LIRRA_TRY_VOID(check(a.GetTensorElementType(info.get(), &shape.type)));
  size_t count = 0;
  LIRRA_TRY_VOID(check(a.GetDimensionsCount(info.get(), &count)));
  shape.dims.resize(count);
  if (count) LIRRA_TRY_VOID(check(a.GetDimensions(info.get(), shape.dims.data(), count)));
  return shape;
}

Result<Value> float_tensor(float* data, size_t count, const std::vector<int64_t>& shape) {
  const OrtApi& a = A();
  OrtMemoryInfo* mi_raw = nullptr;
  LIRRA_TRY_VOID(check(a.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mi_raw)));
  MemoryInfo mi(mi_raw);
  OrtValue* v = nullptr;
  LIRRA_TRY_VOID(check(a.CreateTensorWithDataAsOrtValue(mi.get(), data, count * sizeof(float),
                                                        shape.data(), shape.size(),
                                                        ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v)));
  return Value(v);
}

std::string dims_text(const std::vector<int64_t>& d) {
  std::string s = "[";
  for (size_t i = 0; i < d.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(d[i]);
  }
  return s + "]";
}

Result<const float*> float_data(OrtValue* value, const std::vector<int64_t>& expected) {
  if (!value) return Error("ort: missing output value");
  LIRRA_TRY(TensorShape shape, tensor_shape(value));
  if (shape.type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return Error("ort: output is not float32");
  if (shape.dims != expected) {
    return Error("ort: output shape " + dims_text(shape.dims) + " differs from " +
                 dims_text(expected));
  }
  const OrtApi& a = A();
  const OrtMemoryInfo* mi = nullptr;
  LIRRA_TRY_VOID(check(a.GetTensorMemoryInfo(value, &mi)));
  OrtMemoryInfoDeviceType dev = OrtMemoryInfoDeviceType_CPU;
  if (mi) a.MemoryInfoGetDeviceType(mi, &dev);
  if (dev != OrtMemoryInfoDeviceType_CPU) return Error("ort: output is not in host memory");
  void* data = nullptr;
  LIRRA_TRY_VOID(check(a.GetTensorMutableData(value, &data)));
  if (!data && shape.element_count() > 0) return Error("ort: output has no data");
  return static_cast<const float*>(data);
}

}  // namespace lirra::ort
