// Framing on the core socket, the request client's pending map and reply routing, one-shot
// calls with their 15-second limit, and the reader loop that feeds replies to waiting callers.
#include "sdk/rpc.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "document-store/model/cbor.hpp"
#include "sdk/rpc_internal.hpp"

namespace vorn {
namespace {

SdkError errno_error(int err) {
  char buf[128];
  return SdkError::io(strerror_r(err, buf, sizeof buf));
}

// A socket somebody made non-blocking must not turn a full buffer into an error.
void wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

Result<void, SdkError> recv_exact(int fd, uint8_t *out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = recv(fd, out + done, size - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return fail(SdkError::io("failed to fill whole buffer"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(fd, POLLIN);
      continue;
    }
    return fail(errno_error(errno));
  }
  return {};
}

// Sends the pieces in order, each whole, as one stream of bytes.
SendResult send_pieces(int fd, iovec *iov, size_t count) {
  while (count > 0) {
    if (iov[0].iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n == 0) return fail(SdkError::io("failed to write whole buffer"));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_ready(fd, POLLOUT);
        continue;
      }
      return fail(errno_error(errno));
    }
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= iov[0].iov_len) {
      left -= iov[0].iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov[0].iov_base = static_cast<uint8_t *>(iov[0].iov_base) + left;
      iov[0].iov_len -= left;
    }
  }
  return {};
}

// Encodes the message and writes header and payload. A payload the core would refuse is
// refused here instead: the core closes the whole connection for it, and an in-process pair
// is never attached again.
SendResult encode_and_send(int fd, const CborItem &message) {
  Bytes payload = encode_cbor(message);
  if (payload.size() > MAX_FRAME_PAYLOAD) {
    uint32_t shown = payload.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(payload.size());
    return fail(SdkError::oversized_frame(shown));
  }
  auto len = static_cast<uint32_t>(payload.size());
  uint8_t header[5] = {FRAME_BYTE, static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                       static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  iovec iov[2] = {{header, sizeof header}, {payload.data(), payload.size()}};
  return send_pieces(fd, iov, 2);
}

// The request id of a reply key: an integer in the signed 64-bit range, taken as its bits.
bool reply_id(const CborItem &message, std::string_view key, uint64_t &id) {
  const CborItem *v = message.get(key);
  if (v == nullptr || !v->is_integer()) return false;
  Int128 n = v->as_integer();
  if (n < INT64_MIN || n > INT64_MAX) return false;
  id = static_cast<uint64_t>(static_cast<int64_t>(n));
  return true;
}

std::optional<PendingEntry> take_entry(RpcClient &client, uint64_t id) {
  std::lock_guard lock(client.pending->mu);
  auto it = client.pending->entries.find(id);
  if (it == client.pending->entries.end()) return std::nullopt;
  PendingEntry e = std::move(it->second);
  client.pending->entries.erase(it);
  return e;
}

SdkError remote_error(const CborItem *data) {
  int64_t code = 0;
  std::string msg = "(no message)";
  if (data != nullptr && data->is_map()) {
    const CborItem *c = data->get("code");
    if (c != nullptr && c->is_integer() && c->as_integer() >= INT64_MIN && c->as_integer() <= INT64_MAX) {
      code = static_cast<int64_t>(c->as_integer());
    }
    const CborItem *m = data->get("msg");
    if (m != nullptr && m->is_text()) msg = m->as_text();
  }
  return SdkError::remote(code, std::move(msg));
}

CborItem data_or_null(const CborItem &message) {
  const CborItem *d = message.get("data");
  return d != nullptr ? *d : CborItem::null();
}

// Messages the reader thread does not route as replies: peer reports and tunnelled peer
// frames, which are the event side of the connection.
bool is_peer_message(const CborItem &message) {
  if (!message.is_map() || message.as_map().empty()) return false;
  const CborItem *type = message.get("type");
  if (type == nullptr || !type->is_text()) return false;
  return type->as_text() == "peer" || type->as_text() == "frame";
}

}  // namespace

Result<CborItem, SdkError> read_frame(int fd) {
  uint8_t header[5];
  if (auto r = recv_exact(fd, header, sizeof header); !r) return fail(std::move(r).error());
  if (header[0] != FRAME_BYTE) return fail(SdkError::bad_version(header[0]));
  uint32_t len = static_cast<uint32_t>(header[1]) << 24 | static_cast<uint32_t>(header[2]) << 16 |
                 static_cast<uint32_t>(header[3]) << 8 | header[4];
  if (len > MAX_FRAME_PAYLOAD) return fail(SdkError::oversized_frame(len));
  Bytes payload(len, 0);
  if (auto r = recv_exact(fd, payload.data(), payload.size()); !r) return fail(std::move(r).error());
  auto decoded = decode_cbor_prefix(ByteView(payload.data(), payload.size()), MAX_DECODE_DEPTH);
  if (!decoded) return fail(SdkError::cbor_decode(decoded.error().message));
  return std::move(decoded->item);
}

SendResult send_all(int fd, const uint8_t *data, size_t size) {
  iovec iov{const_cast<uint8_t *>(data), size};
  return send_pieces(fd, &iov, 1);
}

SendResult write_frame_raw(int fd, const CborItem &message) { return encode_and_send(fd, message); }

SocketSlot::~SocketSlot() {
  if (fd >= 0) close(fd);
}

SocketWriter::~SocketWriter() {
  if (fd_ >= 0) close(fd_);
}

SendResult write_frame(SocketWriter &writer, const CborItem &message) {
  std::lock_guard lock(writer.mu_);
  return encode_and_send(writer.fd_, message);
}

PendingEntry &PendingEntry::operator=(PendingEntry &&o) noexcept {
  if (this != &o) {
    close();
    q_ = std::move(o.q_);
  }
  return *this;
}

void PendingEntry::send(Reply reply) const {
  if (!q_) return;
  std::lock_guard lock(q_->mu);
  q_->replies.push_back(std::move(reply));
  q_->cv.notify_all();
}

void PendingEntry::close() {
  if (!q_) return;
  {
    std::lock_guard lock(q_->mu);
    q_->closed = true;
  }
  q_->cv.notify_all();
  q_.reset();
}

ReplyReceiver::Status ReplyReceiver::recv(Reply &out,
                                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(q_->mu);
  auto ready = [&] { return !q_->replies.empty() || q_->closed; };
  if (deadline) {
    if (!q_->cv.wait_until(lock, *deadline, ready)) return Status::TimedOut;
  } else {
    q_->cv.wait(lock, ready);
  }
  if (q_->replies.empty()) return Status::Closed;
  out = std::move(q_->replies.front());
  q_->replies.pop_front();
  return Status::Got;
}

std::pair<PendingEntry, ReplyReceiver> reply_channel() {
  auto q = std::make_shared<ReplyQueue>();
  return {PendingEntry(q), ReplyReceiver(q)};
}

RpcClient::RpcClient() : pending(std::make_shared<PendingMap>()) {}
RpcClient::~RpcClient() = default;

std::shared_ptr<RpcClient> rpc_client_new(MessageSink sink) {
  auto client = std::make_shared<RpcClient>();
  client->sink = std::move(sink);
  return client;
}

void rpc_client_handle_incoming(RpcClient &client, const CborItem &message) {
  if (!message.is_map() || message.as_map().empty()) return;
  uint64_t id = 0;
  if (reply_id(message, "ack", id)) {
    // Final replies are delivered after the entry has left the map and the lock is released.
    if (auto e = take_entry(client, id)) e->send(Reply{Reply::Kind::Ack, data_or_null(message), {}});
  } else if (reply_id(message, "err", id)) {
    if (auto e = take_entry(client, id)) e->send(Reply{Reply::Kind::Err, {}, remote_error(message.get("data"))});
  } else if (reply_id(message, "sig", id)) {
    std::lock_guard lock(client.pending->mu);
    auto it = client.pending->entries.find(id);
    if (it != client.pending->entries.end()) it->second.send(Reply{Reply::Kind::Item, data_or_null(message), {}});
  } else if (reply_id(message, "fin", id)) {
    (void)take_entry(client, id);
  }
}

Result<CborItem, SdkError> rpc_call(RpcClient &client, std::string_view op, CborItem args) {
  const auto deadline = std::chrono::steady_clock::now() + RPC_CALL_TIMEOUT;
  const uint64_t id = client.next_id.fetch_add(1);
  auto [entry, receiver] = reply_channel();
  {
    std::lock_guard lock(client.pending->mu);
    client.pending->entries.insert_or_assign(id, std::move(entry));
  }
  // The entry leaves the map on every way out, so a late reply finds nothing to deliver to.
  struct Remove {
    RpcClient &c;
    uint64_t id;
    ~Remove() { (void)take_entry(c, id); }
  } remove{client, id};

  CborMap request;
  request.reserve(3);
  request.push_back({CborItem::text("op"), CborItem::text(std::string(op))});
  request.push_back({CborItem::text("args"), std::move(args)});
  request.push_back({CborItem::text("id"), CborItem::integer(static_cast<Int128>(id))});
  if (auto sent = client.sink(CborItem::map(std::move(request))); !sent) return fail(std::move(sent).error());

  Reply reply;
  switch (receiver.recv(reply, deadline)) {
    case ReplyReceiver::Status::TimedOut:
      return fail(SdkError::timeout(std::chrono::duration_cast<std::chrono::milliseconds>(RPC_CALL_TIMEOUT)));
    case ReplyReceiver::Status::Closed: return fail(SdkError::disconnected());
    case ReplyReceiver::Status::Got: break;
  }
  switch (reply.kind) {
    case Reply::Kind::Ack: return std::move(reply.data);
    case Reply::Kind::Item: return fail(SdkError::decode("unexpected sig frame on one-shot request"));
    case Reply::Kind::Err: return fail(std::move(reply.error));
  }
  return fail(SdkError::disconnected());
}

void fail_all_pending(RpcClient &client) {
  std::unordered_map<uint64_t, PendingEntry> drained;
  {
    std::lock_guard lock(client.pending->mu);
    drained.swap(client.pending->entries);
  }
  // Dropping the entries closes every channel.
}

void reader_thread(ReaderState state) {
  for (;;) {
    auto frame = read_frame(state.read_fd);
    if (!frame) break;
    if (is_peer_message(*frame)) continue;
    rpc_client_handle_incoming(*state.client, *frame);
  }
  fail_all_pending(*state.client);
  close(state.read_fd);
}

}  // namespace vorn
