// The directory double's process: started with pipes on both standard streams, its event lines
// queued by a reader thread, its commands written as JSON lines.
#include "dashboard/backend/tests/support/directory_double.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "document-store/model/cbor.hpp"

// Runs the test server as a child process and turns its output into events a test can wait for.
// The constructor wires two pipes to the child and starts a reader thread, which splits the output
// into lines, parses them and queues them under mu_. The waiting methods build on each other:
// next_request() uses next_binary(), which uses wait_for(), and each takes events off the queue
// for good. In the other direction every sender ends in command(), which writes one JSON line to
// the child.
extern char **environ;

namespace vorn::test {

DirectoryDouble::DirectoryDouble(std::string mode) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 leaves close-on-exec off on its target, so the child keeps these two ends as its stdin
  // and stdout.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string script = VORN_SOURCE_DIR "/dashboard/backend/tests/support/directory_double.py";
  // Without -u Python would hold its event lines in a buffer, as stdout is a pipe here.
  std::vector<char *> argv = {const_cast<char *>("/usr/bin/python3"), const_cast<char *>("-u"), script.data(), mode.data(), nullptr};
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // While the parent held this write end, the reader would never see end of file. After a failed
  // spawn it is also what ends the wait for "port" early.
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  reader_ = std::thread([this] { read_loop(); });
  if (auto first = wait_for("port", std::chrono::seconds(10))) port_ = first->body.value("port", 0);
}

DirectoryDouble::~DirectoryDouble() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (to_child_ >= 0) close(to_child_);
  // The child's death closes its end of the pipe, which ends the reader's blocking read.
  // from_child_ is closed only after the join, since the reader uses it until then.
  if (reader_.joinable()) reader_.join();
  if (from_child_ >= 0) close(from_child_);
}

void DirectoryDouble::read_loop() {
  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t n = read(from_child_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A read can stop mid-line, so line outlives each pass: {"ev":"po and then rt"} with its
    // newline make one event.
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] != '\n') {
        line += buf[i];
        continue;
      }
      auto body = nlohmann::json::parse(line, nullptr, false);
      line.clear();
      std::lock_guard lock(mu_);
      events_.push_back({std::move(body)});
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::optional<DoubleEvent> DirectoryDouble::wait_for(const std::string &ev, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    // Events of other kinds are dropped, so waiting for a later kind first loses the earlier ones.
    while (!events_.empty()) {
      DoubleEvent e = std::move(events_.front());
      events_.pop_front();
      if (ev.empty() || e.body.value("ev", "") == ev) return e;
    }
    if (ended_ || cv_.wait_until(lock, end) == std::cv_status::timeout) {
      // The wait gives up the lock, so events may have arrived by the deadline; they are looked
      // through before giving up.
      if (events_.empty()) return std::nullopt;
    }
  }
}

std::optional<DoubleEvent> DirectoryDouble::next_binary(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers all skipped frames. The cast rounds down, so 0.4 ms left counts as none.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto e = wait_for("frame", left);
    if (!e || e->body.value("opcode", 0) == 2) return e;
  }
}

std::optional<CborItem> DirectoryDouble::next_request(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto e = next_binary(left);
    if (!e) return std::nullopt;
    if (auto item = decoded(*e)) return item;
  }
}

std::optional<CborItem> DirectoryDouble::decoded(const DoubleEvent &frame) {
  std::string hex = frame.body.value("hex", "");
  Bytes bytes;
  // Two digits make a byte, so "a163" gives 0xa1, 0x63; a lone last digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  auto item = decode_cbor(ByteView(bytes));
  if (!item) return std::nullopt;
  return std::move(*item);
}

void DirectoryDouble::command(const nlohmann::json &cmd) {
  std::string line = cmd.dump() + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(to_child_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A pipe may take only part of a line, so the next write resumes after the bytes already
    // taken.
    done += static_cast<size_t>(n);
  }
}

void DirectoryDouble::send_frame(int opcode, const Bytes &payload) {
  command({{"cmd", "send"}, {"opcode", opcode}, {"hex", to_hex(ByteView(payload))}});
}

void DirectoryDouble::reply(const CborItem &message) { send_frame(2, encode_cbor(message)); }

void DirectoryDouble::answer(const CborItem &request, CborItem data) {
  CborMap m;
  const CborItem *id = request.get("id");
  // A request without an id is answered with a null "ack".
  m.push_back({CborItem::text("ack"), id != nullptr ? *id : CborItem::null()});
  m.push_back({CborItem::text("data"), std::move(data)});
  reply(CborItem::map(std::move(m)));
}

void DirectoryDouble::close_connection() { command({{"cmd", "close"}}); }
void DirectoryDouble::handshake_mode(const std::string &mode) { command({{"cmd", "handshake"}, {"mode", mode}}); }
void DirectoryDouble::listen(bool on) { command({{"cmd", "listen"}, {"on", on}}); }

}  // namespace vorn::test
