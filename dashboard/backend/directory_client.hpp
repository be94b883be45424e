// The dashboard's client of the directory service: a request client whose requests queue up for
// the one WebSocket link, the link that carries them, and the link's connected flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "document-store/model/cbor_item.hpp"
#include "sdk/message_sink.hpp"
#include "sdk/rpc.hpp"

namespace vorn::dashboard {

// Encoded requests waiting for the link, oldest first. Any thread pushes; only the link pops.
class DirectoryQueue {
 public:
  struct Entry {
    uint64_t id = 0;  // the request id, so that the link can drop requests nobody waits for
    Bytes bytes;      // one CBOR request map
  };

  // Queues the entry and then calls the waker, outside the lock. False once the link has ended.
  bool push(Entry entry);
  std::optional<Entry> pop();
  // How the link learns of a push; called from the pushing thread.
  void set_waker(std::function<void()> wake);
  // The link has ended: later pushes are refused.
  void close();

 private:
  std::mutex mu_;
  std::deque<Entry> entries_;
  std::function<void()> wake_;
  bool closed_ = false;
};

struct DirectoryLinkOwner;  // ends the link when the last client copy goes (directory_link.hpp)

// Copies share everything. The link runs while any copy lives; the dashboard keeps one for the
// life of the process.
struct DirectoryClient {
  std::shared_ptr<RpcClient> client;  // request ids from 1, never reset by reconnections
  std::shared_ptr<std::atomic<bool>> connected;  // written by the link alone
  std::shared_ptr<DirectoryLinkOwner> link;
};

// The endpoint as the process was started: DIRECTORY when set and valid UTF-8 (empty included),
// else the built-in default.
std::string directory_endpoint();

// Starts the link to the endpoint on the process's task runtime and returns at once; the link
// retries for as long as it runs, so nothing here fails.
DirectoryClient start_directory_client(std::string endpoint);

// Encodes a request and queues it; never waits for the link. Disconnected once the link has ended.
MessageSink directory_sink(std::shared_ptr<DirectoryQueue> queue);

// One value as one CBOR data item, its map entries in the order held.
Bytes encode_request_bytes(const CborItem &value);

}  // namespace vorn::dashboard
