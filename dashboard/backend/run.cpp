// Start-up in its fixed order: environment, guard, toolkit, context thread, build, loop. Every end
// of the process goes through the shell's end_process.
#include "dashboard/backend/run.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "app-base/core-bridge/paths.hpp"
#include "dashboard/backend/app_context.hpp"
#include "dashboard/backend/commands.hpp"
#include "dashboard/backend/core_plan.hpp"
#include "dashboard/backend/embedded.hpp"
#include "dashboard/backend/setup.hpp"
#include "dashboard/backend/single_instance.hpp"
#include "dashboard/shell/gtk/app.hpp"

namespace vorn::dashboard {

namespace {

constexpr size_t kContextStack = 8u << 20;
// A running dashboard answers at once from its loop; one still starting answers once its setup
// hook is through, which under load takes seconds.
constexpr int kWindowCallWaitMs = 20000;

struct ContextJob {
  std::optional<Result<shell::AppContext, std::string>> out;
};

void *app_context_thread_main(void *arg) {
  auto *job = static_cast<ContextJob *>(arg);
  job->out.emplace(build_app_context(embedded_assets()));
  return nullptr;
}

shell::AppContext context_from_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t t;
  int rc = pthread_create(&t, &attr, app_context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) shell::fatal(std::string("unable to create thread with 8MiB stack: ") + strerror(rc));
  pthread_join(t, nullptr);
  if (!job.out || !job.out->ok())
    shell::fatal("the generated application context failed during its creation: " +
                 (job.out ? job.out->error() : std::string("no context")));
  return std::move(**job.out);
}

}  // namespace

void run(int argc, char **argv) {
  bool login = argc > 1 && strcmp(argv[1], kLoginStart) == 0;

  // Before any thread and before WebKit starts: the web process and every helper inherit it.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);

  std::string socket = appbase::core_socket_path();
  // A start the user makes while the program runs, maybe hidden in the tray, means "show me".
  int calls = listen_for_window_calls(socket);
  if (calls < 0 && errno == EADDRINUSE) {
    if (login) {
      fputs("[vorn] Vorn is already running\n", stderr);
      shell::end_process(0);
    }
    if (auto running = show_running_window(socket, kWindowCallWaitMs)) {
      fprintf(stderr, "[vorn] Vorn is already running (process %d): its window is shown\n", static_cast<int>(*running));
      shell::end_process(0);
    }
  }
  if (auto server = socket_server(socket)) {
    if (login) {
      fputs("[vorn] Vorn is already running\n", stderr);
      shell::end_process(0);
    }
    if (auto running = signal_running_window(*server)) {
      fprintf(stderr, "[vorn] Vorn is already running (process %d): its window is shown\n", static_cast<int>(*running));
      shell::end_process(0);
    }
    refuse_to_start(socket);
  }
  // The in-process core would end the whole process over a port it cannot listen on.
  if (auto ports = check_core_ports(); !ports) cannot_start(ports_taken_text(ports.error()), 101);
  shell::App *shown = nullptr;
  serve_window_signal([&shown] {
    if (shown) on_tray_menu_event(*shown, "show");
  });

  shell::Builder builder;
  builder.plugin(std::make_unique<shell::AutostartPlugin>(kLoginStart))
      .plugin(shell::window_state_plugin())
      .setup(setup_app)
      .invoke_handler(invoke_handler);

  if (!gtk_init_check(nullptr, nullptr))
    shell::fatal("vorn-dashboard: no display to open: set DISPLAY or WAYLAND_DISPLAY; to run the peer core "
                 "alone, run vorn-core -b -l (make run-core)");
  shell::AppContext context = context_from_thread();
  // The setup hook shows the window after all when there is no tray to bring it back.
  if (login)
    for (auto &w : context.config.windows) w.visible = false;
  auto app = builder.build(std::move(context));
  if (!app) shell::fatal("building the application failed: " + app.error());
  shown = app->get();
  if (calls >= 0) serve_window_calls(calls, [a = shown] { on_tray_menu_event(*a, "show"); });
  (*app)->run();
}

}  // namespace vorn::dashboard
