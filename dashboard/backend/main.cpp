// vorn-dashboard: the desktop program; a write to a closed socket or pipe fails instead of ending
// the process, and everything else is run.
#include <signal.h>

#include "dashboard/backend/run.hpp"

int main() {
  signal(SIGPIPE, SIG_IGN);
  vorn::dashboard::run();
}
