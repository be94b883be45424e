// The core inside this process: its command line, the thread it runs on, and the wait for its
// in-process app transport.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sdk/message_sink.hpp"

namespace vorn::appbase {

// Thread names hold 15 bytes; the kernel's reads "vorn-core-kerne".
inline constexpr const char *kKernelThreadName = "vorn-core-kernel";
inline constexpr size_t kKernelStackBytes = 8388608;
inline constexpr std::chrono::milliseconds kInprocPoll{50};
inline constexpr std::chrono::milliseconds kInprocLimit{5000};

// program, then extra; without extra, program "-t" "inproc" "-b" "-l".
std::vector<std::string> kernel_args(std::string program, std::optional<std::vector<std::string>> extra);

// Runs the core with args on the calling thread; returns when the core stops (never, as a
// rule). An argument holding a NUL byte does not start it: "argv element contains NUL", -1.
int run_core(const std::vector<std::string> &args);

// The build's version text of the core compiled into this program.
std::string core_version();

// Starts run_core(args) on a new thread named for the kernel with an 8 MiB stack. The caller
// detaches or joins the handle; the text is the system's error.
Result<pthread_t, std::string> spawn_kernel_thread(std::vector<std::string> args);

// What wait_for_inproc_fd asks and how it waits; tests put their own clock behind it.
struct InprocProbe {
  std::function<int(int index)> app_fd;  // the core's accessor: -1 until the pair exists
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The real core's accessor, the monotonic clock and a sleep that sleeps the rest when woken.
InprocProbe core_inproc_probe();

// Polls every kInprocPoll until the index-th in-process app fd exists. The deadline is checked
// before each sleep, so the last try lies at most one poll past limit. "kernel inproc fd {}
// never became available".
Result<int, std::string> wait_for_inproc_fd(int index, std::chrono::milliseconds limit,
                                            const InprocProbe &probe = core_inproc_probe());

// The core makes an in-process pair anew whenever the app on it ends. Each call of the result waits
// (as wait_for_inproc_fd does) for the index-th pair of a generation past the last one it gave, or
// past `seen` at first, and answers a duplicate of its app end that the caller owns.
std::function<Result<int, SdkError>()> inproc_redial(int index, uint32_t seen);

}  // namespace vorn::appbase
