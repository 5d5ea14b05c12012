// The C library's heap in a process that allocates large buffers for a job
// and frees them when it ends.
#pragma once

#include <cstddef>

namespace lirra {

// Settings for the heap, made once at start (before the threads that run
// jobs): blocks of kHeapMmapThreshold bytes and more get mappings of their
// own, which go back to the system when freed; a heap whose free top reaches
// kHeapTrimThreshold bytes hands it back at the next free, the heaps of
// other threads included; and threads share at most kHeapArenas heaps
// besides the main one.
//
// Without them the GNU C library raises both thresholds each time it frees a
// mapped block (up to 32 MiB and 64 MiB): after one job, the next job's
// buffers of up to that size come from the heaps, where they stay mapped
// after they are freed and scatter what lives on between them. And it gives
// up to eight heaps per CPU to the threads (the model's runs side by side,
// decoding), each keeping some of every job. Does nothing with other C
// libraries.
inline constexpr size_t kHeapMmapThreshold = size_t{256} << 10;
inline constexpr size_t kHeapTrimThreshold = size_t{1} << 20;
inline constexpr int kHeapArenas = 4;
void tune_heap();

// Hands the free pages of every heap back to the system (the C heap keeps
// freed memory mapped for later allocations). Does nothing with other C
// libraries.
void trim_heap();

}  // namespace lirra
