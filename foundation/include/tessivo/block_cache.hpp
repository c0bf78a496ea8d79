// Memory for small blocks that a program makes and drops again at a high rate (the header
// fields of each request a server relays): kept per thread and handed out again, so that the
// steady state takes none from the heap.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

namespace tessivo {

// Small blocks kept by the thread that freed them, by size class, and handed out again by that
// thread: a lock-free cache in front of the heap, one per thread. A block may be freed on
// another thread than the one that took it (it then joins that thread's cache). Larger blocks
// and those over what a class keeps go to and from the heap. Owned by its thread; never blocks.
class BlockCache {
 public:
  // The largest block kept; larger ones come from the heap.
  static constexpr size_t kLargest = 1024;

  // Under AddressSanitizer (GCC's or Clang's) no block is kept: each goes to the heap and back,
  // so that a block used after it was freed is caught.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  static constexpr bool kUnderAddressSanitizer = true;
#else
  static constexpr bool kUnderAddressSanitizer = false;
#endif
#else
  static constexpr bool kUnderAddressSanitizer = false;
#endif

  static void* Take(size_t bytes);
  static void Give(void* block, size_t bytes) noexcept;

  // The blocks this thread keeps (for tests).
  static size_t Kept();
};

// A standard allocator over the thread's BlockCache. Stateless: all compare equal.
template <class T>
class PoolAllocator {
 public:
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  PoolAllocator() noexcept = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(BlockCache::Take(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { BlockCache::Give(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace tessivo
