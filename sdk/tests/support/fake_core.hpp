// A scripted stand-in for the core on one end of a socket pair or on a Unix socket path, for
// the app connection tests: it reads and writes app frames with its own byte handling and runs
// its script on a thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "document-store/model/cbor.hpp"
#include "document-store/model/cbor_item.hpp"

namespace vorn::test {

class FakeCore {
 public:
  FakeCore() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      app_fd_ = fds[0];
      core_fd_ = fds[1];
    }
  }
  // The core's side of a connection accepted on a listening socket; there is no app end.
  explicit FakeCore(int accepted) : core_fd_(accepted) {}
  ~FakeCore() {
    join();
    if (core_fd_ >= 0) close(core_fd_);
    if (app_fd_ >= 0) close(app_fd_);
  }
  FakeCore(const FakeCore &) = delete;
  FakeCore &operator=(const FakeCore &) = delete;

  // The application's end; it stays the test's and is closed by the destructor.
  int app_fd() const { return app_fd_; }
  int core_fd() const { return core_fd_; }

  void run(std::function<void(FakeCore &)> script) {
    thread_ = std::thread([this, script = std::move(script)] { script(*this); });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // ---- used by scripts, on the core's side ----

  // Reads n bytes; nullopt on end of stream or after the timeout.
  std::optional<Bytes> read_bytes(size_t n, int timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (in_.size() < n) {
      if (!fill(end)) return std::nullopt;
    }
    Bytes out(in_.begin(), in_.begin() + static_cast<long>(n));
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(n));
    return out;
  }

  // One frame's payload, checked to carry the frame byte 0x20.
  std::optional<Bytes> read_payload(int timeout_ms = 10000) {
    auto header = read_bytes(5, timeout_ms);
    if (!header || (*header)[0] != 0x20) return std::nullopt;
    size_t len = static_cast<size_t>((*header)[1]) << 24 | static_cast<size_t>((*header)[2]) << 16 |
                 static_cast<size_t>((*header)[3]) << 8 | (*header)[4];
    return read_bytes(len, timeout_ms);
  }

  std::optional<CborItem> read_message(int timeout_ms = 10000) {
    auto payload = read_payload(timeout_ms);
    if (!payload) return std::nullopt;
    auto item = decode_cbor(ByteView(payload->data(), payload->size()));
    if (!item) return std::nullopt;
    return std::move(*item);
  }

  // True when at least one byte is waiting or already buffered.
  bool readable(int timeout_ms) {
    if (!in_.empty()) return true;
    pollfd p{core_fd_, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
  }

  bool send_raw(const Bytes &b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::send(core_fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  static Bytes frame(const Bytes &payload, uint8_t byte = 0x20) {
    auto len = static_cast<uint32_t>(payload.size());
    Bytes f{byte, static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
            static_cast<uint8_t>(len)};
    f.reserve(f.size() + payload.size());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
  }

  bool send(const CborItem &message) { return send_raw(frame(encode_cbor(message))); }

  // The core's half of the handshake: hello, login frame, the ready signal, {"ready": true}.
  // The login map is kept in `login`.
  bool accept_login() {
    auto hello = read_bytes(3);
    if (!hello || *hello != Bytes{'V', '.', 0x2A}) return false;
    auto m = read_message();
    if (!m) return false;
    login = std::move(*m);
    if (!send(cbor_text_map({{"type", CborItem::text("signal")}, {"signal", CborItem::text("ready")}}))) return false;
    auto ready = read_payload();
    ready_payload = ready.value_or(Bytes{});
    return ready.has_value();
  }

  // Ends the core's side of the socket; the application reads end of stream.
  void hang_up() { shutdown(core_fd_, SHUT_RDWR); }

  CborItem login;
  Bytes ready_payload;

 private:
  bool fill(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{core_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    uint8_t buf[65536];
    ssize_t n = recv(core_fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.insert(in_.end(), buf, buf + n);
    return true;
  }

  int app_fd_ = -1;
  int core_fd_ = -1;
  Bytes in_;
  std::thread thread_;
};

// A core's listening Unix socket in a temporary directory of its own; what connects there
// is taken with accept(). The directory goes with it.
class FakeListener {
 public:
  FakeListener() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-fake-core-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    path = dir_ + "/core.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~FakeListener() {
    if (fd_ >= 0) close(fd_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  FakeListener(const FakeListener &) = delete;
  FakeListener &operator=(const FakeListener &) = delete;

  bool ok() const { return fd_ >= 0; }

  // The next connection's core side; nullptr after the timeout.
  std::unique_ptr<FakeCore> accept(int timeout_ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return nullptr;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    return std::make_unique<FakeCore>(c);
  }

  std::string path;

 private:
  std::string dir_;
  int fd_ = -1;
};

// A request map's id, or -1.
inline int64_t request_id(const CborItem &request) {
  const CborItem *id = request.get("id");
  return id != nullptr && id->is_integer() ? static_cast<int64_t>(id->as_integer()) : -1;
}

}  // namespace vorn::test
