// Opening and closing an application's connection to the core: descriptors, the login
// handshake, the request client over the socket writer, the reader thread and its events,
// and sends to peers that wait out a full buffer.
#include "sdk/app.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/freed_memory.hpp"
#include "sdk/rpc_internal.hpp"

namespace vorn {
namespace {

[[noreturn]] void fatal(const char *message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

CborItem login_message(const std::string &name, const LoginOptions &options) {
  auto vsid = app_vsid(name);
  CborArray protocols;
  protocols.reserve(options.protocols.size());
  for (const auto &p : options.protocols) protocols.push_back(CborItem::text(p));
  CborMap permissions;
  permissions.push_back({CborItem::text("admin"), CborItem::boolean(options.admin)});
  CborMap m;
  m.reserve(4);
  m.push_back({CborItem::text("vsid"), CborItem::bytes(vsid.data(), vsid.size())});
  m.push_back({CborItem::text("name"), CborItem::text(name)});
  m.push_back({CborItem::text("protocols"), CborItem::array(std::move(protocols))});
  m.push_back({CborItem::text("permissions"), CborItem::map(std::move(permissions))});
  return CborItem::map(std::move(m));
}

// Only entries whose key and value are both text are looked at, so extra fields of other kinds do
// no harm. If a key appears twice, the last one counts. The two pointers refer into item and are
// used only while it is alive.
bool is_ready_signal(const CborItem &item) {
  if (!item.is_map() || item.as_map().empty()) return false;
  const std::string *type = nullptr;
  const std::string *signal = nullptr;
  for (const auto &e : item.as_map()) {
    if (!e.key.is_text() || !e.value.is_text()) continue;
    if (e.key.as_text() == "type") type = &e.value.as_text();
    if (e.key.as_text() == "signal") signal = &e.value.as_text();
  }
  return type != nullptr && signal != nullptr && *type == "signal" && *signal == "ready";
}

}  // namespace

// The bytes are copied raw, not hashed. A 4-byte name such as "page" fills 4 bytes and leaves the
// 28 zeros set by the initialiser; a 40-byte name loses its last 8.
std::array<uint8_t, 32> app_vsid(const std::string &name) {
  std::array<uint8_t, 32> vsid{};
  std::memcpy(vsid.data(), name.data(), name.size() < vsid.size() ? name.size() : vsid.size());
  return vsid;
}

// The three hello bytes go out bare, ahead of the first frame, and if they fail the login is not
// sent. Both writes use fd directly because the handshake runs before the shared SocketWriter
// exists.
SendResult write_app_login(int fd, const std::string &name, const LoginOptions &options) {
  static const uint8_t hello[3] = {'V', '.', 0x2A};
  if (auto r = send_all(fd, hello, sizeof hello); !r) return r;
  return write_frame_raw(fd, login_message(name, options));
}

SendResult wait_core_ready(int fd) {
  for (;;) {
    auto frame = read_frame(fd);
    // A frame that cannot be decoded is no ready signal, and the stream is still in step.
    if (!frame && frame.error().kind() == SdkError::Kind::CborDecode) continue;
    // Any other read error ends the wait. The descriptor is left open here; app_connect closes it.
    if (!frame) return fail(std::move(frame).error());
    if (is_ready_signal(*frame)) {
      CborMap ready;
      ready.push_back({CborItem::text("ready"), CborItem::boolean(true)});
      return write_frame_raw(fd, CborItem::map(std::move(ready)));
    }
  }
}

Result<int, SdkError> connect_unix_socket(const std::string &path) {
  sockaddr_un addr{};
  // A path as long as sun_path is refused too, because the last byte must stay zero as the
  // terminator: on Linux, with 108 bytes, the longest accepted path has 107. A zero byte inside
  // the path would cut it short and name a different socket.
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return fail(SdkError::io("invalid socket path: " + path));
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(SdkError::io_errno(errno));
  int rc;
  // A signal can interrupt connect before it finishes; that is no failure, so the call is
  // repeated.
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close may overwrite errno, so the cause is saved first.
    int err = errno;
    close(fd);
    return fail(SdkError::io_errno(err));
  }
  return fd;
}

Result<AppConnection, SdkError> app_from_fd(int fd, const std::string &name, const LoginOptions &options) {
  // Passing -1 breaks the precondition and aborts the process instead of returning an error.
  if (fd == -1) fatal("fd != -1");
  int own = dup_descriptor(fd);
  if (own < 0) return fail(SdkError::io_errno(errno));
  // app_connect owns the duplicate from here and closes it on failure, so there is nothing to
  // clean up in this function.
  return app_connect(own, name, options, std::nullopt);
}

Result<AppConnection, SdkError> app_connect(int fd, const std::string &name, const LoginOptions &options,
                                            std::optional<ReconnectInfo> reconnect) {
  // r carries the outcome of both steps: the wait runs only if the login was written, and a
  // failure of either reaches the single close below.
  SendResult r = write_app_login(fd, name, options);
  if (r) r = wait_core_ready(fd);
  if (!r) {
    close(fd);
    return fail(std::move(r).error());
  }
  // Ownership of fd passes on here, so a failure in spawn_reader_thread must not be followed by
  // another close.
  return spawn_reader_thread(fd, std::move(reconnect));
}

// The connection uses three descriptors for one socket: fd for the writer, read_fd for the reader
// thread and slot_fd for the slot through which close() shuts the socket down.
Result<AppConnection, SdkError> spawn_reader_thread(int fd, std::optional<ReconnectInfo> reconnect) {
  // Frames of up to 4 MiB come and go on every connection.
  keep_freed_memory_for_reuse();
  int read_fd = dup_descriptor(fd);
  // The second duplicate is not attempted after the first fails, so errno below still belongs to
  // the call that failed.
  int slot_fd = read_fd < 0 ? -1 : dup_descriptor(fd);
  if (read_fd < 0 || slot_fd < 0) {
    int err = errno;
    if (read_fd >= 0) close(read_fd);
    close(fd);
    return fail(SdkError::io_errno(err));
  }

  auto writer = std::make_shared<SocketWriter>(fd);
  // The lambda holds its own reference to the writer, so the writer lives as long as the client's
  // send function does.
  auto client = rpc_client_new([writer](const CborItem &m) { return write_frame(*writer, m); });
  client->socket_writer = writer;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<SocketSlot>(slot_fd);
  auto events = std::make_shared<EventQueue>();

  // The client, slot, stop flag and events are copied as shared pointers because the AppConnection
  // returned below keeps the same objects. Only the reconnect details are handed over entirely to
  // the reader.
  ReaderState state{read_fd, client, std::move(reconnect), slot, stop, events};
  std::thread reader;
  try {
    reader = std::thread(reader_thread, std::move(state));
  } catch (const std::system_error &) {
    fatal("failed to spawn thread");
  }
  return AppConnection(std::move(events), std::move(client), std::move(slot), std::move(stop), std::move(reader));
}

AppConnection::AppConnection(std::shared_ptr<EventQueue> events, std::shared_ptr<RpcClient> client,
                             std::shared_ptr<SocketSlot> slot, std::shared_ptr<std::atomic<bool>> stop,
                             std::thread reader)
    : events_(std::move(events)),
      client_(std::move(client)),
      slot_(std::move(slot)),
      stop_(std::move(stop)),
      reader_(std::move(reader)) {}

std::optional<PeerEvent> AppConnection::try_next_event() {
  if (!events_) return std::nullopt;  // moved from
  // The earliest possible time point is a deadline already past, so the pop does not wait.
  return events_->pop(std::chrono::steady_clock::time_point::min());
}

// A moved-from connection counts as ended, so a loop that polls until then still stops.
bool AppConnection::events_ended() { return !events_ || events_->drained(); }

void AppConnection::set_event_notice(std::function<void()> notice) {
  if (events_) events_->set_notice(std::move(notice));
}

std::optional<PeerEvent> AppConnection::next_event(std::chrono::milliseconds timeout) {
  if (!events_) return std::nullopt;
  return events_->pop(std::chrono::steady_clock::now() + timeout);
}

// The old connection is closed first: assigning to a std::thread that is still joinable would
// terminate the program. Moving the pointers leaves o.stop_ null, which turns the later close() of
// o into a no-op.
AppConnection &AppConnection::operator=(AppConnection &&o) noexcept {
  if (this != &o) {
    close();
    events_ = std::move(o.events_);
    client_ = std::move(o.client_);
    slot_ = std::move(o.slot_);
    stop_ = std::move(o.stop_);
    reader_ = std::move(o.reader_);
  }
  return *this;
}

// The order matters: the flag is already true when the shutdown ends the reader's read, pending
// calls are failed before the join so that their callers need not wait for it, and the shared
// objects are let go only after the thread has ended. It must not run on the reader thread, for
// instance from the event notice, since a thread cannot join itself. A second call finds stop_
// null and returns.
void AppConnection::close() {
  if (!stop_) return;  // moved from
  stop_->store(true);
  {
    // The reader thread shares this slot, so the descriptor is checked and shut down under one
    // hold of its mutex.
    std::lock_guard lock(slot_->mu);
    // The reader's pending read ends with the shutdown, on every duplicate of the socket.
    if (slot_->fd >= 0) shutdown(slot_->fd, SHUT_RDWR);
  }
  fail_all_pending(*client_);
  if (reader_.joinable()) reader_.join();
  stop_.reset();
  slot_.reset();
  client_.reset();
  events_.reset();
}

Result<void, SdkError> rpc_peer_send(AppConnection &connection, const Peer &peer, const Bytes &data) {
  return peer_send_retrying(peer, data,
                            [&](CborItem &args) { return rpc_call_lending(connection.client(), "peer.send", args); });
}

CborItem peer_send_args(const Peer &peer, const Bytes &data) {
  CborMap target;
  target.reserve(5);
  target.push_back({CborItem::text("luid"), CborItem::bytes(peer.luid)});
  target.push_back({CborItem::text("ruid"), CborItem::bytes(peer.ruid)});
  target.push_back({CborItem::text("rhid"), CborItem::bytes(peer.rhid)});
  target.push_back({CborItem::text("rsid"), CborItem::bytes(peer.rsid)});
  target.push_back({CborItem::text("protocol"), CborItem::text(peer.protocol)});
  CborArray args;
  args.reserve(2);
  args.push_back(CborItem::map(std::move(target)));
  args.push_back(CborItem::bytes(data));
  return CborItem::array(std::move(args));
}

// The error has the same kind and code as the core's own answer, so a caller testing for 507 sees
// a full buffer either way.
SdkError peer_send_gave_up() {
  return SdkError::remote(507,
                          "peer.send: buffer full for " + std::to_string(PEER_SEND_PATIENCE.count()) + "s, giving up");
}

Result<void, SdkError> peer_send_retrying(const Peer &peer, const Bytes &data, const PeerSendAttempt &attempt) {
  const auto start = std::chrono::steady_clock::now();
  // Built once, outside the loop, so that a long wait does not assemble the payload again every 30
  // ms.
  CborItem request = peer_send_args(peer, data);
  for (;;) {
    auto r = attempt(request);
    if (r) return {};
    const SdkError &e = r.error();
    // Both the kind and the code must match; anything else is returned after this one attempt.
    if (e.kind() != SdkError::Kind::Remote || e.code() != 507) return fail(std::move(r).error());
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // The cast drops fractions of a second. With a patience of 15 s, 14.9 s counts as 14 and is
    // retried, while 15.0 s exceeds 14 and gives up. The test follows the attempt, so at least one
    // is made, and time spent inside attempts counts too.
    if (waited > PEER_SEND_PATIENCE - std::chrono::seconds{1}) return fail(peer_send_gave_up());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

}  // namespace vorn
