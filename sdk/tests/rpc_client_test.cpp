// The request client on its own: routing of every reply form to a one-shot call, the pending
// map after each way out, and app frames read and written on a socket pair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "document-store/model/cbor.hpp"
#include "sdk/rpc.hpp"
#include "sdk/rpc_internal.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn {
namespace rpc_client_test {

namespace {

using namespace test;

// Entries come and go on whichever thread starts, answers or drops a call, so the count is read
// under the map's own mutex. Zero after a call means that its way out also removed its entry.
size_t pending_count(RpcClient &c) {
  std::lock_guard lock(c.pending->mu);
  return c.pending->entries.size();
}

// A sink that answers each request at once with the replies the case builds from its id.
std::shared_ptr<RpcClient> answering_client(std::function<std::vector<CborItem>(int64_t id)> replies) {
  auto client = std::make_shared<RpcClient>();
  // The sink is stored in the client itself, so capturing the shared pointer would make a cycle
  // that never frees the client. The caller's pointer keeps it alive for the length of the call,
  // which is why the lock() result is used unchecked.
  std::weak_ptr<RpcClient> weak = client;
  client->sink = [weak, replies](const CborItem &request) -> SendResult {
    auto c = weak.lock();
    const CborItem *id = request.get("id");
    // Replies are delivered from inside the send, before the sink returns. A call passes only if
    // its entry is in the map before the sink runs and the map's mutex is not held around the
    // sink.
    for (const auto &reply : replies(static_cast<int64_t>(id->as_integer()))) rpc_client_handle_incoming(*c, reply);
    return {};
  };
  return client;
}

TEST(RpcCall, EveryReplyFormEndsTheCallAsItShould) {
  struct Case {
    const char *name;
    std::function<std::vector<CborItem>(int64_t)> replies;
    std::string want;
  };
  // Each case feeds its replies in order to one waiting call. In the sig case the ack that follows
  // must not turn the decode error back into a success.
  const Case cases[] = {
      {"ack without data is Null", [](int64_t id) { return std::vector{M({{T("ack"), I(id)}})}; }, "ok null"},
      {"ack with data", [](int64_t id) { return std::vector{ack(id, A({I(1), T("x")}))}; }, "ok [1, \"x\"]"},
      {"ack also carrying err is an ack",
       [](int64_t id) { return std::vector{M({{T("ack"), I(id)}, {T("err"), I(id)}})}; }, "ok null"},
      {"ack that is text leaves err to decide",
       [](int64_t id) {
         // A text ack names no request, so the message is matched by its err id instead, and code
         // and msg come from data.
         return std::vector{M({{T("ack"), T("one")},
                               {T("err"), I(id)},
                               {T("data"), M({{T("code"), I(404)}, {T("msg"), T("missing")}})}})};
       },
       "err rpc error 404: missing"},
      {"err with text data", [](int64_t id) { return std::vector{M({{T("err"), I(id)}, {T("data"), T("boom")}})}; },
       "err rpc error 0: (no message)"},
      {"err without data", [](int64_t id) { return std::vector{M({{T("err"), I(id)}})}; },
       "err rpc error 0: (no message)"},
      {"err with a negative code and a msg that is not text",
       [](int64_t id) {
         // The negative code is kept as it is, while a msg of the wrong type is treated like a
         // missing one.
         return std::vector{M({{T("err"), I(id)}, {T("data"), M({{T("code"), I(-3)}, {T("msg"), I(5)}})}})};
       },
       "err rpc error -3: (no message)"},
      {"err with a code beyond 64 bits",
       [](int64_t id) {
         // 1 << 64 needs 65 bits, so the code falls back to 0, but the readable msg beside it is
         // still reported.
         return std::vector{
             M({{T("err"), I(id)}, {T("data"), M({{T("code"), I(Int128(1) << 64)}, {T("msg"), T("m")}})}})};
       },
       "err rpc error 0: m"},
      {"sig on a one-shot call", [](int64_t id) { return std::vector{sig(id, I(1)), ack(id, I(2))}; },
       "err decode: unexpected sig frame on one-shot request"},
      {"fin", [](int64_t id) { return std::vector{fin(id)}; }, "err disconnected from vorn-core"},
      {"replies for other ids are dropped",
       [](int64_t id) {
         // For a call with id 1 these carry ids 2, 8, 0 and 3, none of which may end it. Only the
         // last message matches, and its unknown type key does not matter.
         return std::vector{ack(id + 1, I(9)), err(id + 7, 1, "x"), fin(id - 1), sig(id + 2, I(3)),
                            M({{T("type"), T("other")}, {T("ack"), I(id)}, {T("data"), T("mine")}})};
       },
       "ok \"mine\""},
  };
  for (const Case &c : cases) {
    auto client = answering_client(c.replies);
    auto r = rpc_call(*client, "some.op", A({}));
    EXPECT_EQ(outcome(r), c.want) << c.name;
    EXPECT_EQ(pending_count(*client), 0u) << c.name;
  }
}

// A waiter's wake runs outside the client's locks, so it may drop its own call, as a waiter that
// gave up does when a reply comes as it leaves.
TEST(RpcCall, AWakeThatDropsItsCallWaitsOnNoLockOfTheClient) {
  for (const char *reply : {"sig", "ack", "err"}) {
    SCOPED_TRACE(reply);
    auto client = std::make_shared<RpcClient>();
    client->sink = [](const CborItem &) -> SendResult { return {}; };
    // The slot exists before the call starts because the wake refers to it, and it is filled
    // afterwards. The silent sink makes this order work: no reply can run the wake until the
    // message is delivered by hand below.
    std::optional<PendingCall> call;
    CborItem args = CborItem::array();
    auto started = rpc_start_call(*client, "op", args, [&call] { call.reset(); });
    ASSERT_TRUE(started);
    call.emplace(std::move(*started));
    const CborItem message = M({{T(reply), I(static_cast<int64_t>(call->id()))}});
    std::promise<void> handled;
    auto done = handled.get_future();
    // Delivery runs on its own thread so that a deadlock shows up as a timed-out future and not as
    // a hung test.
    std::thread delivering([&client, &message, &handled] {
      rpc_client_handle_incoming(*client, message);
      handled.set_value();
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      delivering.detach();  // it waits for good on the lock it holds
      FAIL() << "the wake waited on the client's own lock";
    }
    // Joining first makes it sound to read the slot, which the wake empties on the other thread.
    // An empty slot shows that the wake ran.
    delivering.join();
    EXPECT_FALSE(call);
    EXPECT_EQ(pending_count(*client), 0u);
  }
}

TEST(RpcCall, RequestShapeIdsAndSinkFailure) {
  Capture capture;
  // This sink records each request and then reports failure. No reply can ever come for such a
  // call, so the failed send has to take its entry out again.
  auto client = rpc_client_new(capture.sink(/*failing=*/true));
  auto r = rpc_call(*client, "peer.list", A({T("a")}));
  EXPECT_EQ(outcome(r), "err io: Broken pipe");
  EXPECT_EQ(pending_count(*client), 0u);
  (void)rpc_call(*client, "x", A({}));
  auto sent = capture.take();
  ASSERT_EQ(sent.size(), 2u);
  // Comparing encodings pins the whole message, so an extra or missing key fails too. The failed
  // call used up id 1, and the next request carries 2.
  EXPECT_EQ(encode_cbor(sent[0]), encode_cbor(M({{T("op"), T("peer.list")}, {T("args"), A({T("a")})}, {T("id"), I(1)}})));
  EXPECT_TRUE(*sent[1].get("id") == I(2));
}

TEST(RpcCall, FailAllPendingEndsAWaitingCall) {
  Capture capture;
  auto client = rpc_client_new(capture.sink());
  // Waiting until the request has been captured makes sure the call is already pending. Failing
  // the calls any earlier would find nothing to end, and the call would then wait with nobody to
  // answer it.
  std::thread t([&] {
    while (capture.take().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fail_all_pending(*client);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(rpc_call(*client, "x", A({}))), "err disconnected from vorn-core");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  t.join();
}

// After fail_all_pending a client goes on (the core connection reconnects); after a close it
// sends nothing more and every call and subscription fails at once.
TEST(RpcCall, AClosedClientSendsNothingMore) {
  Capture capture;
  auto client = rpc_client_new(capture.sink());
  // Nothing is open yet, so this only checks that failing the pending calls leaves the client
  // usable for the next one.
  fail_all_pending(*client);
  std::thread answer([&] {
    std::vector<CborItem> sent;
    while ((sent = capture.take()).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rpc_client_handle_incoming(*client, M({{T("ack"), *sent[0].get("id")}, {T("data"), T("on")}}));
  });
  EXPECT_EQ(outcome(rpc_call(*client, "x", A({}))), "ok \"on\"");
  answer.join();

  rpc_client_close(*client);
  EXPECT_EQ(outcome(rpc_call(*client, "x", A({}))), "err disconnected from vorn-core");
  auto sub = rpc_subscribe(*client, "signals", A({}));
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().kind(), SdkError::Kind::Disconnected);
  // The answering thread already took the first request out of the capture, so anything found here
  // would have been sent after the close.
  EXPECT_TRUE(capture.take().empty());
}

// ---- frames on a socket pair ----

struct Pair {
  // -1 marks an end that is not open, and the destructor skips it. A test that closes an end
  // itself must set it back to -1.
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

// A frame starts with five bytes: the version byte, then the payload length with its highest byte
// first. Length 4194305 is 0x00400001 and goes out as 00 40 00 01.
Bytes header(uint8_t byte, uint32_t len) {
  return {byte, static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
          static_cast<uint8_t>(len)};
}

// 0x81 opens an array of one item and 0x01 is the integer 1, so the result is depth + 1 bytes
// long. That is why 256 levels go with a header length of 257.
Bytes nested_arrays(size_t depth) {
  Bytes b(depth, 0x81);
  b.push_back(0x01);
  return b;
}

TEST(ReadFrame, HeadersPayloadsAndTheirFailures) {
  struct Case {
    const char *name;
    Bytes wire;  // written, then the writing side is shut down
    std::string want;
    // A bad version byte or an excessive length must be refused after the five header bytes, with
    // the payload left in the socket.
    size_t left_unread;  // bytes the reader must not have taken
  };
  auto with = [](Bytes h, const Bytes &payload) {
    h.insert(h.end(), payload.begin(), payload.end());
    return h;
  };
  Bytes item = encode_cbor(M({{T("ack"), I(1)}}));
  const Case cases[] = {
      {"one item", with(header(0x20, static_cast<uint32_t>(item.size())), item), "ok {\"ack\": 1}", 0},
      {"bytes after the item are not examined", with(header(0x20, 3), {0x01, 0x02, 0xff}), "ok 1", 0},
      {"frame byte 0x21", with(header(0x21, 1), {0x01}), "err unexpected frame version 0x21", 1},
      {"frame byte 0x05", header(0x05, 1), "err unexpected frame version 0x05", 0},
      {"frame byte 0xff", header(0xff, 1), "err unexpected frame version 0xff", 0},
      {"length 4194305 refused before its payload", with(header(0x20, 4194305), {1, 2, 3, 4}),
       "err frame too large (4194305 bytes)", 4},
      {"empty payload", header(0x20, 0), "err cbor decode: ", 0},
      {"header cut short", {0x20, 0, 0}, "err io: failed to fill whole buffer", 0},
      {"payload cut short", with(header(0x20, 10), {0x01}), "err io: failed to fill whole buffer", 0},
      {"not well-formed", with(header(0x20, 2), {0x62, 0x61}), "err cbor decode: ", 0},
      {"256 levels deep", with(header(0x20, 257), nested_arrays(256)), "ok [[[", 0},
      {"257 levels deep", with(header(0x20, 258), nested_arrays(257)), "err cbor decode: ", 0},
  };
  for (const Case &c : cases) {
    Pair p;
    // The same thread writes and then reads, which works because every case is at most a few
    // hundred bytes and fits in the socket's buffer.
    ASSERT_EQ(write(p.b, c.wire.data(), c.wire.size()), static_cast<ssize_t>(c.wire.size()));
    // The end of stream makes a frame that is cut short fail, where an open writing side would
    // leave the reader blocked for the rest.
    shutdown(p.b, SHUT_WR);
    std::string got = outcome(read_frame(p.a));
    // Only the start is compared, so a want such as "err cbor decode: " accepts whatever detail
    // the decoder adds.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
    Bytes rest;
    uint8_t buf[64];
    ssize_t n;
    while ((n = recv(p.a, buf, sizeof buf, MSG_DONTWAIT)) > 0) rest.insert(rest.end(), buf, buf + n);
    EXPECT_EQ(rest.size(), c.left_unread) << c.name;
  }
}

// The request {"op": op, "args": [bytes], "id": id} padded to exactly `size` encoded bytes.
CborItem request_of_size(const std::string &op, uint64_t id, size_t size) {
  auto build = [&](size_t n) {
    return M({{T("op"), T(op)}, {T("args"), A({CborItem::bytes(Bytes(n, 0x5a))})}, {T("id"), I(id)}});
  };
  // The first guess is corrected by the measured difference until the size fits. For op "x" and id
  // 1 the overhead is 21 bytes: a size of 4194304 starts at n = 4194240, encodes to 4194261, and
  // adding 43 hits the target. The size must be at least 64, or the unsigned subtraction wraps.
  size_t n = size - 64;
  while (encode_cbor(build(n)).size() != size) n += size - encode_cbor(build(n)).size();
  return build(n);
}

TEST(WriteFrame, LargestPayloadPassesAndOneByteMoreIsRefusedWithoutWriting) {
  for (bool raw : {false, true}) {
    Pair p;
    // The writer gets a duplicate descriptor, so p.a stays available for the raw writes, the
    // shutdown and the close in Pair.
    int writer_fd = fcntl(p.a, F_DUPFD_CLOEXEC, 3);
    SocketWriter writer(writer_fd);
    auto write = [&](const CborItem &m) { return raw ? write_frame_raw(p.a, m) : write_frame(writer, m); };

    CborItem largest = request_of_size("x", 1, MAX_FRAME_PAYLOAD);
    const CborItem small = M({{T("ack"), I(3)}});
    // Everything that arrives, until end of stream or a frame that cannot be read.
    std::vector<std::string> arrived;
    // The largest frame is far bigger than a socket buffer, so without a concurrent reader the
    // write would block forever.
    std::thread drain([&] {
      for (;;) {
        auto f = read_frame(p.b);
        if (!f && f.error().display() == "io: failed to fill whole buffer") return;
        if (!f) {
          arrived.push_back("err " + f.error().display());
          // Keep reading, so that a writer sending a refused frame anyway is not left blocked.
          uint8_t buf[65536];
          while (read(p.b, buf, sizeof buf) > 0) {
          }
          return;
        }
        arrived.push_back(*f == largest ? "largest" : *f == small ? "small" : "other");
      }
    });
    EXPECT_TRUE(write(largest)) << raw;
    auto refused = write(request_of_size("x", 2, MAX_FRAME_PAYLOAD + 1));
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().display(), "frame too large (4194305 bytes)");
    }
    EXPECT_TRUE(write(small));
    // Shutdown acts on the socket and not on one descriptor, so the reader sees the end of stream
    // even while the writer's duplicate is open.
    shutdown(p.a, SHUT_WR);
    drain.join();
    // The list is read only after the join, since the draining thread fills it without a lock. Had
    // the refused frame left even its header on the wire, the small frame would not have been read
    // intact right after the largest.
    EXPECT_EQ(arrived, (std::vector<std::string>{"largest", "small"})) << raw;
  }
}

// Writing to a socket whose peer is gone raises SIGPIPE by default, which would kill the whole
// test process. Reaching the error check at all shows that the signal was held back.
TEST(WriteFrame, ClosedPeerIsAnIoErrorNotASignal) {
  Pair p;
  close(p.b);
  // The end is already closed, and a second close in the destructor could hit an unrelated
  // descriptor that reused the number.
  p.b = -1;
  auto r = write_frame_raw(p.a, M({{T("ack"), I(1)}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io: Broken pipe");
}

}  // namespace
}  // namespace rpc_client_test
}  // namespace vorn
