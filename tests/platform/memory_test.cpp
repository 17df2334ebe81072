// The heap hands large blocks back to the system when they are freed, however many were freed
// before, and a trim gives back what freed small blocks left in a finished thread's arena.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace pelko::platform {
namespace {

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "the sanitizer's allocator replaces the heap measured here"
#else
#define SKIP_UNDER_SANITIZER()
#endif

constexpr std::size_t kFrame = 1920 * 1080 * 4;

TEST(Memory, FrameSizedBlocksStayMappedAfterOthersWereFreed) {
  SKIP_UNDER_SANITIZER();
  return_large_blocks_to_system();
  // Left to itself the heap would serve the later blocks from an arena once the first was freed.
  for (int round = 0; round < 3; ++round) {
    std::thread([] {
      const std::uint64_t before = heap_figures().mapped;
      void* frame = std::malloc(kFrame);
      ASSERT_NE(frame, nullptr);
      std::memset(frame, 1, kFrame);
      EXPECT_GE(heap_figures().mapped, before + kFrame);
      std::free(frame);
    }).join();
  }
}

TEST(Memory, TrimGivesBackWhatAFinishedThreadFreed) {
  SKIP_UNDER_SANITIZER();
  return_large_blocks_to_system();
  // Small blocks below the mapping limit, freed in an order that leaves holes below live ones.
  std::vector<void*> kept;
  std::thread([&kept] {
    std::vector<void*> blocks;
    for (int i = 0; i < 2000; ++i) {
      blocks.push_back(std::malloc(64 * 1024));
      std::memset(blocks.back(), 1, 64 * 1024);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i % 100 == 99) {
        kept.push_back(blocks[i]);
      } else {
        std::free(blocks[i]);
      }
    }
  }).join();
  const std::uint64_t before = resident_bytes();
  release_free_heap();
  const std::uint64_t after = resident_bytes();
  EXPECT_GT(before, after + 64 * 1024 * 1024) << "before " << before << ", after " << after;
  for (void* block : kept) std::free(block);
}

}  // namespace
}  // namespace pelko::platform
