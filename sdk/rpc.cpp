// Framing on the core socket, the request client's pending map and reply routing, one-shot
// calls with their 15-second limit, subscriptions, and the reader thread: peer events, reply
// routing, and logging in again after a loss.
#include "sdk/rpc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "document-store/model/cbor.hpp"
#include "document-store/model/utf8.hpp"
#include "sdk/app.hpp"
#include "sdk/rpc_internal.hpp"

namespace vorn {
namespace {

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
    return fail(SdkError::io_errno(errno));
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
      return fail(SdkError::io_errno(errno));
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

// Removes the id's entry; it closes, waking its waiter, once the lock is let go.
void remove_entry(PendingMap &pending, uint64_t id) {
  std::optional<PendingEntry> gone;
  std::lock_guard lock(pending.mu);
  auto it = pending.entries.find(id);
  if (it == pending.entries.end()) return;
  gone.emplace(std::move(it->second));
  pending.entries.erase(it);
}

CborItem request_message(std::string_view op, CborItem args, uint64_t id) {
  CborMap request;
  request.reserve(3);
  request.push_back({CborItem::text("op"), CborItem::text(std::string(op))});
  request.push_back({CborItem::text("args"), std::move(args)});
  request.push_back({CborItem::text("id"), CborItem::integer(static_cast<Int128>(id))});
  return CborItem::map(std::move(request));
}

// ---- reply ids of messages that cannot be decoded ----

// The reply key that decides, as rpc_client_handle_incoming decides it, and its id.
struct ReplyKey {
  std::string_view key;
  uint64_t id = 0;
};

std::optional<ReplyKey> reply_key_of(ByteView message) {
  static constexpr std::string_view kKeys[] = {"ack", "err", "sig", "fin"};
  LenientWalk w(message);
  uint8_t major;
  uint64_t entries;
  bool indefinite;
  if (!w.head(major, entries, indefinite) || major != 5) return std::nullopt;
  bool seen[4] = {};
  std::optional<uint64_t> ids[4];
  for (uint64_t i = 0; indefinite ? !w.at_break() : i < entries; ++i) {
    if (w.at_end()) break;
    auto key = w.text();
    if (!key && !w.skip()) break;
    size_t k = 0;
    while (key && k < 4 && kKeys[k] != *key) ++k;
    if (key && k < 4 && !seen[k]) {
      seen[k] = true;
      ids[k] = w.id();
    } else if (!w.skip()) {
      break;
    }
  }
  for (size_t k = 0; k < 4; ++k)
    if (ids[k]) return ReplyKey{kKeys[k], *ids[k]};
  return std::nullopt;
}

// The keys of the peers last reported online: one that goes offline leaves it, so the set holds
// no more than the core lists at once.
using PeerSet = std::unordered_set<std::string>;

// A "peer" report online becomes Online when its key is not in the set, one offline always
// becomes Offline; a "frame" delivery becomes Frame. False: the message is not a peer message
// and is a reply.
bool take_peer_message(ReaderState &st, PeerSet &peers, CborItem &message) {
  if (!message.is_map() || message.as_map().empty()) return false;
  const CborItem *type = message.get("type");
  if (type == nullptr || !type->is_text()) return false;
  const bool report = type->as_text() == "peer";
  if (!report && type->as_text() != "frame") return false;
  const CborItem *value = message.get("peer");
  if (value == nullptr) return true;
  auto peer = peer_from_value(*value);
  if (!peer) return true;
  if (report) {
    if (peer->online && !peers.insert(peer_key(*peer)).second) return true;
    if (!peer->online) peers.erase(peer_key(*peer));
    PeerEvent::Kind kind = peer->online ? PeerEvent::Kind::Online : PeerEvent::Kind::Offline;
    st.events->push(PeerEvent{kind, std::move(*peer), {}});
    return true;
  }
  CborItem *data = message.get("data");
  if (data == nullptr || !data->is_bytes()) return true;
  st.events->push(PeerEvent{PeerEvent::Kind::Frame, std::move(*peer), std::move(data->as_bytes())});
  return true;
}

// The core writes every frame it delivers in one layout: {"type": "frame", "peer": {"luid",
// "ruid", "rhid", "rsid": bytes, "protocol": text}, "data": bytes}, its maps of indefinite or
// definite length. Such a delivery is read straight into its event, without the tree of items
// the general way builds and drops again: under the sanitizers that tree cost more than all else
// the reader does for a flood's frames. Any other message, or a delivery laid out otherwise,
// goes the general way.
class DeliveryLayout {
 public:
  explicit DeliveryLayout(ByteView b) : p_(b.data()), end_(b.data() + b.size()) {}

  std::optional<PeerEvent> frame() {
    PeerEvent e{PeerEvent::Kind::Frame, {}, {}};
    std::string_view type, protocol;
    bool outer, inner;
    if (!open_map(3, outer) || !key("type") || !text(type) || type != "frame" || !key("peer") || !open_map(5, inner))
      return std::nullopt;
    static constexpr std::string_view kIds[] = {"luid", "ruid", "rhid", "rsid"};
    Bytes *ids[] = {&e.peer.luid, &e.peer.ruid, &e.peer.rhid, &e.peer.rsid};
    for (size_t i = 0; i < 4; ++i)
      if (!key(kIds[i]) || !bytes(*ids[i])) return std::nullopt;
    if (!key("protocol") || !text(protocol) || !is_valid_utf8(protocol) || !close_map(inner) || !key("data") ||
        !bytes(e.data) || !close_map(outer))
      return std::nullopt;
    e.peer.protocol = std::string(protocol);
    return e;
  }

 private:
  // A definite head of the major type; its argument, of any width the general decoder takes.
  bool head(uint8_t major, uint64_t &arg) {
    if (p_ >= end_ || *p_ >> 5 != major) return false;
    const uint8_t info = *p_++ & 0x1f;
    return cbor_head_argument(p_, end_, info, arg);
  }
  // A map of `entries` entries, the break after them when its length is indefinite.
  bool open_map(uint64_t entries, bool &indefinite) {
    indefinite = p_ < end_ && *p_ == 0xbf;
    if (indefinite) ++p_;
    uint64_t n;
    return indefinite || (head(5, n) && n == entries);
  }
  bool close_map(bool indefinite) {
    if (!indefinite) return true;
    if (p_ >= end_ || *p_ != 0xff) return false;
    ++p_;
    return true;
  }
  std::optional<ByteView> string(uint8_t major) {
    uint64_t n;
    if (!head(major, n) || n > static_cast<uint64_t>(end_ - p_)) return std::nullopt;
    ByteView v(p_, static_cast<size_t>(n));
    p_ += n;
    return v;
  }
  bool text(std::string_view &out) {
    auto v = string(3);
    if (v) out = std::string_view(reinterpret_cast<const char *>(v->data()), v->size());
    return v.has_value();
  }
  bool key(std::string_view name) {
    std::string_view k;
    return text(k) && k == name;
  }
  bool bytes(Bytes &out) {
    auto v = string(2);
    if (v) out.assign(v->data(), v->data() + v->size());
    return v.has_value();
  }

  const uint8_t *p_;
  const uint8_t *end_;
};

// One frame's payload, read whole; an error only when the socket failed.
struct FramePayload {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t size = 0;
  ByteView view() const { return ByteView(bytes.get(), size); }
};

Result<FramePayload, SdkError> read_payload(int fd) {
  uint8_t header[5];
  if (auto r = recv_exact(fd, header, sizeof header); !r) return fail(std::move(r).error());
  if (header[0] != FRAME_BYTE) return fail(SdkError::bad_version(header[0]));
  uint32_t len = static_cast<uint32_t>(header[1]) << 24 | static_cast<uint32_t>(header[2]) << 16 |
                 static_cast<uint32_t>(header[3]) << 8 | header[4];
  if (len > MAX_FRAME_PAYLOAD) return fail(SdkError::oversized_frame(len));
  // Left unfilled: the read writes every byte, and zeroing a multi-MiB frame first costs as much
  // as the read.
  FramePayload payload{std::unique_ptr<uint8_t[]>(new uint8_t[len]), len};
  if (auto r = recv_exact(fd, payload.bytes.get(), len); !r) return fail(std::move(r).error());
  return payload;
}

Result<CborItem, SdkError> decode_payload(ByteView payload) {
  auto decoded = decode_cbor_prefix(payload, MAX_DECODE_DEPTH);
  if (!decoded) return fail(SdkError::cbor_decode(decoded.error().message));
  return std::move(decoded->item);
}

// Reads until the socket fails. A frame that cannot be decoded costs its own request only.
void read_until_lost(ReaderState &st, PeerSet &peers) {
  for (;;) {
    auto payload = read_payload(st.read_fd);
    if (!payload) return;
    if (auto delivered = DeliveryLayout(payload->view()).frame()) {
      st.events->push(std::move(*delivered));
      continue;
    }
    auto frame = decode_payload(payload->view());
    if (!frame) {
      rpc_client_handle_undecodable(*st.client, payload->view(), frame.error());
      continue;
    }
    if (!take_peer_message(st, peers, *frame)) rpc_client_handle_incoming(*st.client, *frame);
  }
}

// One reconnect attempt: a new socket on the path, logged in and ready, or -1. The socket goes
// into the slot before the login, so that a close's shutdown ends a login that hangs.
int reconnect_attempt(ReaderState &st) {
  const ReconnectInfo &info = *st.reconnect;
  auto fd = info.dial ? info.dial() : connect_unix_socket(info.path);
  if (!fd) return -1;
  int slot_fd = dup_descriptor(*fd);
  if (slot_fd < 0) {
    close(*fd);
    return -1;
  }
  {
    std::lock_guard lock(st.slot->mu);
    if (st.stop->load()) {
      close(slot_fd);
      close(*fd);
      return -1;
    }
    if (st.slot->fd >= 0) close(st.slot->fd);
    st.slot->fd = slot_fd;
  }
  SendResult r = write_app_login(*fd, info.name, LoginOptions{info.protocols, info.admin});
  if (r) r = wait_core_ready(*fd);
  if (!r) {
    close(*fd);
    return -1;
  }
  return *fd;
}

// Attempts until one succeeds, waiting 1, 2, 4, 5, 5 ... seconds after each failure; -1 once
// the stop flag is found set.
int reconnect(ReaderState &st) {
  using Clock = std::chrono::steady_clock;
  std::chrono::seconds delay{1};
  for (;;) {
    int fd = reconnect_attempt(st);
    if (fd >= 0) return fd;
    const auto until = Clock::now() + delay;
    while (Clock::now() < until) {
      if (st.stop->load()) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    delay = delay >= std::chrono::seconds{3} ? std::chrono::seconds{5} : delay * 2;
    if (st.stop->load()) return -1;
  }
}

}  // namespace

int dup_descriptor(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

Result<CborItem, SdkError> read_frame(int fd) {
  auto payload = read_payload(fd);
  if (!payload) return fail(std::move(payload).error());
  return decode_payload(payload->view());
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

void SocketWriter::replace(int fd) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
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
  if (auto wake = send_unwoken(std::move(reply))) wake();
}

std::function<void()> PendingEntry::send_unwoken(Reply reply) const {
  if (!q_) return {};
  {
    std::lock_guard lock(q_->mu);
    q_->replies.push_back(std::move(reply));
    q_->cv.notify_all();
  }
  return q_->wake;
}

void PendingEntry::close() {
  if (!q_) return;
  {
    std::lock_guard lock(q_->mu);
    q_->closed = true;
  }
  q_->cv.notify_all();
  if (q_->wake) q_->wake();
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
    std::function<void()> wake;
    {
      std::lock_guard lock(client.pending->mu);
      auto it = client.pending->entries.find(id);
      if (it != client.pending->entries.end())
        wake = it->second.send_unwoken(Reply{Reply::Kind::Item, data_or_null(message), {}});
    }
    if (wake) wake();
  } else if (reply_id(message, "fin", id)) {
    (void)take_entry(client, id);
  }
}

void rpc_client_handle_undecodable(RpcClient &client, ByteView message, const SdkError &why) {
  auto reply = reply_key_of(message);
  const char *what = "dropped";
  if (reply && (reply->key == "ack" || reply->key == "err")) {
    if (auto e = take_entry(client, reply->id)) {
      e->send(Reply{Reply::Kind::Err, {}, why});
      what = "failed its request";
    }
  } else if (reply && reply->key == "fin") {
    if (take_entry(client, reply->id)) what = "ended its request";
  }
  std::string id = reply ? std::string(reply->key) + " " + std::to_string(reply->id) : "no id";
  std::fprintf(stderr, "[rpc] a message of %zu bytes that cannot be decoded %s (%s): %s\n", message.size(), what,
               id.c_str(), why.display().c_str());
}

bool rpc_client_waiting(const RpcClient &client, uint64_t id) {
  std::lock_guard lock(client.pending->mu);
  return client.pending->entries.count(id) != 0;
}

Result<CborItem, SdkError> rpc_call(RpcClient &client, std::string_view op, CborItem args) {
  return rpc_call_lending(client, op, args);
}

Result<CborItem, SdkError> rpc_call_lending(RpcClient &client, std::string_view op, CborItem &args) {
  const auto deadline = std::chrono::steady_clock::now() + RPC_CALL_TIMEOUT;
  const uint64_t id = client.next_id.fetch_add(1);
  auto [entry, receiver] = reply_channel();
  {
    std::lock_guard lock(client.pending->mu);
    if (client.pending->closed) return fail(SdkError::disconnected());
    client.pending->entries.insert_or_assign(id, std::move(entry));
  }
  // The entry leaves the map on every way out, so a late reply finds nothing to deliver to.
  struct Remove {
    RpcClient &c;
    uint64_t id;
    ~Remove() { (void)take_entry(c, id); }
  } remove{client, id};

  // The arguments travel inside the message and come back out once it is written.
  CborItem message = request_message(op, std::move(args), id);
  auto sent = client.sink(message);
  args = std::move(message.as_map()[1].value);
  if (!sent) return fail(std::move(sent).error());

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

Result<PendingCall, SdkError> rpc_start_call(RpcClient &client, std::string_view op, CborItem &args,
                                             std::function<void()> wake) {
  const uint64_t id = client.next_id.fetch_add(1);
  auto q = std::make_shared<ReplyQueue>();
  q->wake = std::move(wake);
  {
    std::lock_guard lock(client.pending->mu);
    if (client.pending->closed) return fail(SdkError::disconnected());
    client.pending->entries.insert_or_assign(id, PendingEntry(q));
  }
  PendingCall call(std::move(q), client.pending, id);
  CborItem message = request_message(op, std::move(args), id);
  auto sent = client.sink(message);
  args = std::move(message.as_map()[1].value);
  if (!sent) return fail(std::move(sent).error());
  return call;
}

PendingCall::PendingCall(std::shared_ptr<ReplyQueue> replies, std::shared_ptr<PendingMap> pending, uint64_t id)
    : replies_(std::move(replies)), pending_(std::move(pending)), id_(id) {}

PendingCall::PendingCall(PendingCall &&o) noexcept
    : replies_(std::move(o.replies_)), pending_(std::move(o.pending_)), id_(o.id_) {}

PendingCall &PendingCall::operator=(PendingCall &&o) noexcept {
  if (this != &o) {
    drop();
    replies_ = std::move(o.replies_);
    pending_ = std::move(o.pending_);
    id_ = o.id_;
  }
  return *this;
}

void PendingCall::drop() {
  if (!pending_) return;
  remove_entry(*pending_, id_);
  pending_.reset();
  replies_.reset();
}

std::optional<Result<CborItem, SdkError>> PendingCall::take() {
  if (!replies_) return std::nullopt;
  Reply reply;
  switch (ReplyReceiver(replies_).recv(reply, std::chrono::steady_clock::time_point::min())) {
    case ReplyReceiver::Status::TimedOut: return std::nullopt;
    case ReplyReceiver::Status::Closed: return Result<CborItem, SdkError>(fail(SdkError::disconnected()));
    case ReplyReceiver::Status::Got: break;
  }
  switch (reply.kind) {
    case Reply::Kind::Ack: return Result<CborItem, SdkError>(std::move(reply.data));
    case Reply::Kind::Item:
      return Result<CborItem, SdkError>(fail(SdkError::decode("unexpected sig frame on one-shot request")));
    case Reply::Kind::Err: return Result<CborItem, SdkError>(fail(std::move(reply.error)));
  }
  return Result<CborItem, SdkError>(fail(SdkError::disconnected()));
}

void fail_all_pending(RpcClient &client) {
  std::unordered_map<uint64_t, PendingEntry> drained;
  {
    std::lock_guard lock(client.pending->mu);
    drained.swap(client.pending->entries);
  }
  // Dropping the entries closes every channel.
}

void rpc_client_fail_call(RpcClient &client, uint64_t id, SdkError why) {
  if (auto e = take_entry(client, id)) e->send(Reply{Reply::Kind::Err, {}, std::move(why)});
}

void rpc_client_close(RpcClient &client) {
  std::unordered_map<uint64_t, PendingEntry> drained;
  {
    std::lock_guard lock(client.pending->mu);
    client.pending->closed = true;
    drained.swap(client.pending->entries);
  }
}

Subscription::Subscription(std::shared_ptr<ReplyQueue> replies, std::shared_ptr<PendingMap> pending,
                           MessageSink sink, uint64_t id)
    : replies_(std::move(replies)), pending_(std::move(pending)), sink_(std::move(sink)), id_(id) {}

Subscription::Subscription(Subscription &&o) noexcept
    : replies_(std::move(o.replies_)),
      pending_(std::move(o.pending_)),
      sink_(std::move(o.sink_)),
      id_(o.id_),
      ended_(o.ended_) {}

Subscription &Subscription::operator=(Subscription &&o) noexcept {
  if (this != &o) {
    cancel();
    replies_ = std::move(o.replies_);
    pending_ = std::move(o.pending_);
    sink_ = std::move(o.sink_);
    id_ = o.id_;
    ended_ = o.ended_;
  }
  return *this;
}

void Subscription::cancel() {
  if (!pending_) return;  // moved from
  CborMap end;
  end.push_back({CborItem::text("end"), CborItem::integer(static_cast<Int128>(id_))});
  (void)sink_(CborItem::map(std::move(end)));
  remove_entry(*pending_, id_);
  pending_.reset();
  replies_.reset();
}

Result<Subscription, SdkError> rpc_subscribe(RpcClient &client, std::string_view op, CborItem args) {
  const uint64_t id = client.next_id.fetch_add(1);
  auto q = std::make_shared<ReplyQueue>();
  {
    std::lock_guard lock(client.pending->mu);
    if (client.pending->closed) return fail(SdkError::disconnected());
    client.pending->entries.insert_or_assign(id, PendingEntry(q));
  }
  if (auto sent = client.sink(request_message(op, std::move(args), id)); !sent) {
    remove_entry(*client.pending, id);
    return fail(std::move(sent).error());
  }
  return Subscription(std::move(q), client.pending, client.sink, id);
}

std::optional<CborItem> subscription_recv(Subscription &s,
                                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (s.ended_ || !s.replies_) return std::nullopt;
  Reply reply;
  const auto got = ReplyReceiver(s.replies_).recv(reply, deadline);
  if (got == ReplyReceiver::Status::TimedOut) return std::nullopt;
  if (got == ReplyReceiver::Status::Got) {
    if (reply.kind == Reply::Kind::Item) return std::move(reply.data);
    if (reply.kind == Reply::Kind::Err) {
      std::fprintf(stderr, "[rpc] subscription id=%llu ended with error: %s\n", static_cast<unsigned long long>(s.id_),
                   reply.error.display().c_str());
    }
  }
  s.ended_ = true;
  return std::nullopt;
}

bool subscription_ended(const Subscription &s) { return s.ended_ || !s.replies_; }

size_t queued_event_bytes(const PeerEvent &event) {
  const Peer &p = event.peer;
  return sizeof(PeerEvent) + p.luid.size() + p.ruid.size() + p.rhid.size() + p.rsid.size() + p.protocol.size() +
         event.data.size();
}

namespace {

// The share of a peer: its remote identity as the local one sees it, written over `k`.
void share_key_into(const Peer &p, std::string &k) {
  k.assign(p.luid.size() + 1 + p.ruid.size(), '>');
  if (!p.luid.empty()) std::memcpy(k.data(), p.luid.data(), p.luid.size());
  if (!p.ruid.empty()) std::memcpy(k.data() + p.luid.size() + 1, p.ruid.data(), p.ruid.size());
}

std::string share_name(const std::string &key) {
  const size_t gt = key.find('>');
  const std::string ruid = gt == std::string::npos ? key : key.substr(gt + 1);
  const auto *bytes = reinterpret_cast<const uint8_t *>(ruid.data());
  const std::string hex = to_hex(ByteView(bytes, std::min<size_t>(ruid.size(), 4)));
  return hex.empty() ? "-" : hex;
}

}  // namespace

void EventQueue::note_drop(const std::string &key, Share &share) {
  if (!share.dropping)
    std::fprintf(stderr, "[rpc] frames of peer %s dropped: its share of untaken frame data is full\n",
                 share_name(key).c_str());
  share.dropping = true;
}

// Caller holds mu_. Frees `bytes` of the whole bound from the newest frames of the share holding
// most, when that is not `for_share`'s and holds more than it will.
void EventQueue::drop_frames_for(size_t bytes, const std::string &for_share) {
  auto most = shares_.end();
  for (auto it = shares_.begin(); it != shares_.end(); ++it)
    if (most == shares_.end() || it->second.frame_bytes > most->second.frame_bytes) most = it;
  if (most == shares_.end() || most->first == for_share || most->second.frame_bytes == 0) return;
  Share &big = most->second;
  for (auto it = big.items.end(); it != big.items.begin() && bytes > MAX_QUEUED_FRAME_BYTES - frame_bytes_;) {
    --it;
    if (it->event.kind != PeerEvent::Kind::Frame) continue;
    const size_t n = queued_event_bytes(it->event);
    big.frame_bytes -= n;
    frame_bytes_ -= n;
    if (--in_epoch_[it->epoch] == 0) in_epoch_.erase(it->epoch);
    it = big.items.erase(it);
  }
  if (big.frame_bytes == 0) --sharing_;
  note_drop(most->first, big);
}

void EventQueue::push(PeerEvent event) {
  std::function<void()> notice;
  // Made before the lock, which the taking thread waits for; one text per pushing thread, written
  // over for each event, so that a flood's frames make none.
  thread_local std::string key;
  share_key_into(event.peer, key);
  {
    std::lock_guard lock(mu_);
    notice = notice_;
    if (event.kind == PeerEvent::Kind::Disconnected || event.kind == PeerEvent::Kind::Reconnected) {
      waiting_online_.clear();
      losses_.push_back(std::move(event));
      ++epoch_;
    } else {
      auto found = shares_.find(key);
      // A share once made has its turn until it is found empty at it.
      auto made = [&] {
        if (found == shares_.end()) {
          found = shares_.emplace(key, Share{}).first;
          turns_.push_back(key);
        }
        return found;
      };
      if (event.kind == PeerEvent::Kind::Offline) {
        // Never taken, the Online is told to no one, and neither is its end.
        if (auto online = waiting_online_.find(peer_key(event.peer)); online != waiting_online_.end()) {
          Share &at = shares_.at(online->second.first);
          if (--in_epoch_[online->second.second->epoch] == 0) in_epoch_.erase(online->second.second->epoch);
          at.items.erase(online->second.second);
          waiting_online_.erase(online);
          return;
        }
      }
      if (event.kind == PeerEvent::Kind::Frame) {
        const size_t bytes = queued_event_bytes(event);
        const size_t mine = found == shares_.end() ? 0 : found->second.frame_bytes;
        if (bytes > MAX_QUEUED_FRAME_BYTES_PER_PEER - std::min(mine, MAX_QUEUED_FRAME_BYTES_PER_PEER)) {
          note_drop(key, made()->second);
          return;
        }
        // An equal part of the whole bound is every peer's to hold.
        const size_t part = MAX_QUEUED_FRAME_BYTES / (sharing_ + (mine == 0 ? 1 : 0));
        if (bytes > MAX_QUEUED_FRAME_BYTES - frame_bytes_ && mine + bytes <= part) drop_frames_for(bytes, key);
        if (bytes > MAX_QUEUED_FRAME_BYTES - frame_bytes_) {
          note_drop(key, made()->second);
          return;
        }
        made()->second.dropping = false;
        if (found->second.frame_bytes == 0) ++sharing_;
        found->second.frame_bytes += bytes;
        frame_bytes_ += bytes;
      }
      Share &share = made()->second;
      share.items.push_back(Item{std::move(event), epoch_});
      ++in_epoch_[epoch_];
      const PeerEvent &queued = share.items.back().event;
      if (queued.kind == PeerEvent::Kind::Online)
        waiting_online_.insert_or_assign(peer_key(queued.peer), std::make_pair(key, std::prev(share.items.end())));
    }
  }
  cv_.notify_all();
  if (notice) notice();
}

// Caller holds mu_. A loss once every event before it is taken; else the next share in turn
// with an event of the epoch now served gives its oldest.
std::optional<PeerEvent> EventQueue::take() {
  if (!losses_.empty() && in_epoch_.find(serving_) == in_epoch_.end()) {
    PeerEvent e = std::move(losses_.front());
    losses_.pop_front();
    ++serving_;
    return e;
  }
  for (size_t n = turns_.size(); n > 0; --n) {
    std::string key = std::move(turns_.front());
    turns_.pop_front();
    auto it = shares_.find(key);
    if (it == shares_.end()) continue;
    Share &share = it->second;
    if (share.items.empty()) {
      // Its last events were taken back, or it only dropped frames.
      shares_.erase(it);
      continue;
    }
    if (share.items.front().epoch != serving_) {
      turns_.push_back(std::move(key));
      continue;
    }
    Item item = std::move(share.items.front());
    if (item.event.kind == PeerEvent::Kind::Frame) {
      const size_t bytes = queued_event_bytes(item.event);
      share.frame_bytes -= bytes;
      frame_bytes_ -= bytes;
      if (share.frame_bytes == 0) --sharing_;
    }
    if (item.event.kind == PeerEvent::Kind::Online) {
      // Its entry, unless an Online of the same key came since a loss and holds the key now.
      if (auto online = waiting_online_.find(peer_key(item.event.peer));
          online != waiting_online_.end() && online->second.second == share.items.begin())
        waiting_online_.erase(online);
    }
    share.items.pop_front();
    if (--in_epoch_[item.epoch] == 0) in_epoch_.erase(item.epoch);
    if (share.items.empty()) {
      shares_.erase(it);
    } else {
      turns_.push_back(std::move(key));
    }
    return std::move(item.event);
  }
  return std::nullopt;
}

std::optional<PeerEvent> EventQueue::pop(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !in_epoch_.empty() || !losses_.empty() || ended_; };
  if (deadline) {
    cv_.wait_until(lock, *deadline, ready);
  } else {
    cv_.wait(lock, ready);
  }
  return take();
}

bool EventQueue::drained() {
  std::lock_guard lock(mu_);
  return ended_ && in_epoch_.empty() && losses_.empty();
}

void EventQueue::end() {
  std::function<void()> notice;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    notice = notice_;
  }
  cv_.notify_all();
  if (notice) notice();
}

void EventQueue::set_notice(std::function<void()> notice) {
  std::lock_guard lock(mu_);
  notice_ = std::move(notice);
}

void reader_thread(ReaderState st) {
  PeerSet peers;
  for (;;) {
    read_until_lost(st, peers);
    fail_all_pending(*st.client);
    st.events->push(PeerEvent{PeerEvent::Kind::Disconnected, {}, {}});
    if (st.stop->load() || !st.reconnect) break;
    // A stream given up out of step must end on the core's side too, or its slot would stay.
    shutdown(st.read_fd, SHUT_RDWR);
    int fd = reconnect(st);
    if (fd < 0) break;
    if (st.client->socket_writer) {
      int w = dup_descriptor(fd);
      if (w >= 0) st.client->socket_writer->replace(w);
    }
    peers.clear();
    close(st.read_fd);
    st.read_fd = fd;
    st.events->push(PeerEvent{PeerEvent::Kind::Reconnected, {}, {}});
  }
  st.events->end();
  close(st.read_fd);
}

}  // namespace vorn
