// How a process keeps the memory it frees: held while large buffers come and go, so a burst of
// multi-MiB frames reuses pages instead of faulting in fresh ones each time, and given back once held.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VORN_SANITIZER_ALLOCATOR 1
#endif
#ifdef VORN_SANITIZER_ALLOCATOR
#include <sanitizer/allocator_interface.h>
#endif

namespace vorn {

// Freed memory up to this much stays with the process between looks.
inline constexpr size_t FREED_MEMORY_SLACK = size_t{8} << 20;
// A purge waits for at least this much freed since the last one and still in RAM: a process at
// rest is left alone, while what the tail of a burst freed after a purge still goes back.
inline constexpr size_t FREED_MEMORY_NEW = size_t{1} << 20;
// How often the process looks at what it holds freed; what a burst freed is back with the
// system within about this long after the burst.
inline constexpr std::chrono::milliseconds FREED_MEMORY_LOOK{500};
// Buffers up to this size come from the heap, where freed ones are reused, rather than from
// mappings of their own that every free returns and the next allocation faults in page by page.
inline constexpr size_t FREED_MEMORY_MAPPED_FROM = size_t{32} << 20;

// What the thread has done so far, for tests and diagnostics: looks taken, purges made.
inline std::atomic<uint64_t> freed_memory_looks{0};
inline std::atomic<uint64_t> freed_memory_purges{0};

// Sleeps through the system call itself, never through a library that wraps nanosleep: a test
// that moves a process's clock preloads one (libfaketime), and this thread, which sleeps all the
// process's life and has no clock worth moving, stays out of that library's locks and state.
inline void sleep_outside_wrappers(std::chrono::milliseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  timespec left{static_cast<time_t>(s.count()), static_cast<long>((d - s).count() * 1'000'000)};
  while (syscall(SYS_nanosleep, &left, &left) != 0 && errno == EINTR) {
  }
}

// What the allocator holds freed and what is in use, in bytes. Under the sanitizer its own
// allocator holds what was freed (and its quarantine), out of the C library's sight: that one is
// asked instead.
struct HeapFigures {
  long long held_free;
  long long in_use;
};

inline HeapFigures heap_figures() {
#ifdef VORN_SANITIZER_ALLOCATOR
  const size_t heap = __sanitizer_get_heap_size();
  const size_t used = __sanitizer_get_current_allocated_bytes();
  return {heap > used ? static_cast<long long>(heap - used) : 0, static_cast<long long>(used)};
#else
  const struct mallinfo2 m = mallinfo2();
  return {static_cast<long long>(m.fordblks), static_cast<long long>(m.uordblks + m.hblkhd)};
#endif
}

// The process's anonymous memory in RAM, its heap among it; -1 when unreadable.
inline long long anonymous_resident_bytes() {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[160];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  unsigned long long size = 0, resident = 0, shared = 0;
  if (std::sscanf(text, "%llu %llu %llu", &size, &resident, &shared) != 3 || shared > resident) return -1;
  return static_cast<long long>((resident - shared) * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)));
}

// When freed memory goes back. The allocators' figures of what they hold freed stay high once a
// burst has passed (the sanitizer's heap size never shrinks; glibc counts the pages it gave back
// as free all the same), so purging on them alone repeated at every look of an idle process. A
// purge is due when, besides, memory in RAM and not in use grew since the lowest it was after the
// last purge: what was freed since and is still held.
class FreedMemoryWatch {
 public:
  FreedMemoryWatch() : floor_(unused_resident(heap_figures())) {}

  // One look; true when it purged.
  bool look() {
    const HeapFigures heap = heap_figures();
    const long long unused = unused_resident(heap);
    const bool measured = unused >= 0 && floor_ >= 0;
    if (measured) floor_ = std::min(floor_, unused);
    if (heap.held_free <= static_cast<long long>(FREED_MEMORY_SLACK)) return false;
    if (measured && unused - floor_ <= static_cast<long long>(FREED_MEMORY_NEW)) return false;
#ifdef VORN_SANITIZER_ALLOCATOR
    __sanitizer_purge_allocator();
#else
    malloc_trim(0);
#endif
    floor_ = unused_resident(heap_figures());
    ++freed_memory_purges;
    return true;
  }

 private:
  static long long unused_resident(const HeapFigures &heap) {
    const long long resident = anonymous_resident_bytes();
    return resident < 0 ? -1 : resident - heap.in_use;
  }

  long long floor_;
};

// Once per process: freeing stops returning memory at each free (glibc's default for large
// buffers, whose thresholds also move with what was freed last), and a thread gives back what
// was freed beyond the slack since its last purge. Safe to call from anywhere, any number of times.
inline void keep_freed_memory_for_reuse() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(FREED_MEMORY_MAPPED_FROM));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(FREED_MEMORY_MAPPED_FROM));
    std::thread([] {
      FreedMemoryWatch watch;
      for (;;) {
        sleep_outside_wrappers(FREED_MEMORY_LOOK);
        watch.look();
        ++freed_memory_looks;
      }
    }).detach();
  });
}

// For a process that stays up between passes over many documents on pool threads (the backend),
// called before its threads start: every thread allocates from the one heap that trimming reaches.
// malloc_trim never shrinks the top of a per-thread arena, so what a pass left there stayed
// resident; an app that streams large payloads keeps its arenas, which its sends run faster with.
inline void keep_freed_memory_in_one_heap() {
  mallopt(M_ARENA_MAX, 1);
  keep_freed_memory_for_reuse();
}

}  // namespace vorn
