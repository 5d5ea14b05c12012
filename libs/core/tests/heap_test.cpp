#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lirra/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LIRRA_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LIRRA_SANITIZER_HEAP 1
#endif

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

// Without fixed thresholds, freeing a mapped block raises both thresholds to
// about its size (the mapping one) and twice that (the trimming one).
void free_a_mapped_block() { std::free(touched(8 * kMiB)); }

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

// Runs `check` after tune_heap in a new copy of this program, whose heaps
// no earlier test has used (what a heap serves depends on what it holds).
// `check` answers what failed, or nothing.
// Under the address sanitizer its own allocator serves malloc, and the C
// library's heap statistics say nothing about it.
void expect_after_tuning(const std::function<std::string()>& check) {
#ifdef LIRRA_SANITIZER_HEAP
  (void)check;
  GTEST_SKIP() << "the address sanitizer's allocator stands in for the C library's heap";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        lirra::tune_heap();
        const std::string failed = check();
        std::fputs(failed.c_str(), stderr);
        std::_Exit(failed.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace

TEST(TuneHeap, BlocksFromTheThresholdUpGetMappingsOfTheirOwnAfterALargerOneWasFreed) {
  expect_after_tuning([] {
    free_a_mapped_block();
    std::string failed;
    for (size_t size : {lirra::kHeapMmapThreshold, kMiB, 7 * kMiB}) {
      const size_t mapped_before = mallinfo2().hblkhd;
      void* p = touched(size);
      const size_t mapped = mallinfo2().hblkhd - mapped_before;
      std::free(p);
      if (mapped < size) failed += std::to_string(size) + " bytes came from a heap\n";
      if (mallinfo2().hblkhd != mapped_before) failed += std::to_string(size) + " bytes stayed mapped\n";
    }
    return failed;
  });
}

TEST(TuneHeap, AThreadsHeapHandsBackItsFreeTopWhenItsBlocksAreFreed) {
  expect_after_tuning([] {
    std::string failed;
    std::thread([&] {
      free_a_mapped_block();
      std::vector<void*> blocks;
      blocks.reserve(64);  // nothing lives on above the blocks
      const size_t heaps_before = mallinfo2().arena;
      for (int i = 0; i < 64; ++i) blocks.push_back(touched(100 * 1024));  // below the threshold
      const size_t grown = mallinfo2().arena - heaps_before;
      for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
      const size_t kept = mallinfo2().arena - heaps_before;
      if (grown < 6 * kMiB) failed += "the blocks did not come from a heap\n";
      if (kept >= lirra::kHeapTrimThreshold + kMiB / 2) failed += std::to_string(kept) + " bytes kept\n";
    }).join();
    return failed;
  });
}

TEST(TuneHeap, ThreadsShareAFewHeaps) {
  expect_after_tuning([] {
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
    const size_t heaps = heap_count();
    return heaps <= 1 + lirra::kHeapArenas ? std::string() : std::to_string(heaps) + " heaps\n";
  });
}
#endif
