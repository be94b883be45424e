// Fuzz target for what the page sends the backend: rpc_send bodies, raw or JSON, through the bridge to
// an RPC server (every reply must be CBOR that reads back), and the page's console lines.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app-base/rpc_bridge.hpp"
#include "document-store/model/cbor.hpp"

using namespace vorn;
using namespace vorn::appbase;

namespace {

// The oracle for replies: aborting turns a message that does not decode into a crash the fuzzer
// records.
class Checked final : public ReplyChannel {
 public:
  Result<void, std::string> send(Bytes message) override {
    if (!decode_cbor(ByteView(message.data(), message.size()))) abort();
    return {};
  }
};

// Built on the first input and kept for the whole process, so server and bridge state carries over
// from one input to the next.
std::shared_ptr<RpcBridge> bridge() {
  static std::shared_ptr<RpcBridge> b = [] {
    RpcServer server = rpc_server_new();
    register_builtin_methods(server);
    rpc_server_register(server, "echo", [](Request request, RequestContext ctx) { respond_ok(ctx, request.args); });
    rpc_server_register(server, "args", [](Request request, RequestContext ctx) {
      std::span<const CborItem> args;
      // Args that are not an array leave the span empty, so the readers still run, with nothing to
      // find.
      if (request.args.is_array()) args = request.args.as_array();
      auto s = arg_string(args, 0, "name");
      auto b = arg_bytes_named(args, 1, "data");
      auto any = arg_any(args, 2, "value");
      // Answers with the first failed reader's error, in argument order: if the name reads but the
      // data does not, b's error is sent.
      if (!s || !b || !any) return respond_error(ctx, 400, s ? (b ? any.error() : b.error()) : s.error());
      respond_ok(ctx, CborItem::text(*s));
    });
    auto opened = RpcBridge::open(server);
    opened->init(std::make_shared<Checked>());
    return opened;
  }();
  return b;
}

}  // namespace

// The lowest bit of the first byte picks the form and the rest is the body: 0x01 alone sends an
// empty raw body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto b = bridge();
  const bool raw = data[0] & 1;
  data++;
  size--;
  if (raw) {
    CommandBody body = Bytes(data, data + size);
    (void)b->send(body);
    // Raw bytes must never yield a console line.
    if (webui_log_line(body)) abort();
    return 0;
  }
  // With exceptions switched off, a parse error comes back as a discarded value.
  auto json = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  CommandBody body = json;
  (void)b->send(body);
  (void)webui_log_line(body);
  return 0;
}
