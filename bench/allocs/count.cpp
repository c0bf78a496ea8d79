// A preloaded library that counts the heap allocations of the process it is loaded into: malloc,
// calloc, realloc and the aligned forms (C++'s operator new comes through malloc). On SIGUSR2 it
// writes the count so far, in decimal and a line feed, to the file ALLOC_COUNT_FILE names,
// replacing it. A benchmark's tool (bench/allocs/run), never part of a product.
//
// The allocations themselves are glibc's: each function here counts, then calls glibc's own.
// The count is one relaxed atomic, the handler only async-signal-safe calls.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<unsigned long long> allocations{0};
const char* count_file = nullptr;

void Count() { allocations.fetch_add(1, std::memory_order_relaxed); }

void WriteCount(int) {
  const int saved = errno;
  char text[32];
  char* end = text + sizeof text;
  char* p = end;
  *--p = '\n';
  unsigned long long n = allocations.load(std::memory_order_relaxed);
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  if (count_file != nullptr) {
    const int fd = ::open(count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, p, static_cast<size_t>(end - p));
      ::close(fd);
    }
  }
  errno = saved;
}

__attribute__((constructor)) void Install() {
  count_file = ::getenv("ALLOC_COUNT_FILE");
  struct sigaction action {};
  action.sa_handler = WriteCount;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR2, &action, nullptr);
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  Count();
  return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
  Count();
  return __libc_realloc(p, size);
}

void free(void* p) { __libc_free(p); }

void* memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  Count();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
