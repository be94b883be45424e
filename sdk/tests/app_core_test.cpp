// The app connection against a real vorn-core process on a Unix socket in a temporary
// directory: login, calls and their errors, and the outgoing size limit the core enforces.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "document-store/model/cbor.hpp"
#include "core/tests/support/core_process.h"
#include "sdk/app.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn {
namespace app_core_test {

namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

using coretest::free_tcp_port;

// vorn-core without discovery, on free ports, working in its own temporary directory; its
// output goes to core.log there. Killed and removed at the end.
struct CoreProcess {
  std::string dir;
  std::string sock;
  pid_t pid = -1;

  CoreProcess() {
    char tmpl[] = "/tmp/vorn-sdk-core-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    sock = dir + "/core.sock";
    int out = open((dir + "/core.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid = coretest::spawn_core(dir, {"-b", "-l", "-p", std::to_string(free_tcp_port()), "-t", "unix:" + sock},
                               {-1, out, out});
    if (out >= 0) close(out);
  }
  ~CoreProcess() {
    coretest::kill_and_reap(pid);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  std::string log() const {
    std::ifstream f(dir + "/core.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // Connects and logs in, retrying while the core is still starting.
  Result<AppConnection, SdkError> connect(const std::string &name) {
    auto end = Clock::now() + std::chrono::milliseconds(coretest::kWaitMs);
    for (;;) {
      auto fd = connect_unix_socket(sock);
      if (fd) {
        LoginOptions options{{"test"}, false};
        return app_connect(*fd, name, options, ReconnectInfo{sock, name, options.protocols, options.admin, {}});
      }
      if (Clock::now() > end) return fail(std::move(fd).error());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

// {"op": "version", "args": [bytes], "id": id} padded to exactly `size` encoded bytes.
CborItem version_args_for(uint64_t id, size_t size) {
  auto request = [&](size_t n) {
    return M({{T("op"), T("version")}, {T("args"), A({CborItem::bytes(Bytes(n, 0x33))})}, {T("id"), I(id)}});
  };
  size_t n = size - 64;
  while (encode_cbor(request(n)).size() != size) n += size - encode_cbor(request(n)).size();
  return A({CborItem::bytes(Bytes(n, 0x33))});
}

TEST(AgainstCore, LoginCallsAndTheCoresErrorReply) {
  CoreProcess core;
  auto conn = core.connect("sdk-core-test");
  ASSERT_TRUE(conn) << conn.error().display() << "\n" << core.log();
  EXPECT_EQ(outcome(rpc_call(conn->client(), "version", A({}))), "ok \"332c\"");
  EXPECT_EQ(outcome(rpc_call(conn->client(), "no.such.op", A({}))),
            "err rpc error 8: Command not found or permission denied.");
  // The error left nothing open that could catch the next reply.
  EXPECT_EQ(outcome(rpc_call(conn->client(), "version", A({}))), "ok \"332c\"");
}

// The core closes a connection that sends a frame over 4 MiB; the client refuses such a
// payload itself, writes nothing, and the connection keeps serving.
TEST(AgainstCore, OversizedPayloadIsRefusedAndTheConnectionStays) {
  CoreProcess core;
  auto conn = core.connect("sdk-oversize");
  ASSERT_TRUE(conn) << conn.error().display() << "\n" << core.log();
  RpcClient &client = conn->client();

  auto over = rpc_call(client, "version", version_args_for(client.next_id.load(), MAX_FRAME_PAYLOAD + 1));
  EXPECT_EQ(outcome(over), "err frame too large (4194305 bytes)");
  EXPECT_EQ(outcome(rpc_call(client, "version", A({}))), "ok \"332c\"");

  auto largest = rpc_call(client, "version", version_args_for(client.next_id.load(), MAX_FRAME_PAYLOAD));
  EXPECT_EQ(outcome(largest), "ok \"332c\"") << core.log();
  EXPECT_EQ(outcome(rpc_call(client, "version", A({}))), "ok \"332c\"");
}

TEST(AgainstCore, SocketPathsThatCannotBeConnected) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"", "io: invalid socket path: "},
      {"/tmp/" + std::string(103, 'x'), "io: invalid socket path: /tmp/" + std::string(103, 'x')},
      {std::string("/tmp/a\0b", 8), std::string("io: invalid socket path: /tmp/a\0b", 33)},
      {"/nonexistent-vorn-dir/core.sock", "io: No such file or directory"},
  };
  for (const Case &c : cases) {
    auto fd = connect_unix_socket(c.path);
    ASSERT_FALSE(fd) << c.path;
    EXPECT_EQ(fd.error().display(), c.want);
  }
  // 107 characters is the longest path that fits.
  auto longest = connect_unix_socket("/tmp/" + std::string(102, 'y'));
  ASSERT_FALSE(longest);
  EXPECT_EQ(longest.error().display(), "io: No such file or directory");
}

}  // namespace
}  // namespace app_core_test
}  // namespace vorn
