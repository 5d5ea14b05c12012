#include "job_memory.h"

#include <cstdlib>  // defines __GLIBC__ with the GNU C library
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "lirra/ort.h"

namespace app {

void release_job_memory() {
  // Model runs release theirs when a recording's runs are done; a dropped
  // session's blocks are kept until now.
  lirra::ort::release_working_memory();
#if defined(__GLIBC__)
  // The free pages of every heap arena, and the main heap's free top.
  malloc_trim(0);
#endif
}

}  // namespace app
