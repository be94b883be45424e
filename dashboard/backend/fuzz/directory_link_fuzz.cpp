// Fuzz target for what the directory link takes from outside (byte 0 chooses): the directory URL, or
// a binary WebSocket message read as the link reads it while a "time" call waits for its answer.
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "dashboard/backend/directory_link.hpp"
#include "dashboard/backend/directory_ops.hpp"
#include "document-store/model/cbor.hpp"
#include "sdk/rpc.hpp"

using namespace vorn;
using namespace vorn::dashboard;

namespace {

void check_url(std::string_view text) {
  auto url = parse_ws_url(text);
  if (!url) return;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(url->port.data(), url->port.data() + url->port.size(), port);
  if (url->host.empty() || ec != std::errc() || end != url->port.data() + url->port.size() || port == 0 ||
      port > 65535 || url->target.empty() || url->target.front() != '/')
    abort();
}

// The id of the request the client sent, once it has sent one.
struct Sent {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int64_t> id;
};

// The message with its reply id, under whichever reply key it has, set to `id`.
CborItem addressed(CborItem message, int64_t id) {
  if (!message.is_map()) return message;
  for (auto &[key, value] : message.as_map())
    if (key.is_text() && (key.as_text() == "ack" || key.as_text() == "err" || key.as_text() == "sig" ||
                          key.as_text() == "fin"))
      value = CborItem::integer(id);
  return message;
}

void reply_to_time_call(const uint8_t *data, size_t size) {
  auto item = decode_cbor(ByteView(data, size));
  if (!item) return;
  auto sent = std::make_shared<Sent>();
  auto client = rpc_client_new(MessageSink([sent](const CborItem &request) -> SendResult {
    const CborItem *id = request.get("id");
    std::lock_guard lock(sent->mu);
    sent->id = id && id->is_integer() ? static_cast<int64_t>(id->as_integer()) : 0;
    sent->cv.notify_all();
    return {};
  }));
  std::thread caller([&] { (void)directory_time_call(*client); });
  int64_t id;
  {
    std::unique_lock lock(sent->mu);
    sent->cv.wait(lock, [&] { return sent->id.has_value(); });
    id = *sent->id;
  }
  rpc_client_handle_incoming(*client, addressed(*item, id));
  rpc_client_handle_incoming(*client, *item);
  fail_all_pending(*client);
  caller.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1)
    reply_to_time_call(data + 1, size - 1);
  else
    check_url(std::string_view(reinterpret_cast<const char *>(data + 1), size - 1));
  return 0;
}
