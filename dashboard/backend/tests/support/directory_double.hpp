// The directory double for the directory client's tests: the Python RFC 6455 server beside this
// file, run as a child on loopback, its reports read as JSON events.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "document-store/model/cbor_item.hpp"

namespace vorn::test {

struct DoubleEvent {
  nlohmann::json body;  // as the double wrote it, "t" its time
};

class DirectoryDouble {
 public:
  // mode: how handshakes are answered until handshake_mode() says otherwise.
  explicit DirectoryDouble(std::string mode = "ok");
  ~DirectoryDouble();  // kills and reaps the child; it never outlives the test
  DirectoryDouble(const DirectoryDouble &) = delete;
  DirectoryDouble &operator=(const DirectoryDouble &) = delete;

  int port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  // The next event of that kind ("" for any), skipping others; nothing after the timeout.
  std::optional<DoubleEvent> wait_for(const std::string &ev, std::chrono::milliseconds timeout);
  // The next binary frame, skipping control frames; nothing after the timeout.
  std::optional<DoubleEvent> next_binary(std::chrono::milliseconds timeout);
  // The next binary frame's request, decoded by our reader; nothing after the timeout.
  std::optional<CborItem> next_request(std::chrono::milliseconds timeout);
  // A frame event's payload as our reader sees it.
  static std::optional<CborItem> decoded(const DoubleEvent &frame);

  void send_frame(int opcode, const Bytes &payload);
  void reply(const CborItem &message);  // one binary frame
  void answer(const CborItem &request, CborItem data);  // {"ack": id, "data": data}
  void close_connection();
  void handshake_mode(const std::string &mode);  // "ok", "400", "silent"
  void listen(bool on);

 private:
  void command(const nlohmann::json &cmd);
  void read_loop();

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DoubleEvent> events_;
  bool ended_ = false;
};

}  // namespace vorn::test
