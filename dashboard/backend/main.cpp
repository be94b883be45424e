// vorn-dashboard: the desktop program; a write to a closed socket or pipe fails instead of ending
// the process, and everything else is run.
#include <signal.h>

#include "base/freed_memory.hpp"
#include "dashboard/backend/run.hpp"

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  // Before any thread: a sync pass or a read of every document leaves nothing behind.
  vorn::keep_freed_memory_in_one_heap();
  vorn::dashboard::run(argc, argv);
}
