#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lirra/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>

namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Keeps the compiler from dropping an allocation that is never read.
void* volatile g_sink = nullptr;

void* touched(size_t size) {
  auto* p = static_cast<char*>(std::malloc(size));
  for (size_t i = 0; i < size; i += 4096) p[i] = 1;
  g_sink = p;
  return p;
}

// The heaps the library has made so far (the main one included).
size_t heap_count() {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  malloc_info(0, f);
  std::fclose(f);
  size_t n = 0;
  for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos;) {
    rest.remove_prefix(rest.find("<heap nr=") + 1);
    ++n;
  }
  std::free(text);
  return n;
}

// Without fixed thresholds, freeing a mapped block raises both thresholds to
// about its size (the mapping one) and twice that (the trimming one).
void free_a_mapped_block() { std::free(touched(8 * kMiB)); }

}  // namespace

TEST(TuneHeap, BlocksFromTheThresholdUpGetMappingsOfTheirOwnAfterALargerOneWasFreed) {
  lirra::tune_heap();
  free_a_mapped_block();
  for (size_t size : {lirra::kHeapMmapThreshold, kMiB, 7 * kMiB}) {
    const size_t mapped_before = mallinfo2().hblkhd;
    void* p = touched(size);
    EXPECT_GE(mallinfo2().hblkhd, mapped_before + size) << size << " bytes";
    std::free(p);
    EXPECT_EQ(mallinfo2().hblkhd, mapped_before) << size << " bytes";
  }
}

TEST(TuneHeap, AThreadsHeapHandsBackItsFreeTopWhenItsBlocksAreFreed) {
  lirra::tune_heap();
  std::thread([] {
    free_a_mapped_block();
    std::vector<void*> blocks;
    blocks.reserve(64);  // nothing lives on above the blocks
    const size_t heaps_before = mallinfo2().arena;
    for (int i = 0; i < 64; ++i) blocks.push_back(touched(100 * 1024));  // below the threshold
    EXPECT_GE(mallinfo2().arena, heaps_before + 6 * kMiB);
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
    EXPECT_LT(mallinfo2().arena, heaps_before + lirra::kHeapTrimThreshold + kMiB / 2);
  }).join();
}

TEST(TuneHeap, ThreadsShareAFewHeaps) {
  lirra::tune_heap();
  const size_t before = heap_count();
  constexpr int kThreads = 12;
  std::vector<std::thread> threads;
  std::vector<void*> blocks(kThreads);
  std::atomic<int> allocated = 0;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      blocks[i] = touched(1000);
      ++allocated;
      while (allocated < kThreads) std::this_thread::yield();  // all hold theirs at once
    });
  }
  for (auto& t : threads) t.join();
  for (void* p : blocks) std::free(p);
  EXPECT_LE(heap_count(), std::max<size_t>(before, 1 + lirra::kHeapArenas));
}
#endif
