/* The receive path of running connections, in-process: large frames sealed by the tests' independent
 * peer arrive in pieces of every size, are decrypted in the input ring as they arrive, cross the ring's
 * end, and are answered; one altered byte anywhere ends the connection without a reply. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/c2c.h"
#include "core/cbor.h"
#include "core/connection.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/rpc.h"
#include "core/tests/identity_helpers.h"
#include "core/tests/peer_wire.h"
#include "core/timers.h"
#include "core/tests/support/pool_core.h"

namespace frame_path_test {

namespace {

using Bytes = std::vector<uint8_t>;

Bytes &sent() {
  static Bytes out;
  return out;
}

long capture(vorn_context *, const uint8_t *data, size_t length) {
  sent().insert(sent().end(), data, data + length);
  return (long)length;
}

/* {"req": {"op": "test.nothing", "args": [h'..' of `size` bytes], "id": id}}: an op the core does not
 * serve, so each request is answered with one short error that names its id. */
Bytes request(size_t size, uint32_t id) {
  peerwire::Cbor req;
  req.map(3).text("op").text("test.nothing").text("args").array(1).bytes(Bytes(size, (uint8_t)id)).text("id").uint(id);
  return peerwire::wrap("req", req.b);
}

class FramePath : public idtest::InProcess {
 protected:
  vorn_context *c = nullptr;
  peerwire::Session peer; /* the other side of c: it seals what c receives */
  uint32_t id = 0;

  void SetUp() override {
    InProcess::SetUp();
    sent().clear();
    memset(core.host_id, 7, sizeof core.host_id);
    context_pool(&core);
    c2c_servers_init(&core);
    uint8_t zero[VORN_ID_LEN] = {0};
    c = connection_alloc(&core, zero, zero);
    ASSERT_NE(c, nullptr);
    id = c->id;
    connection_set_send(&core, c, capture, nullptr);
    peer.send_key = peerwire::random_bytes(16);
    peer.send_iv = peerwire::random_bytes(12);
    peer.recv_key = peerwire::random_bytes(16);
    peer.recv_iv = peerwire::random_bytes(12);
    memcpy(c->receive_key, peer.send_key.data(), 16);
    memcpy(c->receive_iv, peer.send_iv.data(), 12);
    memcpy(c->send_key, peer.recv_key.data(), 16);
    memcpy(c->send_iv, peer.recv_iv.data(), 12);
    c->state = CTX_CONNECTED;
    c->protocol_state = PS_VORN_RUNNING;
    c->transport_state = TS_WAIT_FRAME_LEN;
  }

  void TearDown() override {
    while (core_event_pop()) {
    }
    pool_core_free(&core);
    InProcess::TearDown();
  }

  bool alive() const { return c->state == CTX_CONNECTED && c->id == id; }

  /* Feeds the wire in pieces of at most `piece` bytes (and never more than the ring takes), running
   * the receive machine after each, as the loop does after each read. True when some frame lay across
   * the end of the ring while it arrived. */
  bool feed(const Bytes &wire, size_t piece) {
    bool wrapped = false;
    for (size_t at = 0; at < wire.size() && alive();) {
      size_t n = std::min({piece, wire.size() - at, (size_t)ring_free(&c->ring)});
      if (n == 0) {
        ADD_FAILURE() << "the ring stayed full";
        return wrapped;
      }
      connection_feed_input(&core, c, wire.data() + at, (long)n);
      at += n;
      if (alive()) connection_process_input(&core, c);
      if (alive() && c->transport_state == TS_WAIT_PAYLOAD &&
          (uint64_t)c->ring.read + c->expected_frame_length > c->ring.capacity)
        wrapped = true;
    }
    return wrapped;
  }

  /* The error replies the core sent, opened by the peer: the id each one names, in order. */
  std::vector<int32_t> answered() {
    peerwire::Stream s;
    s.in = sent();
    std::vector<int32_t> ids;
    while (auto frame = s.read_long_frame(0)) {
      auto plain = peer.open(*frame);
      if (!plain) {
        ADD_FAILURE() << "a reply did not open";
        break;
      }
      cbor_reader r;
      cbor_value v;
      size_t n = 0;
      const uint8_t *res = cbor_reader_find(&r, plain->data(), plain->size(), "res", &v) == 0 ? cbor_reader_bytes_ptr(&v, &n)
                                                                                             : nullptr;
      int32_t err = -1, code = -1;
      if (!res || cbor_reader_find(&r, res, n, "err", &v) != 0 || cbor_reader_get_int(&v, &err) != 0 ||
          cbor_reader_find(&r, res, n, "data.code", &v) != 0 || cbor_reader_get_int(&v, &code) != 0 || code != 8)
        ADD_FAILURE() << "a reply that is not the op's refusal";
      ids.push_back(err);
    }
    return ids;
  }
};

/* Frames of 3 MiB and 1.5 MiB after one another: once the first is taken, the next starts 3 MiB into
 * the 4 MiB ring and runs past its end. */
const size_t kSizes[] = {3u << 20, 1536u << 10, 1536u << 10, 3584u << 10, 100, 2u << 20, 1};

TEST_F(FramePath, LargeFramesInPiecesOfAnySizeAcrossTheRingsEndAreAllAnswered) {
  for (size_t piece : {4093u, 65536u, 262147u, 5u << 20}) {
    sent().clear();
    Bytes wire;
    std::vector<int32_t> want;
    for (size_t i = 0; i < sizeof kSizes / sizeof kSizes[0]; i++) {
      int32_t n = (int32_t)(want.size() + 1);
      Bytes f = peerwire::long_frame(peer.seal(request(kSizes[i], (uint32_t)n)));
      wire.insert(wire.end(), f.begin(), f.end());
      want.push_back(n);
    }
    EXPECT_TRUE(feed(wire, piece)) << piece << ": no frame crossed the ring's end";
    ASSERT_TRUE(alive()) << piece << "\n" << log();
    EXPECT_EQ(answered(), want) << piece;
    EXPECT_EQ(c->transport_state, TS_WAIT_FRAME_LEN);
    EXPECT_EQ(ring_used(&c->ring), 0u);
    EXPECT_EQ(c->opening, nullptr) << "no decryption left open between frames";
  }
}

TEST_F(FramePath, OneAlteredByteAnywhereEndsTheConnectionWithoutAReply) {
  struct Case {
    const char *name;
    size_t before; /* bytes of the frame sent ahead, so the altered one starts there in the ring */
    double at;     /* where in the altered frame's payload, as a share of its length */
  };
  const Case cases[] = {
      {"first ciphertext byte", 0, 0.0},
      {"middle, in a piece that already arrived", 0, 0.3},
      {"last ciphertext byte", 0, -17},
      {"tag", 0, -1},
      {"frame across the ring's end, before the end", 3u << 20, 0.1},
      {"frame across the ring's end, after it", 3u << 20, 0.9},
  };
  for (const auto &t : cases) {
    TearDown();
    SetUp();
    Bytes wire;
    int32_t good = 0;
    if (t.before) {
      Bytes f = peerwire::long_frame(peer.seal(request(t.before, 1)));
      wire.insert(wire.end(), f.begin(), f.end());
      good = 1;
    }
    Bytes bad = peerwire::long_frame(peer.seal(request(1536u << 10, 2)));
    size_t payload = bad.size() - 5;
    size_t at = t.at < 0 ? bad.size() + (size_t)(long)t.at : 5 + (size_t)(t.at * (double)payload);
    bad[at] ^= 0x20;
    wire.insert(wire.end(), bad.begin(), bad.end());
    Bytes after = peerwire::long_frame(peer.seal(request(10, 3)));
    wire.insert(wire.end(), after.begin(), after.end());
    feed(wire, 65536);
    EXPECT_FALSE(alive()) << t.name;
    EXPECT_NE(log().find("There was an error while decrypting Vorn message"), std::string::npos) << t.name;
    EXPECT_NE(log().find("Auth tag check fail, check"), std::string::npos) << t.name;
    std::vector<int32_t> want;
    if (good) want.push_back(good);
    EXPECT_EQ(answered(), want) << t.name << ": nothing of the altered frame or after it is answered";
  }
}

}  // namespace

}  // namespace frame_path_test
