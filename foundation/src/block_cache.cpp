#include "tessivo/block_cache.hpp"

#include <array>
#include <bit>

namespace tessivo {

namespace {

// Classes of 32, 64, ... kLargest bytes; each keeps up to kKeepBytes in blocks, enough for the
// fields of some hundreds of requests in flight on one thread.
constexpr size_t kSmallest = 32;
constexpr size_t kClasses = std::countr_zero(BlockCache::kLargest / kSmallest) + 1;
constexpr size_t kKeepBytes = 64 * 1024;

size_t ClassOf(size_t bytes) {
  return bytes <= kSmallest ? 0 : std::bit_width((bytes - 1) / kSmallest);
}

struct Lists {
  struct Free {
    Free* next;
  };
  std::array<Free*, kClasses> heads{};
  std::array<size_t, kClasses> counts{};
  ~Lists();
};

// False once this thread's lists are gone: a block freed later (by another thread-local's
// destructor) goes straight to the heap.
thread_local bool gone = false;
thread_local Lists lists;

Lists::~Lists() {
  for (size_t c = 0; c < kClasses; ++c) {
    while (heads[c] != nullptr) {
      Free* block = heads[c];
      heads[c] = block->next;
      ::operator delete(block);
    }
    counts[c] = 0;
  }
  gone = true;
}

}  // namespace

// Under AddressSanitizer every block goes to the heap and back, so that a field used after its
// message is gone is caught.
constexpr bool kKeepBlocks = !BlockCache::kUnderAddressSanitizer;

void* BlockCache::Take(size_t bytes) {
  if (!kKeepBlocks || bytes > kLargest) return ::operator new(bytes);
  const size_t c = ClassOf(bytes);
  if (!gone) {
    if (Lists::Free* block = lists.heads[c]; block != nullptr) {
      lists.heads[c] = block->next;
      --lists.counts[c];
      return block;
    }
  }
  return ::operator new(kSmallest << c);
}

void BlockCache::Give(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (!kKeepBlocks || bytes > kLargest) {
    ::operator delete(block);
    return;
  }
  const size_t c = ClassOf(bytes);
  if (gone || lists.counts[c] == (kKeepBytes / kSmallest) >> c) {
    ::operator delete(block);
    return;
  }
  auto* free = static_cast<Lists::Free*>(block);
  free->next = lists.heads[c];
  lists.heads[c] = free;
  ++lists.counts[c];
}

size_t BlockCache::Kept() {
  if (gone) return 0;
  size_t n = 0;
  for (const size_t count : lists.counts) n += count;
  return n;
}

}  // namespace tessivo
