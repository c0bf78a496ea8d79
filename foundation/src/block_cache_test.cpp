#include "tessivo/block_cache.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tessivo {
namespace {

// Under AddressSanitizer every block goes back to the heap, where the sanitizer sees it.
constexpr bool kKept = !BlockCache::kUnderAddressSanitizer;

// A block freed at one size comes back for any size of its class, and only for those.
TEST(BlockCache, ABlockComesBackForTheSizesOfItsClass) {
  if (!kKept) GTEST_SKIP() << "blocks are not kept under AddressSanitizer";
  struct Case {
    size_t given, taken;
    bool same;
  };
  const Case cases[] = {
      {1, 32, true},     {32, 1, true},     {33, 64, true},    {64, 33, true},
      {32, 33, false},   {64, 65, false},   {100, 128, true},  {129, 256, true},
      {513, 1024, true}, {1024, 513, true}, {512, 513, false},
  };
  for (const Case& c : cases) {
    void* block = BlockCache::Take(c.given);
    const size_t kept = BlockCache::Kept();
    BlockCache::Give(block, c.given);
    EXPECT_EQ(BlockCache::Kept(), kept + 1) << c.given;
    void* again = BlockCache::Take(c.taken);
    EXPECT_EQ(again == block, c.same) << c.given << " then " << c.taken;
    BlockCache::Give(again, c.taken);
    if (!c.same) {
      void* first = BlockCache::Take(c.given);
      EXPECT_EQ(first, block) << c.given;
      BlockCache::Give(first, c.given);
    }
  }
}

TEST(BlockCache, LargeBlocksAndOtherThreadsFreesAreNotKeptHere) {
  const size_t kept = BlockCache::Kept();
  BlockCache::Give(BlockCache::Take(BlockCache::kLargest + 1), BlockCache::kLargest + 1);
  EXPECT_EQ(BlockCache::Kept(), kept);

  // Taken here, freed on another thread: that thread keeps it (and frees it when it ends).
  void* block = BlockCache::Take(48);
  const size_t kept_here = BlockCache::Kept();
  size_t kept_there = 0;
  std::thread([&] {
    BlockCache::Give(block, 48);
    kept_there = BlockCache::Kept();
  }).join();
  EXPECT_EQ(kept_there, kKept ? 1u : 0u);
  EXPECT_EQ(BlockCache::Kept(), kept_here);
}

// What a class keeps is bounded: freeing many blocks at once returns most to the heap.
TEST(BlockCache, AClassKeepsABoundedNumber) {
  std::vector<void*> blocks;
  for (int i = 0; i < 10000; ++i) blocks.push_back(BlockCache::Take(1024));
  const size_t kept = BlockCache::Kept();
  for (void* b : blocks) BlockCache::Give(b, 1024);
  EXPECT_LE(BlockCache::Kept() - kept, 64u);
  if (kKept) EXPECT_GT(BlockCache::Kept(), kept);
}

TEST(PoolAllocator, ServesAStandardContainer) {
  std::vector<int, PoolAllocator<int>> v;
  for (int i = 0; i < 1000; ++i) v.push_back(i);
  EXPECT_EQ(v[999], 999);
  std::basic_string<char, std::char_traits<char>, PoolAllocator<char>> s(300, 'x');
  EXPECT_EQ(s.size(), 300u);
  EXPECT_TRUE(PoolAllocator<int>() == PoolAllocator<char>());
}

}  // namespace
}  // namespace tessivo
