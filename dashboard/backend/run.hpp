// The whole life of the dashboard process after its entry: the web view's environment, the
// single-instance guard, the shell built from the application context, and its event loop.
#pragma once

namespace vorn::dashboard {

// On the main thread; never returns.
[[noreturn]] void run();

}  // namespace vorn::dashboard
