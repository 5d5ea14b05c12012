#include "job_memory.h"

#include "lirra/heap.h"
#include "lirra/ort.h"

namespace app {
namespace {

// Before main: the library fixes how many heaps its threads may have once
// the first few threads have made theirs, and a window's toolkit starts
// threads long before the job engine.
[[maybe_unused]] const bool g_heap_tuned = (lirra::tune_heap(), true);

}  // namespace

void release_job_memory() {
  // Model runs release theirs when a recording's runs are done; a dropped
  // session's blocks are kept until now.
  lirra::ort::release_working_memory();
  // The free pages of every heap, and the main heap's free top.
  lirra::trim_heap();
}

}  // namespace app
