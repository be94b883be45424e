// Fuzz target for what reaches an application over an RPC link: frames read from a socket, handed to
// the RPC server and the request client, and read as signed edit lists that must read back the same.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "sdk/rpc.hpp"
#include "sdk/rpc_server.hpp"
#include "sdk/signed_edit.hpp"

using namespace vorn;

namespace {

// Plays each input as raw bytes through a socket pair, so framing, decoding and dispatch run as on
// a live link. One Link serves every input; its client never makes a request, so replies find no
// entry to reach. Contexts of "ticks" stay in streams until the input's frames are done.
struct Link {
  RpcServer server = rpc_server_new();
  std::vector<RequestContext> streams;
  std::shared_ptr<RpcClient> client = rpc_client_new(MessageSink([](const CborItem &) -> SendResult { return {}; }));
  Link() {
    register_builtin_methods(server);
    rpc_server_register(server, "ticks", [this](Request, RequestContext ctx) {
      respond_signal(ctx, CborItem::text("tick"));
      streams.push_back(ctx);
    });
    rpc_server_register(server, "echo", [](Request request, RequestContext ctx) { respond_ok(ctx, request.args); });
  }
};

// Items the reader refuses are fine; one it accepts must survive writing and reading again
// unchanged.
void read_edits(const CborItem &item) {
  auto edits = deserialize_signed_edit(item);
  if (!edits) return;
  auto again = deserialize_signed_edit(serialize_signed_edit(*edits));
  if (!again || *again != *edits) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Link link;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // One thread writes the whole input before reading any of it, so the buffers must hold it all or
  // the send would wait forever.
  int buffer = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (send_all(fds[1], data, size)) {
    // With the write end closed, the read after the last frame fails and ends the loop instead of
    // waiting.
    close(fds[1]);
    MessageSink sink([](const CborItem &) -> SendResult { return {}; });
    uint64_t session = rpc_server_open_session(link.server);
    for (int frames = 0; frames < 64; frames++) {
      auto message = read_frame(fds[0]);
      if (!message) break;
      rpc_server_handle_message(link.server, *message, sink, session);
      rpc_client_handle_incoming(*link.client, *message);
      read_edits(*message);
      if (const CborItem *inner = message->get("data")) read_edits(*inner);
    }
    link.streams.clear();
    rpc_server_close_session(link.server, session);
  } else {
    close(fds[1]);
  }
  close(fds[0]);
  return 0;
}
