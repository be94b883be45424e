// The kernel thread and the wait for the core's in-process app transport. The core keeps one
// state record per process, so only one kernel thread may ever run in a process.
#include "app-base/core-bridge/kernel.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <unistd.h>

#include "base/errno_text.hpp"
#include "core/app_transport.h"
#include "core/core.h"

namespace vorn::appbase {

// An empty list is not the same as no list: nullopt adds the four defaults, while an empty vector
// leaves the program name alone.
std::vector<std::string> kernel_args(std::string program, std::optional<std::vector<std::string>> extra) {
  std::vector<std::string> out{std::move(program)};
  if (!extra) {
    for (const char *a : {"-t", "inproc", "-b", "-l"}) out.emplace_back(a);
    return out;
  }
  for (auto &a : *extra) out.push_back(std::move(a));
  return out;
}

std::string core_version() { return vorn_core_version_string(); }

// C code reads an argument only up to its first NUL, so "-t\0x" would reach the core as "-t".
// Every element is checked before the core is entered.
int run_core(const std::vector<std::string> &args) {
  for (const auto &a : args) {
    if (a.find('\0') != std::string::npos) {
      std::fprintf(stderr, "vorn-app-base: argv element contains NUL\n");
      return -1;
    }
  }
  // The core may keep pointers into argv for its lifetime; these outlive its loop.
  std::vector<std::string> owned = args;
  // These point into the strings of `owned`, which must not change from here on. argc leaves out
  // the closing null: five strings give argc 5 and argv[5] null.
  std::vector<char *> argv;
  argv.reserve(owned.size() + 1);
  for (auto &a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  return vorn_core_main(static_cast<int>(owned.size()), argv.data());
}

namespace {

// Takes over the vector that spawn_kernel_thread let go of and frees it once run_core returns. The
// core's exit code goes no further than this thread.
void *kernel_thread_body(void *raw) {
  std::unique_ptr<std::vector<std::string>> args(static_cast<std::vector<std::string> *>(raw));
  // Zeroed, so the one byte the copy leaves alone ends the name; pthread_setname_np refuses a
  // longer one.
  char name[16] = {};
  std::memcpy(name, kKernelThreadName, sizeof name - 1);  // cut to the 15 bytes a name holds
  pthread_setname_np(pthread_self(), name);
  run_core(*args);
  return nullptr;
}

}  // namespace

// pthread calls return their error number instead of setting errno, so rc carries it. A refused
// stack size skips the creation but still reaches the destroy.
Result<pthread_t, std::string> spawn_kernel_thread(std::vector<std::string> args) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(errno_text(rc));
  int rc = pthread_attr_setstacksize(&attr, kKernelStackBytes);
  pthread_t thread{};
  auto owned = std::make_unique<std::vector<std::string>>(std::move(args));
  if (rc == 0) rc = pthread_create(&thread, &attr, kernel_thread_body, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(errno_text(rc));
  // Only after a successful create: until then a failure must free the vector here, and afterwards
  // kernel_thread_body does.
  owned.release();  // the thread's now
  return thread;
}

InprocProbe core_inproc_probe() {
  return InprocProbe{
      [](int index) { return vorn_inproc_app_fd(index); },
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::milliseconds d) {
        // tv_nsec must stay below one second: 1250 ms becomes 1 s and 250000000 ns.
        timespec left{static_cast<time_t>(d.count() / 1000), static_cast<long>(d.count() % 1000) * 1000000};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
      },
  };
}

Result<int, std::string> wait_for_inproc_fd(int index, std::chrono::milliseconds limit, const InprocProbe &probe) {
  const auto deadline = probe.now() + limit;
  for (;;) {
    // Asked before the clock is read, so even a limit of zero gets one try.
    if (int fd = probe.app_fd(index); fd >= 0) return fd;
    if (probe.now() > deadline) return fail("kernel inproc fd " + std::to_string(index) + " never became available");
    probe.sleep(kInprocPoll);
  }
}

std::function<Result<int, SdkError>()> inproc_redial(int index, uint32_t seen) {
  // Shared, so copies of the returned function agree on the last generation given out.
  auto last = std::make_shared<uint32_t>(seen);
  return [index, last]() -> Result<int, SdkError> {
    const InprocProbe probe = core_inproc_probe();
    const auto deadline = probe.now() + kInprocLimit;
    for (;;) {
      uint32_t generation = 0;
      int fd = vorn_inproc_app_claim(index, &generation);
      if (fd >= 0 && generation != *last) {
        *last = generation;
        return fd;
      }
      // A duplicate of the pair already given. Left open, one would leak per poll, about 100
      // within the 5 s limit.
      if (fd >= 0) close(fd);
      if (probe.now() > deadline) {
        return fail(SdkError::io("kernel inproc fd " + std::to_string(index) + " was not made anew"));
      }
      probe.sleep(kInprocPoll);
    }
  };
}

}  // namespace vorn::appbase
