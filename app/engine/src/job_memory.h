// What a finished job leaves behind in the process's memory.
#pragma once

namespace app {

// Sets up the C heap for jobs' large buffers (lirra/heap.h); called once,
// before the worker starts.
void prepare_job_memory();

// Hands free memory back to the system once a job has ended or a separator
// was dropped: their buffers (decoded audio, activation matrices, stems,
// scratch of model runs on several threads, a model's weights) were freed,
// but the allocators would keep most of it mapped for later allocations.
void release_job_memory();

}  // namespace app
