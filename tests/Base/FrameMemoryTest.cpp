// Frame-sized blocks freed and allocated again are reused from the heap
// instead of coming back as fresh pages that fault in.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Base/FrameMemory.h"

namespace vexa {
namespace {

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The pattern of a transcoding loop: per frame a packet, a working copy of
// the picture and a converted picture are filled, then all of them freed.
long FaultsOfFrameLoop(int frames) {
  const size_t sizes[] = {1920 * 1080 * 4, 1920 * 1080 * 4, 1920 * 1080 * 3 / 2};
  const long before = MinorFaults();
  for (int i = 0; i < frames; ++i) {
    std::vector<void*> live;
    for (size_t bytes : sizes) {
      void* block = std::malloc(bytes);
      if (!block) return -1;
      std::memset(block, i, bytes);
      live.push_back(block);
    }
    for (void* block : live) std::free(block);
  }
  return MinorFaults() - before;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapIsReplaced = true;  // the address sanitizer brings its own allocator
#else
constexpr bool kHeapIsReplaced = false;
#endif

TEST(FrameMemoryTest, FrameBlocksAreReusedWithoutPageFaults) {
  if (kHeapIsReplaced) GTEST_SKIP() << "the C library's heap is not in use under the address sanitizer";
  ASSERT_TRUE(KeepFrameMemory());
  constexpr int kFrames = 40;
  FaultsOfFrameLoop(4);  // the heap grows once
  const long faults = FaultsOfFrameLoop(kFrames);
  const long pagesPerFrame = 1920 * 1080 * 4 / 4096;
  // Fresh pages for every frame would be kFrames * pagesPerFrame faults.
  EXPECT_LT(faults, 2 * pagesPerFrame) << "faults " << faults << " for " << kFrames << " frames";
}

}  // namespace
}  // namespace vexa
