// The app connection against a scripted core on a socket pair: the login bytes, frames before
// the ready signal, how each failure of the handshake or of a call is reported, and which
// descriptors a connection closes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "document-store/model/cbor.hpp"
#include "sdk/app.hpp"
#include "sdk/tests/support/fake_core.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn {
namespace app_connection_test {

namespace {

using namespace test;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The count includes ".", ".." and the descriptor opendir itself holds, the same surplus on each
// call, so a single result means little and callers compare two of them.
int open_descriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

// Empties the socket without blocking and counts what was there. The loop ends both on an empty
// socket, where recv returns -1, and on a closed peer, where it returns 0. The bytes are consumed,
// so a second call would not see them again.
size_t unread_bytes(int fd) {
  size_t n = 0;
  uint8_t buf[256];
  ssize_t got;
  while ((got = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) n += static_cast<size_t>(got);
  return n;
}

const LoginOptions kOptions{{"test"}, false};

// The vsid is the name fitted to 32 bytes: shorter names are filled up with zeros and longer ones
// cut. The name field itself travels whole, so the 40-character row expects a vsid of its first 32
// characters beside all 40 in "name".
TEST(AppLogin, HelloLoginAndReadyOnTheWire) {
  struct Case {
    std::string name;
    Bytes vsid;
    LoginOptions options;
  };
  auto padded = [](std::string s) {
    Bytes b(s.begin(), s.end());
    b.resize(32, 0);
    return b;
  };
  const std::string n32 = "abcdefghijklmnopqrstuvwxyz012345";
  const std::string n40 = n32 + "-forty!!";
  const Case cases[] = {
      {"dashboard", padded("dashboard"), {{"sync", "chat"}, true}},
      {n32, padded(n32), {{}, false}},
      {n40, padded(n32), {{"a"}, false}},
      {"", Bytes(32, 0), {{"test"}, true}},
  };
  for (const Case &c : cases) {
    FakeCore core;
    core.run([](FakeCore &f) { f.accept_login(); });
    auto conn = app_from_fd(core.app_fd(), c.name, c.options);
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().display();
    // The script runs on its own thread, so it has to be finished before the messages it recorded
    // are read.
    core.join();
    CborArray protocols;
    for (const auto &p : c.options.protocols) protocols.push_back(T(p));
    CborItem want = M({{T("vsid"), CborItem::bytes(c.vsid)},
                       {T("name"), T(c.name)},
                       {T("protocols"), CborItem::array(protocols)},
                       {T("permissions"), M({{T("admin"), CborItem::boolean(c.options.admin)}})}});
    EXPECT_EQ(encode_cbor(core.login), encode_cbor(want)) << c.name;
    // The expected bytes are a map of one pair (0xa1), the five-letter text "ready" (0x65) and
    // true (0xf5).
    EXPECT_EQ(core.ready_payload, (Bytes{0xa1, 0x65, 'r', 'e', 'a', 'd', 'y', 0xf5})) << c.name;
  }
}

// The frames sent ahead of the real signal each miss it in one way: another signal name, no name,
// a type that is not text, an array or an empty map in place of the pairs, bytes that do not
// decode. Accepting one of them would end the handshake early, and failing on one would refuse a
// usable connection.
TEST(AppLogin, EverythingBeforeTheReadySignalIsDiscarded) {
  FakeCore core;
  core.run([](FakeCore &f) {
    if (!f.read_bytes(3) || !f.read_message()) return;
    f.send(M({{T("type"), T("signal")}, {T("signal"), T("app")}}));
    f.send(M({{T("type"), T("signal")}}));
    // This ack carries id 1, the id of the client's first call. If it were kept instead of
    // dropped, that call would return "too early" rather than "served".
    f.send(M({{T("ack"), I(1)}, {T("data"), T("too early")}}));
    f.send(M({{T("type"), I(1)}, {T("signal"), T("ready")}}));
    f.send(A({T("signal"), T("ready")}));
    f.send(M({}));
    f.send_raw(FakeCore::frame(Bytes{0x63, 'b', 0xff, 0xfe}));  // a text no reader takes
    // The keys come in the opposite order to the frames above, so the signal has to be recognised
    // by its keys and not by their position.
    f.send(M({{T("signal"), T("ready")}, {T("type"), T("signal")}}));
    // The client answers the signal with its own ready message, which must come before the first
    // request. The script serves the call only after seeing exactly that message.
    auto ready = f.read_message();
    if (!ready || !(*ready == M({{T("ready"), CborItem::boolean(true)}}))) return;
    auto req = f.read_message();
    if (req) f.send(ack(static_cast<uint64_t>(request_id(*req)), T("served")));
  });
  auto conn = app_from_fd(core.app_fd(), "early", kOptions);
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(outcome(rpc_call(conn->client(), "version", A({}))), "ok \"served\"");
}

// Each row scripts the core; a handshake row fails the connect, a call row answers one call.
TEST(AppErrors, EachFailureOfTheHandshakeOrOfACall) {
  enum class Phase { Handshake, Call };
  // A row passes when the outcome text, the time taken and the number of bytes left in the socket
  // all match. The defaults mean no lower time limit, at most five seconds and nothing left
  // unread.
  struct Case {
    const char *name;
    Phase phase;
    std::function<void(FakeCore &, uint64_t id)> script;  // a call row: after login and the request
    std::string want;
    milliseconds at_least{0};
    milliseconds at_most{5000};
    size_t unread = 0;  // bytes the client must have left in the socket
  };
  // A frame header is one version byte and the payload length in four bytes, highest first. For
  // 4194305 (0x00400001), one more than 4 MiB, the length bytes are 00 40 00 01.
  auto header = [](uint8_t byte, uint32_t len) {
    return Bytes{byte, static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                 static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  };
  // The reply behind a bad frame byte is never read (each connection's first call has id 1).
  const size_t after_bad_byte = FakeCore::frame(encode_cbor(ack(1, I(1)))).size();
  // Consumes the three opening bytes and the login message, leaving the client waiting for the
  // ready signal. It returns false if either read fails, and the row then sends no bad frame.
  auto before_ready = [](FakeCore &f) { return f.read_bytes(3) && f.read_message(); };
  // In the "no answer" row the script sits in a read that outlasts the client's 15 seconds. The
  // socket therefore stays open and the call has to end through its own timeout, not through a
  // disconnect.
  const Case cases[] = {
      {"ack without data", Phase::Call, [](FakeCore &f, uint64_t id) { f.send(M({{T("ack"), I(id)}})); },
       "ok null"},
      {"err with text data", Phase::Call,
       [](FakeCore &f, uint64_t id) { f.send(M({{T("err"), I(id)}, {T("data"), T("nope")}})); },
       "err rpc error 0: (no message)"},
      {"err with code and msg", Phase::Call, [](FakeCore &f, uint64_t id) { f.send(err(id, 8, "denied")); },
       "err rpc error 8: denied"},
      {"sig on a one-shot call", Phase::Call, [](FakeCore &f, uint64_t id) { f.send(sig(id, A({T("ok")}))); },
       "err decode: unexpected sig frame on one-shot request"},
      {"fin", Phase::Call, [](FakeCore &f, uint64_t id) { f.send(fin(id)); }, "err disconnected from vorn-core"},
      {"no answer", Phase::Call, [](FakeCore &f, uint64_t) { f.read_message(30000); },
       "err request timed out after 15s", seconds(15), milliseconds(17000)},
      {"frame byte 0x21 during a call", Phase::Call,
       [&](FakeCore &f, uint64_t id) {
         // The bad header declares no payload, and a valid ack for this very call follows it. A
         // client that merely skipped the frame would return 1, so the row expects a disconnect
         // and the whole ack still in the socket.
         Bytes b = header(0x21, 0);
         Bytes rest = FakeCore::frame(encode_cbor(ack(id, I(1))));
         b.insert(b.end(), rest.begin(), rest.end());
         f.send_raw(b);
       },
       "err disconnected from vorn-core", milliseconds(0), milliseconds(5000), after_bad_byte},
      {"length 4194305 during a call", Phase::Call,
       [&](FakeCore &f, uint64_t) { f.send_raw(header(0x20, 4194305)); }, "err disconnected from vorn-core"},
      {"drop during a call", Phase::Call, [](FakeCore &f, uint64_t) { f.hang_up(); },
       "err disconnected from vorn-core"},
      {"frame byte 0x21 before ready", Phase::Handshake,
       [&](FakeCore &f, uint64_t) {
         // The header promises one byte that is never sent, so the refusal must come from the
         // version byte alone, without waiting for the payload.
         if (before_ready(f)) f.send_raw(header(0x21, 1));
       },
       "err unexpected frame version 0x21"},
      {"length 4194305 before ready, refused before its payload", Phase::Handshake,
       [&](FakeCore &f, uint64_t) {
         // Three bytes of the announced payload do arrive. Finding exactly those three afterwards
         // shows that the client read the five header bytes and stopped there.
         Bytes b = header(0x20, 4194305);
         b.insert(b.end(), {1, 2, 3});
         if (before_ready(f)) f.send_raw(b);
       },
       "err frame too large (4194305 bytes)", milliseconds(0), milliseconds(5000), 3},
      {"close during the handshake", Phase::Handshake,
       [&](FakeCore &f, uint64_t) {
         if (before_ready(f)) f.hang_up();
       },
       "err io: failed to fill whole buffer"},
      {"close in the middle of the ready frame", Phase::Handshake,
       [&](FakeCore &f, uint64_t) {
         // The header announces 40 bytes and none follow. The end of the stream inside a frame
         // gives the same error as an end before a frame.
         if (before_ready(f)) f.send_raw(header(0x20, 40));
         f.hang_up();
       },
       "err io: failed to fill whole buffer"},
  };
  for (const Case &c : cases) {
    // Taken before the fake core exists, so the comparison after the block covers the core's
    // sockets as well as the connection's.
    const int fds_before = open_descriptors();
    {
      // The core is declared outside the branches and conn inside them. The connection is
      // therefore gone by the time unread_bytes looks at the socket, and nothing else is reading
      // from it, while the core still holds the descriptor.
      FakeCore core;
      std::string got;
      Clock::duration took{};
      if (c.phase == Phase::Handshake) {
        // There is no request yet in this phase, so the id is a filler that the handshake scripts
        // ignore.
        core.run([&](FakeCore &f) { c.script(f, 0); });
        auto start = Clock::now();
        auto conn = app_from_fd(core.app_fd(), "errors", kOptions);
        took = Clock::now() - start;
        got = outcome(conn);
        core.join();
      } else {
        core.run([&](FakeCore &f) {
          if (!f.accept_login()) return;
          auto req = f.read_message();
          if (req) c.script(f, static_cast<uint64_t>(request_id(*req)));
        });
        auto conn = app_from_fd(core.app_fd(), "errors", kOptions);
        ASSERT_TRUE(conn) << c.name;
        // The clock starts after the login, so the limits apply to the call alone.
        auto start = Clock::now();
        got = outcome(rpc_call(conn->client(), "some.op", A({})));
        took = Clock::now() - start;
      }
      EXPECT_EQ(got, c.want) << c.name;
      EXPECT_GE(took, c.at_least) << c.name;
      EXPECT_LE(took, c.at_most) << c.name;
      EXPECT_EQ(unread_bytes(core.app_fd()), c.unread) << c.name;
    }
    // Whatever the outcome, the connection's own descriptors are gone with it.
    EXPECT_EQ(open_descriptors(), fds_before) << c.name;
  }
}

// A frame the client cannot decode (a text that is not UTF-8, nesting past its bound) costs the
// request it answers, when its id can be read, and nothing else: the next call is answered on the
// same connection.
TEST(AppErrors, AFrameThatCannotBeDecodedCostsOnlyItsOwnRequest) {
  // Maps as the core writes them: indefinite, the data before the id.
  auto reply = [](const char *key, const Bytes &data, uint64_t id) {
    // 0xbf opens a map of unstated length and the final 0xff closes it. The id is written as a
    // single byte, which is a valid CBOR integer only up to 23. The ids here stay small: the first
    // call has id 1, and the row for another id uses 8.
    Bytes b{0xbf, 0x64, 'd', 'a', 't', 'a'};
    b.insert(b.end(), data.begin(), data.end());
    b.insert(b.end(), {0x63, static_cast<uint8_t>(key[0]), static_cast<uint8_t>(key[1]),
                       static_cast<uint8_t>(key[2]), static_cast<uint8_t>(id), 0xff});
    return b;
  };
  // The head 0x63 announces three bytes, and all three are present. The frame is well formed in
  // its lengths and fails only as UTF-8, so a reader can still step over the text to what follows.
  const Bytes bad_text{0x63, 'b', 0xff, 0xfe};
  // 0x81 is an array of one element, so this is 511 arrays inside each other around a zero. The
  // map that reply() puts around them adds one more level.
  Bytes deep(511, 0x81);
  deep.push_back(0x00);
  // A map of "type" and "peer" whose inner "protocol" text is invalid. It holds no request id, so
  // there is no call to charge it to and the waiting one must go on.
  const Bytes bad_peer{0xa2, 0x64, 't', 'y', 'p', 'e', 0x64, 'p', 'e', 'e', 'r', 0x64, 'p', 'e', 'e', 'r',
                       0xa1, 0x68, 'p', 'r', 'o', 't', 'o', 'c', 'o', 'l', 0x63, 'c', 0xff, 0xfe};
  struct Case {
    const char *name;
    std::function<Bytes(uint64_t id)> frame;
    // When this is false the core sends nothing more for the call, so the bad frame itself has to
    // end it. A client that ignored the frame would run into the timeout and fail the comparison.
    bool answered_after;  // the core answers the call after the bad frame
    std::string want;     // the call's outcome, or its beginning
  };
  const Case cases[] = {
      {"an ack whose data is not UTF-8", [&](uint64_t id) { return reply("ack", bad_text, id); }, false,
       "err cbor decode: invalid UTF-8 in text"},
      {"an ack whose data nests 511 levels", [&](uint64_t id) { return reply("ack", deep, id); }, false,
       "err cbor decode: nesting too deep"},
      {"an err whose message is not UTF-8",
       [&](uint64_t id) {
         // The data is a map with code 8 and an invalid "msg". The readable code is not enough:
         // the call reports the decoding failure and not rpc error 8.
         Bytes data{0xa2, 0x64, 'c', 'o', 'd', 'e', 0x08, 0x63, 'm', 's', 'g'};
         data.insert(data.end(), bad_text.begin(), bad_text.end());
         return reply("err", data, id);
       },
       false, "err cbor decode: invalid UTF-8 in text"},
      {"an id after a key that is not UTF-8",
       [&](uint64_t id) {
         // The first key is itself invalid text, and its value is an array of unstated length
         // holding [[]]. Both must be stepped over to reach "ack" and the id, otherwise the
         // failure could not be matched to its call.
         return Bytes{0xa2, 0x62, 0xff, 0xfe, 0x9f, 0x81, 0x80, 0xff, 0x63, 'a', 'c', 'k', static_cast<uint8_t>(id)};
       },
       false, "err cbor decode: invalid UTF-8 in text"},
      {"a fin beside a text that is not UTF-8",
       [&](uint64_t id) {
         // The id is read from "fin" before the invalid text under "x". The call ends as it does
         // for an intact fin, with a disconnect instead of a decoding error.
         return Bytes{0xa2, 0x63, 'f', 'i', 'n', static_cast<uint8_t>(id), 0x61, 'x', 0x63, 'b', 0xff, 0xfe};
       },
       false, "err disconnected from vorn-core"},
      {"a stream item that is not UTF-8", [&](uint64_t id) { return reply("sig", bad_text, id); }, true,
       "ok \"served\""},
      {"a peer report that is not UTF-8", [&](uint64_t) { return bad_peer; }, true, "ok \"served\""},
      {"an ack of another id", [&](uint64_t id) { return reply("ack", bad_text, id + 7); }, true, "ok \"served\""},
      {"a bare text that is not UTF-8", [&](uint64_t) { return bad_text; }, true, "ok \"served\""},
      {"heads that end early", [&](uint64_t) { return Bytes{0xbf, 0x63, 'a', 'c', 'k', 0x9f, 0x9f}; }, true,
       "ok \"served\""},
  };
  for (const Case &c : cases) {
    FakeCore core;
    core.run([&](FakeCore &f) {
      if (!f.accept_login()) return;
      auto first = f.read_message();
      if (!first) return;
      auto id = static_cast<uint64_t>(request_id(*first));
      // The bad frame goes first and the good ack, where the row has one, follows on the same
      // stream. This also checks that the client resumes at the right frame boundary.
      f.send_raw(FakeCore::frame(c.frame(id)));
      if (c.answered_after) f.send(ack(id, T("served")));
      auto next = f.read_message();
      if (next) f.send(ack(static_cast<uint64_t>(request_id(*next)), T("next")));
    });
    auto conn = app_from_fd(core.app_fd(), "undecodable", kOptions);
    ASSERT_TRUE(conn) << c.name;
    std::string got = outcome(rpc_call(conn->client(), "some.op", A({})));
    // Only the beginning is compared, because a decoding error may carry further detail after the
    // expected words.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
    EXPECT_EQ(outcome(rpc_call(conn->client(), "some.op", A({}))), "ok \"next\"") << c.name;
  }
}

TEST(AppClose, DroppingTheConnectionEndsAWaitingCallAndKeepsTheCallersDescriptor) {
  FakeCore core;
  // Set on the script's thread once the request has arrived. The test waits for it so that the
  // connection is dropped while the call is really pending, not before it was sent.
  std::atomic<bool> request_seen{false};
  core.run([&](FakeCore &f) {
    if (!f.accept_login()) return;
    if (f.read_message()) request_seen = true;
    f.read_message(30000);  // until the client hangs up
  });
  // Counted with the fake core already running, so its sockets belong to the baseline and the
  // differences below are the connection's own.
  const int fds_before = open_descriptors();
  // Held in an optional so that reset() can destroy the connection at a chosen moment. The inner
  // block ends the moved-from result before the descriptors are counted.
  std::optional<AppConnection> conn;
  {
    auto c = app_from_fd(core.app_fd(), "closing", kOptions);
    ASSERT_TRUE(c) << c.error().display();
    conn.emplace(std::move(*c));
  }
  EXPECT_EQ(open_descriptors(), fds_before + 3);  // writer, reader, socket slot
  // This second owner keeps the client alive after the connection is gone, both for the thread
  // that is waiting in it and for the later call.
  std::shared_ptr<RpcClient> client = conn->client_handle();
  std::string got;
  std::thread caller([&] { got = outcome(rpc_call(*client, "slow", A({}))); });
  while (!request_seen) std::this_thread::sleep_for(milliseconds(1));
  auto start = Clock::now();
  conn.reset();
  caller.join();
  EXPECT_EQ(got, "err disconnected from vorn-core");
  // Two seconds is far below the 15-second timeout, so the call was ended by the drop and did not
  // simply run out.
  EXPECT_LT(Clock::now() - start, seconds(2));

  // The caller's descriptor is still open; the writer's goes with the last holder of the client.
  EXPECT_NE(fcntl(core.app_fd(), F_GETFD), -1);
  // Of the three descriptors opened by the connection, two are closed and the writer's remains
  // because client still refers to it.
  EXPECT_EQ(open_descriptors(), fds_before + 1);
  // A call made after the drop fails in its write with an io error, unlike the pending call above,
  // which was told of a disconnect.
  EXPECT_EQ(outcome(rpc_call(*client, "after", A({}))), "err io: Broken pipe");
  client.reset();
  EXPECT_EQ(open_descriptors(), fds_before);
}

}  // namespace
}  // namespace app_connection_test
}  // namespace vorn
