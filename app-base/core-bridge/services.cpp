// init_services and the store's opening: a short driver per mode over named steps. Every path
// is made absolute first, since the embedded start changes the process's working directory.
#include "app-base/core-bridge/services.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app-base/core-bridge/kernel.hpp"
#include "base/errno_text.hpp"
#include "core/app_transport.h"
#include "document-store/persistence/sqlite.hpp"
#include "sdk/app.hpp"

namespace vorn::appbase {

namespace fs = std::filesystem;

namespace {

// The line is put together first and written by one call, so output from other threads cannot land
// in the middle of it.
void log_line(const std::string &text) {
  std::string line = "vorn-app-base: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Relative paths are taken against the working directory as it is now.
std::string absolute_path(const std::string &path) {
  // The error_code overload keeps this from throwing; on failure the path is used as given.
  // Normalising works on the text alone: "/srv/a/../b" becomes "/srv/b" without a look at
  // symlinks.
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  return ec ? path : abs.lexically_normal().string();
}

// A directory that already exists is no error, which lets init_services and
// open_document_store_service both call this for the same path.
Result<void, std::string> create_dir_all(const std::string &dir) {
  std::error_code ec;
  fs::create_directories(fs::path(dir), ec);
  if (ec) return fail(ec.message());
  return {};
}

// The working directory belongs to the whole process, so this moves the base of relative paths for
// every thread. A NUL is refused because chdir would stop at it and enter a shorter path.
Result<void, std::string> enter_state_dir(const std::string &dir) {
  if (dir.find('\0') != std::string::npos) {
    return fail("chdir " + dir + ": file name contained an unexpected NUL byte");
  }
  if (chdir(dir.c_str()) != 0) return fail("chdir " + dir + ": " + errno_text(errno));
  return {};
}

// A close-on-exec Unix stream socket connected to path.
Result<int, SdkError> connect_socket_path(const std::string &path) {
  // Zeroed, because the copy below brings no terminator. The length check leaves room for one:
  // with Linux's 108-byte sun_path, a path of 107 bytes is the longest accepted.
  sockaddr_un addr{};
  if (path.find('\0') != std::string::npos) return fail(SdkError::io("paths must not contain interior null bytes"));
  if (path.size() >= sizeof addr.sun_path) return fail(SdkError::io("path must be shorter than SUN_LEN"));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(SdkError::io(errno_text(errno)));
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    close(fd);
    return fail(SdkError::io(errno_text(err)));
  }
  return fd;
}

// A connection whose first stream ends at once: its reader fails whatever waits and then
// reconnects to the socket path with the full login by itself.
Result<AppConnection, std::string> placeholder_connection(const ReconnectInfo &target) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return fail("socketpair for placeholder transport: " + errno_text(errno));
  }
  // With its peer closed, fds[0] reports end of stream at the first read instead of blocking.
  close(fds[1]);
  auto conn = spawn_reader_thread(fds[0], target);
  if (!conn) {
    std::fprintf(stderr, "placeholder stream setup is infallible: %s\n", conn.error().display().c_str());
    std::abort();
  }
  return std::move(*conn);
}

using Start = Result<AppServices, std::string>;

// The last step of both modes. The store's signer and verifier get the same SharedApp that
// AppServices returns, so all core calls go through one connection. Prefixes add up: a database
// that fails to open in embedded mode reads "services init: services: open ds: ...".
rt::Task<Start> finish(std::string state_dir, std::shared_ptr<RenderHandler> render_handler, KernelHandle kernel,
                       std::string failure_prefix, std::string mode_name) {
  auto opened = co_await open_document_store_service(state_dir, std::move(render_handler), kernel);
  if (!opened) co_return fail(failure_prefix + "services: " + opened.error());
  log_line("services initialised (" + mode_name + ")");
  co_return AppServices{std::move(opened->first), std::move(opened->second), std::move(kernel)};
}

// The order matters: the working directory is set before the core's thread starts, the fd is
// awaited before the login, and the store comes last because it needs the kernel handle. Config
// and mode are taken by value so that they live in the coroutine's frame across each co_await.
rt::Task<Start> start_embedded(ServicesConfig config, EmbeddedMode mode) {
  if (auto in = enter_state_dir(config.state_dir); !in) co_return fail(std::move(in).error());
  auto args = kernel_args(config.app_name, std::move(mode.kernel_args));
  auto thread = spawn_kernel_thread(std::move(args));
  if (!thread) co_return fail("spawn kernel: " + thread.error());
  // Nobody joins this thread; detaching lets the system reclaim it should the core ever return.
  pthread_detach(*thread);

  // The wait sleeps between polls for up to 5 s, so it runs as a blocking job and not on the
  // runtime's own threads.
  auto wait = [] { return wait_for_inproc_fd(0, kInprocLimit); };
  auto fd = co_await rt::spawn_blocking(std::move(wait));
  // Two results are nested here: the outer one tells whether the blocking job ran, the inner one
  // what the wait found.
  if (!fd) co_return fail(fd.error().text());
  if (!*fd) co_return fail(fd->error());
  // Used for the log only; the login below claims a descriptor of its own.
  const int inproc_fd = **fd;
  log_line("kernel inproc fd = " + std::to_string(inproc_fd));

  // Whatever ends the in-process link, the connection logs in again on the pair the core makes anew.
  LoginOptions login{mode.protocols, true};
  auto connect = [name = config.app_name, login]() -> Result<AppConnection, SdkError> {
    uint32_t generation = 0;
    // The generation is read together with the descriptor and handed to inproc_redial, so a later
    // redial passes over this same pair and waits for the next one.
    int own = vorn_inproc_app_claim(0, &generation);
    if (own < 0) return fail(SdkError::io_errno(errno));
    ReconnectInfo again{"", name, login.protocols, login.admin, inproc_redial(0, generation)};
    return app_connect(own, name, login, std::move(again));
  };
  auto conn = co_await rt::spawn_blocking(std::move(connect));
  if (!conn) co_return fail("connect to kernel via inproc: " + conn.error().text());
  if (!*conn) co_return fail("connect to kernel via inproc: " + conn->error().display());
  auto kernel = std::make_shared<SharedApp>(std::move(**conn));
  co_return co_await finish(config.state_dir, config.render_handler, std::move(kernel), "services init: ",
                            "embedded");
}

// A core that cannot be reached does not fail the start. What can fail it is the blocking job
// itself, the placeholder's socket pair or the store.
rt::Task<Start> start_socket_client(ServicesConfig config, SocketClientMode mode) {
  log_line("connecting to kernel at " + mode.socket_path + " (admin=" + (mode.admin ? "true" : "false") + ")");
  // Serves both outcomes: the login passes it on for later reconnects, and the placeholder uses it
  // for its first real connection. The last member, where the embedded mode puts its redial
  // function, stays empty.
  ReconnectInfo target{mode.socket_path, config.app_name, mode.protocols, mode.admin, {}};
  auto connect = [target]() -> Result<AppConnection, SdkError> {
    auto fd = connect_socket_path(target.path);
    if (!fd) return fail(std::move(fd).error());
    return app_connect(*fd, target.name, LoginOptions{target.protocols, target.admin}, target);
  };
  auto conn = co_await rt::spawn_blocking(std::move(connect));
  if (!conn) co_return fail(conn.error().text());
  std::optional<AppConnection> app;
  // A refused login ends up in the else branch just as a missing socket does, since both come back
  // as the same kind of error.
  if (*conn) {
    app.emplace(std::move(**conn));
  } else {
    log_line("vorn-core not reachable at " + mode.socket_path + " (" + conn->error().display() +
             "); starting in reconnecting mode");
    auto placeholder = placeholder_connection(target);
    if (!placeholder) co_return fail(std::move(placeholder).error());
    app.emplace(std::move(*placeholder));
  }
  auto kernel = std::make_shared<SharedApp>(std::move(*app));
  co_return co_await finish(config.state_dir, config.render_handler, std::move(kernel), "services init (unix): ",
                            "socket-client");
}

}  // namespace

// Makes the directory itself, so it also works for a caller that has not gone through
// init_services. Without a kernel the store is still built, but gets no signer and no verifier.
rt::Task<Result<std::pair<std::string, std::shared_ptr<DocumentStore>>, std::string>> open_document_store_service(
    std::string state_dir, std::shared_ptr<RenderHandler> render_handler, KernelHandle kernel) {
  auto make_dir = [state_dir] { return create_dir_all(state_dir); };
  auto made = co_await rt::spawn_blocking(std::move(make_dir));
  if (!made) co_return fail("create state dir: " + made.error().text());
  if (!*made) co_return fail("create state dir: " + made->error());

  // SQLite creates a missing database file but not its directory, hence the step above.
  auto persistence = co_await SqlitePersistence::open((fs::path(state_dir) / "ds.db").string());
  if (!persistence) co_return fail("open ds: " + persistence.error().to_string());
  auto store = std::make_shared<DocumentStore>(DocumentStore::create(std::move(*persistence)));
  if (render_handler) store->set_render_handler(std::move(render_handler));
  if (kernel) {
    store->set_signer(std::make_shared<CoreSigner>(kernel));
    store->set_verifier(std::make_shared<CoreVerifier>(kernel));
  }
  co_return std::make_pair(std::move(state_dir), std::move(store));
}

rt::Task<Result<AppServices, std::string>> init_services(ServicesConfig config) {
  // Started in "/srv" with "state", the process later moves to "/srv/state"; a path still relative
  // by then would put the database at "/srv/state/state/ds.db".
  config.state_dir = absolute_path(config.state_dir);
  auto make_dir = [dir = config.state_dir] { return create_dir_all(dir); };
  auto made = co_await rt::spawn_blocking(std::move(make_dir));
  if (!made) co_return fail("create state dir " + config.state_dir + ": " + made.error().text());
  if (!*made) co_return fail("create state dir " + config.state_dir + ": " + made->error());
  log_line("state dir = " + config.state_dir);

  if (auto *embedded = std::get_if<EmbeddedMode>(&config.mode)) {
    // Moved out before config is, because `embedded` points into config.mode.
    EmbeddedMode mode = std::move(*embedded);
    co_return co_await start_embedded(std::move(config), std::move(mode));
  }
  // The variant has two alternatives and the embedded one has returned above, so this get finds
  // its type.
  SocketClientMode mode = std::get<SocketClientMode>(std::move(config.mode));
  co_return co_await start_socket_client(std::move(config), std::move(mode));
}

}  // namespace vorn::appbase
