// The directory client's request side: the queue between callers and the link, the sink that
// fills it, and where the endpoint comes from.
#include "dashboard/backend/directory_client.hpp"

#include <cstdlib>
#include <utility>

#include "dashboard/backend/directory_link.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/model/utf8.hpp"

#ifndef VORN_DEFAULT_DIRECTORY
#define VORN_DEFAULT_DIRECTORY "ws://127.0.0.1:8765"
#endif

namespace vorn::dashboard {

bool DirectoryQueue::push(Entry entry) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    entries_.push_back(std::move(entry));
    // Copied under the lock because close() may clear wake_ meanwhile; called after unlocking, so
    // a waker that touches the queue cannot deadlock on mu_.
    wake = wake_;
  }
  if (wake) wake();
  return true;
}

std::optional<DirectoryQueue::Entry> DirectoryQueue::pop() {
  std::lock_guard lock(mu_);
  // Empty and closed look the same here, since close() clears the entries; the link goes by its
  // own stopped flag.
  if (entries_.empty()) return std::nullopt;
  Entry e = std::move(entries_.front());
  entries_.pop_front();
  return e;
}

void DirectoryQueue::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

void DirectoryQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  entries_.clear();
  wake_ = nullptr;
}

std::string directory_endpoint() {
  const char *value = std::getenv("DIRECTORY");
  // An empty DIRECTORY is returned too; parse_ws_url refuses it, so the link keeps retrying and
  // never connects.
  if (value != nullptr && is_valid_utf8(value)) return value;
  return VORN_DEFAULT_DIRECTORY;
}

Bytes encode_request_bytes(const CborItem &value) { return encode_cbor(value); }

MessageSink directory_sink(std::shared_ptr<DirectoryQueue> queue) {
  return [queue = std::move(queue)](const CborItem &request) -> SendResult {
    const CborItem *id = request.get("id");
    // A missing or non-integer id becomes 0, outside the client's ids, which start at 1. The link
    // asks by this number whether a call still waits.
    uint64_t n = id != nullptr && id->is_integer() ? static_cast<uint64_t>(id->as_integer()) : 0;
    if (!queue->push({n, encode_request_bytes(request)})) return fail(SdkError::disconnected());
    return {};
  };
}

DirectoryClient start_directory_client(std::string endpoint) {
  auto queue = std::make_shared<DirectoryQueue>();
  DirectoryClient c;
  // The sink takes its own reference to the queue, so requests made before the link connects wait
  // there. The client must exist before the link, which hands it the decoded replies.
  c.client = rpc_client_new(directory_sink(queue));
  c.connected = std::make_shared<std::atomic<bool>>(false);
  c.link = spawn_directory_link(std::move(endpoint), std::move(queue), c.client, c.connected);
  return c;
}

}  // namespace vorn::dashboard
