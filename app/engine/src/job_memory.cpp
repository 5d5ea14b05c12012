#include "job_memory.h"

#include "lirra/heap.h"
#include "lirra/ort.h"

namespace app {

void prepare_job_memory() { lirra::tune_heap(); }

void release_job_memory() {
  // Model runs release theirs when a recording's runs are done; a dropped
  // session's blocks are kept until now.
  lirra::ort::release_working_memory();
  // The free pages of every heap, and the main heap's free top.
  lirra::trim_heap();
}

}  // namespace app
