// The start of the backend's services: the core (in this process or over its Unix socket), the
// admin app connection to it behind the KernelHandle, and the document store on "ds.db".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "document-store/engine/store.hpp"
#include "document-store/persistence/render.hpp"
#include "runtime/runtime.hpp"
#include "sdk/signing.hpp"

namespace vorn::appbase {

// The core runs on a thread of this process; the backend logs in over in-process transport 0.
struct EmbeddedMode {
  std::vector<std::string> protocols;
  std::optional<std::vector<std::string>> kernel_args;  // after argument 0; none: the defaults
};

// The core runs elsewhere and listens on socket_path; the connection reconnects by itself.
struct SocketClientMode {
  std::string socket_path;
  std::vector<std::string> protocols;
  bool admin = false;
};

using ServicesMode = std::variant<EmbeddedMode, SocketClientMode>;

struct ServicesConfig {
  ServicesMode mode;
  std::string state_dir;  // the core's working directory and the directory of "ds.db"
  std::string app_name;   // the login name, and argument 0 of an embedded core
  std::shared_ptr<RenderHandler> render_handler;  // may be null
};

// The one connection to the core; a caller holds its mutex for the whole of one core call.
using KernelHandle = std::shared_ptr<SharedApp>;

struct AppServices {
  std::string state_dir;  // absolute
  std::shared_ptr<DocumentStore> store;
  KernelHandle kernel;  // always set by init_services; readers treat null as a core that is gone
};

// Creates state_dir, opens state_dir/"ds.db" and builds the store over it with the render
// handler and, given a kernel, a signer and a verifier through the core. "create state dir:
// {}" or "open ds: {}".
rt::Task<Result<std::pair<std::string, std::shared_ptr<DocumentStore>>, std::string>> open_document_store_service(
    std::string state_dir, std::shared_ptr<RenderHandler> render_handler, KernelHandle kernel);

// Once per process. Embedded: makes the (absolute) state dir the process's working directory,
// starts the core's thread, waits for its in-process fd and logs in as admin. SocketClient:
// connects to the socket, or starts unconnected and lets the connection reconnect by itself.
// What a failed start did stays done (directory, working directory, core thread).
rt::Task<Result<AppServices, std::string>> init_services(ServicesConfig config);

}  // namespace vorn::appbase
