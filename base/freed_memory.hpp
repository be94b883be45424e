// How a process keeps the memory it frees: held while large buffers come and go, so a burst of
// multi-MiB frames reuses pages instead of faulting in fresh ones each time, and given back once held.
#pragma once

#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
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
// How often the process looks at what it holds freed; what a burst freed is back with the
// system within about this long after the burst.
inline constexpr std::chrono::milliseconds FREED_MEMORY_LOOK{500};
// Buffers up to this size come from the heap, where freed ones are reused, rather than from
// mappings of their own that every free returns and the next allocation faults in page by page.
inline constexpr size_t FREED_MEMORY_MAPPED_FROM = size_t{32} << 20;

// Sleeps through the system call itself, never through a library that wraps nanosleep: a test
// that moves a process's clock preloads one (libfaketime), and this thread, which sleeps all the
// process's life and has no clock worth moving, stays out of that library's locks and state.
inline void sleep_outside_wrappers(std::chrono::milliseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  timespec left{static_cast<time_t>(s.count()), static_cast<long>((d - s).count() * 1'000'000)};
  while (syscall(SYS_nanosleep, &left, &left) != 0 && errno == EINTR) {
  }
}

// Gives the freed memory back to the system when the process holds more than the slack;
// true when it did. Under the sanitizer its own allocator holds what was freed (and its
// quarantine), out of the C library's sight: that one is asked instead.
inline bool give_back_freed_memory() {
#ifdef VORN_SANITIZER_ALLOCATOR
  if (__sanitizer_get_heap_size() - __sanitizer_get_current_allocated_bytes() <= FREED_MEMORY_SLACK) return false;
  __sanitizer_purge_allocator();
  return true;
#else
  if (mallinfo2().fordblks <= FREED_MEMORY_SLACK) return false;
  return malloc_trim(0) == 1;
#endif
}

// Once per process: freeing stops returning memory at each free (glibc's default for large
// buffers, whose thresholds also move with what was freed last), and a thread gives back what is
// held beyond the slack at every look. Safe to call from anywhere, any number of times.
inline void keep_freed_memory_for_reuse() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(FREED_MEMORY_MAPPED_FROM));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(FREED_MEMORY_MAPPED_FROM));
    std::thread([] {
      for (;;) {
        sleep_outside_wrappers(FREED_MEMORY_LOOK);
        give_back_freed_memory();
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
