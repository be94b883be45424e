/* A link whose path died and is made again, both ends in one core: what the peer did not take in
 * is sent again first, once and in order, the counts both ways meet, and a peer that does not
 * resume is sent nothing new. */
#include <gtest/gtest.h>

#include <string.h>

#include "core/byte_order.h"
#include "core/link_resume.h"
#include "core/tests/support/pool_pair.h"

namespace link_resume_test {

namespace {

using pooltest::Bytes;
using pooltest::take;

/* The app frame peer.send makes: {"req": {"op": "send", "args": [from, to, protocol, payload]}}. */
Bytes app_frame(uint32_t n, size_t size = 64) {
  Bytes payload(size, (uint8_t)n);
  for (int i = 0; i < 4; i++) payload[i] = (uint8_t)(n >> (24 - 8 * i));
  Bytes request = peerwire::Cbor()
                      .map(2)
                      .text("op")
                      .text("send")
                      .text("args")
                      .array(4)
                      .bytes(Bytes(32, 1))
                      .bytes(Bytes(32, 2))
                      .text("p")
                      .bytes(payload)
                      .b;
  return peerwire::wrap("req", request);
}

/* The frames a copy keeps, in order. */
std::vector<Bytes> kept(const vorn_resume_copy &k) {
  std::vector<Bytes> out;
  for (size_t at = k.head; at < k.length;) {
    size_t n = get_be32(k.bytes + at);
    out.emplace_back(k.bytes + at + 4, k.bytes + at + 4 + n);
    at += 4 + n;
  }
  return out;
}

/* alice's link to bob and bob's to alice, both ends in this core, made again as often as a test
 * needs with the same identities. */
class Resume : public pooltest::Pool {
 protected:
  Bytes alice, bob;
  vorn_context *client = nullptr, *server = nullptr;

  void SetUp() override {
    Pool::SetUp();
    alice = local_identity("alice");
    bob = local_identity("bob");
    ASSERT_NO_FATAL_FAILURE(handshake());
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  /* A new pair through the handshake, not yet connected: its start is the next pass's. */
  void handshake() {
    client = piped(alice, bob);
    server = piped(Bytes(32, 0), Bytes(32, 0));
    ASSERT_TRUE(client && server);
    connection_transport_event(&core, server, TE_ACCEPTED);
    connection_transport_event(&core, client, TE_CONNECTED);
    pump(client, server);
    ASSERT_EQ(server->protocol_state, PS_VORN_RUNNING) << log();
  }
  void settle() {
    dispatch_all();
    ASSERT_EQ(client->state, CTX_CONNECTED) << log();
    ASSERT_EQ(server->state, CTX_CONNECTED) << log();
    pump(client, server);
  }
  /* An app frame as peer.send sends it; false when the link holds sends. */
  bool send(vorn_context *c, uint32_t n, size_t size = 64) {
    Bytes f = app_frame(n, size);
    if (link_resume_holds_sends(c, f.size())) return false;
    vorn_piece piece = {f.data(), f.size()};
    EXPECT_EQ(connection_send_pieces(&core, c, &piece, 1), SEND_OK);
    link_resume_sent(&core, c, &piece, 1);
    return true;
  }
  /* Both ends' direct path died: each keeps what it holds, then the link closes. */
  void die() {
    link_resume_save(&core, client, core.tick + 30);
    link_resume_save(&core, server, core.tick + 30);
    connection_close(&core, client);
    connection_close(&core, server);
  }
};

TEST_F(Resume, FramesThePeerDidNotTakeInAreSentAgainFirstOnceAndInOrder) {
  for (uint32_t n = 0; n < 35; n++) ASSERT_TRUE(send(client, n));
  for (uint32_t n = 0; n < 3; n++) ASSERT_TRUE(send(server, n));
  pump(client, server);
  ASSERT_EQ(server->resume.taken, 35u);
  /* Told at 32: only what came after may be missing. */
  EXPECT_EQ(client->resume.copy.base, 32u);
  EXPECT_EQ(client->resume.copy.frames, 3u);
  for (uint32_t n = 35; n < 40; n++) ASSERT_TRUE(send(client, n));
  take(client); /* lost with the path */
  die();

  ASSERT_NO_FATAL_FAILURE(handshake());
  dispatch_all();
  /* Each side waits for the other's count before it sends again. */
  EXPECT_FALSE(send(client, 40)) << "a new frame went ahead of the ones the peer lacks";
  EXPECT_FALSE(send(server, 3));
  pump(client, server);
  EXPECT_EQ(server->resume.taken, 40u) << log();
  EXPECT_EQ(client->resume.taken, 3u) << log();
  std::vector<Bytes> again = kept(client->resume.copy);
  ASSERT_EQ(again.size(), 5u) << log();
  for (uint32_t n = 35; n < 40; n++) EXPECT_EQ(again[n - 35], app_frame(n)) << "frame " << n;
  EXPECT_TRUE(kept(server->resume.copy).empty()) << "bob's frames were all taken in, none is sent again";

  ASSERT_TRUE(send(client, 40));
  ASSERT_TRUE(send(server, 3));
  pump(client, server);
  EXPECT_EQ(server->resume.taken, 41u);
  EXPECT_EQ(client->resume.taken, 4u);

  /* The kept links went to this one: a link made after it starts afresh. */
  connection_close(&core, client);
  connection_close(&core, server);
  ASSERT_NO_FATAL_FAILURE(handshake());
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(send(client, 0));
  pump(client, server);
  EXPECT_EQ(server->resume.taken, 1u);
}

/* What one side kept and the other did not: neither resends, the counts start afresh. */
TEST_F(Resume, ALinkKeptOnOneSideOnlyStartsAfresh) {
  for (uint32_t n = 0; n < 4; n++) ASSERT_TRUE(send(client, n));
  take(client);
  link_resume_save(&core, client, core.tick + 30);
  connection_close(&core, client);
  connection_close(&core, server);

  ASSERT_NO_FATAL_FAILURE(handshake());
  dispatch_all();
  EXPECT_FALSE(send(client, 0));
  EXPECT_TRUE(send(server, 0)) << "the side that kept nothing waited";
  pump(client, server);
  EXPECT_TRUE(kept(client->resume.copy).empty()) << log();
  EXPECT_NE(log().find("the peer kept no earlier link, 4 frames"), std::string::npos) << log();
  ASSERT_TRUE(send(client, 0));
  pump(client, server);
  EXPECT_EQ(server->resume.taken, 1u);
  EXPECT_EQ(client->resume.taken, 1u);
}

/* Sent frames stay within their bound until the peer says it took them in. */
TEST_F(Resume, TheCopyHoldsSendsAtItsBoundUntilThePeerTellsItsCount) {
  const size_t size = 1 << 20;
  uint32_t sent = 0;
  while (send(client, sent, size)) {
    take(client); /* on its way */
    ASSERT_LT(++sent, 10u) << "the copy grew past its bound";
  }
  EXPECT_EQ(sent, VORN_RESUME_COPY_MAX / size - 1) << "the bound with the frames' heads";
  /* Frames as large as the bound go one at a time. */
  die();
  ASSERT_NO_FATAL_FAILURE(handshake());
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(server->resume.taken, sent) << "the peer took none: all were sent again";
  EXPECT_EQ(client->resume.copy.frames, 0u) << "the peer's count trimmed the copy";
  EXPECT_TRUE(send(client, sent, VORN_RESUME_COPY_MAX - 256));
  EXPECT_FALSE(send(client, sent + 1));
}

/* A peer whose handshake did not say it resumes is an older core: it gets neither message, what
 * this side kept is dropped (its apps were told the peer went) and sends go on at once. */
TEST_F(Resume, APeerThatDoesNotResumeIsSentNothingNew) {
  for (uint32_t n = 0; n < 40; n++) ASSERT_TRUE(send(client, n));
  take(client);
  die();
  ASSERT_NO_FATAL_FAILURE(handshake());
  client->resume.supported = server->resume.supported = 0;
  dispatch_all();
  EXPECT_TRUE(send(client, 0));
  EXPECT_TRUE(send(server, 0));
  pump(client, server);
  EXPECT_FALSE(client->resume.peer_said || server->resume.peer_said) << "a resume went to a peer that cannot read it";
  EXPECT_TRUE(kept(client->resume.copy).empty() && kept(server->resume.copy).empty());
  /* The link after it finds nothing kept either. */
  connection_close(&core, client);
  connection_close(&core, server);
  ASSERT_NO_FATAL_FAILURE(handshake());
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(send(client, 0));
}

}  // namespace

}  // namespace link_resume_test
