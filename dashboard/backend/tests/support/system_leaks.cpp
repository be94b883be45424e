// These tests run GTK and WebKit in their own process: LeakSanitizer leaves what the system
// libraries keep at exit out of its report, for every test of the folder's binaries.
#include "dashboard/shell/gtk/tests/support/display.hpp"

extern "C" const char *__lsan_default_suppressions() { return shelltest::kSystemLeakSuppressions; }
