// What a finished job leaves behind in the process's memory.
#pragma once

namespace app {

// Hands free memory back to the system once a job has ended or a separator
// was dropped: their buffers (decoded audio, activation matrices, stems,
// scratch of model runs on several threads, a model's weights) were freed,
// but the allocators would keep most of it mapped for later allocations.
//
// The C heap's settings for jobs' buffers (lirra/heap.h) are made when the
// program starts, in every program that runs jobs.
void release_job_memory();

}  // namespace app
