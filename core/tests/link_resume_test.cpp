/* A link whose path died and is made again, both ends in one core: what the peer did not take in
 * is sent again first, once and in order, the counts both ways meet, a peer that does not resume is
 * sent nothing new, and apps hear of the peer only when the resume cannot deliver. */
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <stdio.h>
#include <string.h>

#include "core/app_news.h"
#include "core/app_transport.h"
#include "core/byte_order.h"
#include "core/c2c.h"
#include "core/connection_manager.h"
#include "core/ice.h"
#include "core/link_resume.h"
#include "core/ops.h"
#include "core/services.h"
#include "core/tests/support/pool_pair.h"
#include "core/timers.h"

namespace link_resume_test {

namespace {

using pooltest::Bytes;
using pooltest::LogCaptureClear;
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
    ASSERT_NO_FATAL_FAILURE(before_links());
    alice = local_identity("alice");
    bob = local_identity("bob");
    ASSERT_NO_FATAL_FAILURE(handshake());
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  virtual void before_links() {}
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
  /* One end starts a pass before the other, so all it says (its count, its "peers" request) reaches
   * the other end, and that end's answers come back, before the other's own start. */
  void settle_one_first(vorn_context *first) {
    std::vector<core_event> events;
    for (core_event *e; (e = core_event_pop()) != nullptr;) events.push_back(*e);
    for (vorn_context *c : {first, first == client ? server : client}) {
      for (core_event &e : events)
        if (e.context == c) core_event_dispatch(&core, &e);
      ASSERT_EQ(c->state, CTX_CONNECTED) << log();
      pump(client, server);
    }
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
  void die() { die(client, server); }
  void die(vorn_context *a, vorn_context *b) {
    link_resume_save(&core, a, core.tick + 30);
    link_resume_save(&core, b, core.tick + 30);
    connection_close(&core, a);
    connection_close(&core, b);
  }
  /* A link between two identities of their own (a core holds only so many links of one remote
   * identity), or of those given, handshaken and connected. */
  void linked(const std::string &name, vorn_context **a, vorn_context **b) {
    linked(local_identity(name + " here"), local_identity(name + " there"), a, b);
  }
  void linked(const Bytes &luid, const Bytes &ruid, vorn_context **a, vorn_context **b) {
    *a = piped(luid, ruid);
    *b = piped(Bytes(32, 0), Bytes(32, 0));
    ASSERT_TRUE(*a && *b);
    connection_transport_event(&core, *b, TE_ACCEPTED);
    connection_transport_event(&core, *a, TE_CONNECTED);
    pump(*a, *b);
    dispatch_all();
    pump(*a, *b);
    ASSERT_EQ((*a)->state, CTX_CONNECTED) << log();
    ASSERT_EQ((*b)->state, CTX_CONNECTED) << log();
  }
  /* Frames of `size` bytes sent on a link whose peer reads none, until the link holds sends; the
   * bytes its copy then keeps. */
  size_t fill(vorn_context *a, size_t size) {
    for (uint32_t n = 0; send(a, n, size); n++) {
      take(a); /* never read */
      if (n > VORN_RESUME_COPY_MAX / size) return ADD_FAILURE() << "the copy passed its own bound", 0;
    }
    return a->resume.copy.length - a->resume.copy.head;
  }
};

/* Counts go on across resumes, so a long-lived link reaches the top of their range: each start is
 * both directions' count when the link began, and the frames resent and counted must not care. */
class ResumeFrom : public Resume, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Resume::SetUp());
    start_counts(GetParam());
  }
  void start_counts(uint32_t start) {
    for (vorn_context *c : {client, server}) {
      ASSERT_EQ(c->resume.copy.frames, 0u);
      c->resume.sent = c->resume.copy.base = start;
      c->resume.taken = c->resume.reported = start;
    }
  }
};

TEST_P(ResumeFrom, FramesThePeerDidNotTakeInAreSentAgainFirstOnceAndInOrder) {
  const uint32_t at = GetParam();
  for (uint32_t n = 0; n < 35; n++) ASSERT_TRUE(send(client, n));
  for (uint32_t n = 0; n < 3; n++) ASSERT_TRUE(send(server, n));
  pump(client, server);
  ASSERT_EQ(server->resume.taken, at + 35u);
  /* Told at 32: only what came after may be missing. */
  EXPECT_EQ(client->resume.copy.base, at + 32u);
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
  EXPECT_EQ(server->resume.taken, at + 40u) << log();
  EXPECT_EQ(client->resume.taken, at + 3u) << log();
  EXPECT_EQ(client->resume.sent, at + 40u) << log();
  EXPECT_EQ(server->resume.sent, at + 3u) << log();
  std::vector<Bytes> again = kept(client->resume.copy);
  ASSERT_EQ(again.size(), 5u) << log();
  for (uint32_t n = 35; n < 40; n++) EXPECT_EQ(again[n - 35], app_frame(n)) << "frame " << n;
  EXPECT_TRUE(kept(server->resume.copy).empty()) << "bob's frames were all taken in, none is sent again";

  ASSERT_TRUE(send(client, 40));
  ASSERT_TRUE(send(server, 3));
  pump(client, server);
  EXPECT_EQ(server->resume.taken, at + 41u);
  EXPECT_EQ(client->resume.taken, at + 4u);

  /* The kept links went to this one: a link made after it starts afresh. */
  connection_close(&core, client);
  connection_close(&core, server);
  ASSERT_NO_FATAL_FAILURE(handshake());
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(send(client, 0));
  pump(client, server);
  EXPECT_EQ(server->resume.taken, 1u);
}

INSTANTIATE_TEST_SUITE_P(Counts, ResumeFrom, ::testing::Values(0u, 0x7fffffe0u, 0x80000000u, 0xfffffff0u));

/* A count past what the wire carries is taken as none, never as a count cut to 32 bits. */
TEST_F(Resume, AResumeCountPastItsRangeIsNone) {
  struct Case {
    int64_t count;
    bool resumes;
  } cases[] = {{0xffffffffll, true}, {0x100000000ll, false}, {0x100000005ll, false}, {-2, false}};
  for (const Case &k : cases) {
    for (uint32_t n = 0; n < 4; n++) ASSERT_TRUE(send(client, n));
    take(client);
    die();
    ASSERT_NO_FATAL_FAILURE(handshake());
    /* The peer's word, before this side's start reads its record. */
    peerwire::Cbor word;
    word.map(1).text("resume");
    if (k.count < 0) word.head(1, (uint64_t)(-1 - k.count));
    else word.uint((uint64_t)k.count);
    ASSERT_TRUE(link_resume_message(&core, client, word.b.data(), word.b.size()));
    server->resume.supported = 0; /* the real server's own word is not wanted here */
    dispatch_all();
    EXPECT_EQ(log().find("the peer kept no earlier link") == std::string::npos, k.resumes) << k.count << log();
    take(client);
    take(server);
    connection_close(&core, client);
    connection_close(&core, server);
    ASSERT_NO_FATAL_FAILURE(handshake());
    ASSERT_NO_FATAL_FAILURE(settle());
    LogCaptureClear();
  }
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

/* The side that starts first says its count before the other has started: the late side keeps the
 * word for its own start, and neither waits for good, whichever side is first. */
TEST_F(Resume, APeersCountThatComesBeforeThisSidesStartIsKept) {
  for (bool client_first : {true, false}) {
    SCOPED_TRACE(client_first ? "the dialling side starts first" : "the dialled side starts first");
    for (uint32_t n = 0; n < 4; n++) ASSERT_TRUE(send(client, n));
    take(client);
    die();
    ASSERT_NO_FATAL_FAILURE(handshake());
    vorn_context *first = client_first ? client : server, *late = client_first ? server : client;
    std::vector<core_event *> events;
    while (core_event *e = core_event_pop()) events.push_back(e);
    ASSERT_EQ(events.size(), 2u);
    for (core_event *e : events)
      if (e->context == first) core_event_dispatch(&core, e);
    pump(client, server); /* the first side's count reaches the late side before its start */
    ASSERT_NE(late->state, CTX_CONNECTED);
    for (core_event *e : events)
      if (e->context == late) core_event_dispatch(&core, e);
    pump(client, server);
    EXPECT_EQ(server->resume.taken, 4u) << log();
    EXPECT_TRUE(send(client, 4)) << "the dialling side waits for good\n" << log();
    EXPECT_TRUE(send(server, 0)) << "the dialled side waits for good\n" << log();
    pump(client, server);
    connection_close(&core, client);
    connection_close(&core, server);
    ASSERT_NO_FATAL_FAILURE(handshake());
    ASSERT_NO_FATAL_FAILURE(settle());
  }
}

/* The new link's transport takes the frames sent again only in part: new sends wait behind them,
 * and a frame written in part is the transport's to finish, never sent again. */
TEST_F(Resume, FramesSentAgainThroughATransportThatTakesThemInPartGoAheadOnce) {
  for (uint32_t n = 0; n < 8; n++) ASSERT_TRUE(send(client, n));
  take(client);
  die();
  ASSERT_NO_FATAL_FAILURE(handshake());
  dispatch_all();
  /* The server's count reaches the client, which sends again at once: the first frame goes only in
   * part, and the rest wait for the transport. */
  Bytes count = take(server);
  Bytes own = take(client); /* the client's own count, for the server */
  connection_feed_input(&core, server, own.data(), (long)own.size());
  connection_process_input(&core, server);
  pooltest::Pipe::limit() = (long)(app_frame(0).size() / 2);
  connection_feed_input(&core, client, count.data(), (long)count.size());
  connection_process_input(&core, client);
  ASSERT_GT(client->resume.resend.frames, 0u) << log();
  EXPECT_FALSE(send(client, 8)) << "a new frame went ahead of frames still to be sent again";
  for (int round = 0; round < 20 && (client->pending.bytes || client->resume.resend.frames); round++) {
    if (connection_flush_pending(&core, client) == 0) link_resume_drain(&core, client);
    pump(client, server);
  }
  pump(client, server);
  EXPECT_EQ(server->resume.taken, 8u) << "frames were sent again twice or not at all\n" << log();
  ASSERT_TRUE(send(client, 8));
  pump(client, server);
  EXPECT_EQ(server->resume.taken, 9u);
}

/* Peers that stopped reading hold what a link keeps to the bound of all links together, and a link
 * whose peer takes its frames in goes on beside them. */
TEST_F(Resume, CopiesOfAllLinksStayWithinOneBoundAndABusyLinkGoesOn) {
  const size_t size = 64 << 10;
  auto held = [&] {
    size_t n = 0;
    for (int i = 0; i < VORN_POOL_SIZE; i++) n += core.pool[i].resume.copy.capacity + core.pool[i].resume.resend.capacity;
    return n;
  };
  /* The fixture's pair is one of the fifty. */
  for (int i = 0; i < 49; i++) {
    vorn_context *a = client, *b = server;
    if (i > 0) {
      ASSERT_NO_FATAL_FAILURE(linked("stopped" + std::to_string(i), &a, &b));
    }
    fill(a, size);
  }
  EXPECT_LE(held(), (size_t)64 << 20) << "fifty peers that stopped reading";

  vorn_context *a = nullptr, *b = nullptr;
  ASSERT_NO_FATAL_FAILURE(linked("reading", &a, &b));
  for (uint32_t n = 0; n < 256; n++) {
    if (!send(a, n, size)) {
      pump(a, b);
      ASSERT_TRUE(send(a, n, size)) << "frame " << n << " waits for good though the peer took in all it was sent";
    }
    pump(a, b);
  }
  EXPECT_EQ(b->resume.taken, 256u);
}

/* The bound all links share counts what each copy holds once, and gives back what closed links
 * held: a link whose peers' copies left room reaches its own bound. */
TEST_F(Resume, TheSharedBoundCountsEachCopyOnceAndGetsBackWhatClosedLinksHeld) {
  /* Frames whose copies double from their first room to the bound: six whole ones fill the room. */
  const size_t size = 16 << 10;
  const size_t whole = VORN_RESUME_COPY_MAX - (app_frame(0, size).size() + 4);
  std::vector<std::pair<vorn_context *, vorn_context *>> stopped{{client, server}};
  /* Five links at their own bound leave the room of one more. */
  EXPECT_GE(fill(client, size), whole);
  for (int i = 1; i < 6; i++) {
    vorn_context *a = nullptr, *b = nullptr;
    ASSERT_NO_FATAL_FAILURE(linked("full" + std::to_string(i), &a, &b));
    EXPECT_GE(fill(a, size), whole) << "link " << i + 1 << " of six stopped short of its bound";
    stopped.push_back({a, b});
  }
  EXPECT_LE(core.resume_held, (size_t)VORN_RESUME_COPIES_MAX);
  /* Forty-nine links whose peers stopped reading hold the shared bound; once they close, their room
   * is free again. */
  for (int i = 6; i < 49; i++) {
    vorn_context *a = nullptr, *b = nullptr;
    ASSERT_NO_FATAL_FAILURE(linked("held" + std::to_string(i), &a, &b));
    fill(a, size);
    stopped.push_back({a, b});
  }
  for (auto [a, b] : stopped) {
    connection_close(&core, a);
    connection_close(&core, b);
  }
  EXPECT_EQ(core.resume_held, 0u) << "closed links still count";
  vorn_context *a = nullptr, *b = nullptr;
  ASSERT_NO_FATAL_FAILURE(linked("after", &a, &b));
  EXPECT_GE(fill(a, size), whole) << "a new link stopped short of its bound";
}

/* Every link of a full pool may die at once (a relay that stalls takes all links through it): each
 * is kept, and each comes back with what its peer did not take in. */
TEST_F(Resume, TwentyLinksThatDieAtOnceAllResume) {
  struct Link {
    Bytes luid, ruid;
    vorn_context *a, *b;
  };
  std::vector<Link> links{{alice, bob, client, server}};
  for (int i = 1; i < 20; i++) {
    Link l{local_identity("here" + std::to_string(i)), local_identity("there" + std::to_string(i)), nullptr, nullptr};
    ASSERT_NO_FATAL_FAILURE(linked(l.luid, l.ruid, &l.a, &l.b));
    links.push_back(l);
  }
  for (Link &l : links) {
    for (uint32_t n = 0; n < 4; n++) ASSERT_TRUE(send(l.a, n));
    take(l.a); /* lost with the path */
  }
  for (Link &l : links) die(l.a, l.b);
  for (Link &l : links) ASSERT_NO_FATAL_FAILURE(linked(l.luid, l.ruid, &l.a, &l.b));
  for (size_t i = 0; i < links.size(); i++) {
    pump(links[i].a, links[i].b);
    EXPECT_EQ(links[i].b->resume.taken, 4u) << "link " << i << " did not resume\n" << log();
  }
  EXPECT_EQ(log().find("ends unresumed"), std::string::npos) << log();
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


/* What an app was told of a peer: the pair, online, and "lost" (-1 when not said). */
struct News {
  Bytes luid;
  bool online;
  int lost;
};

bool field(const Bytes &f, const char *path, cbor_value *v) {
  cbor_reader r;
  return cbor_reader_find(&r, f.data(), f.size(), path, v) == 0;
}

/* An app logged in on the in-process transport, speaking "chat", before the links are made: each
 * link's service exchange tells it of itself on the other end. The slots are the process's. */
class ResumeApps : public Resume {
 protected:
  /* Holds the transports' timer, which these tests never run. */
  static vorn_core &setup() {
    static vorn_core core;
    return core;
  }
  static void SetUpTestSuite() {
    ASSERT_EQ(app_transport_add("inproc:1"), 0);
    ASSERT_EQ(app_transports_setup(&setup()), 0);
  }
  void before_links() override {
    /* Each test's app takes the slot the last one's left. */
    app_transports_attach(&setup());
    ASSERT_EQ(ice_upgrade_init(&core), 0);
    service_registry_init(&core);
    core_app_server_init(&core);
    uint8_t hello[3] = {'V', '.', 0x2A};
    app_server(&core, 0, hello, sizeof hello);
    Bytes vsid(32, 0x5c);
    Bytes login = peerwire::Cbor()
                      .map(4)
                      .text("vsid")
                      .bytes(vsid)
                      .text("name")
                      .text("watcher")
                      .text("protocols")
                      .array(1)
                      .text("chat")
                      .text("permissions")
                      .map(1)
                      .text("admin")
                      .boolean(true)
                      .b;
    Bytes f = coretest::frame(login);
    app_server(&core, 0, f.data(), f.size());
    ASSERT_NE(service_find(&core, vsid.data()), nullptr) << log();
    told();
  }
  void TearDown() override {
    app_connection_cleanup(&core, 0);
    Resume::TearDown();
    ice_upgrade_free(&core);
    rpc_server_destroy(core.app_rpc_server);
    app_db_clear(&core);
  }
  /* Frames the app was sent and no check took yet, in order. */
  std::vector<Bytes> inbox;
  Bytes unread; /* the start of a frame still coming */
  void read_app() {
    int fd = vorn_inproc_app_fd(0);
    uint8_t buf[65536];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      unread.insert(unread.end(), buf, buf + n);
    }
    size_t at = 0;
    for (size_t n; at + 5 <= unread.size() && at + 5 + (n = get_be32(unread.data() + at + 1)) <= unread.size();
         at += 5 + n)
      inbox.emplace_back(unread.begin() + (long)at + 5, unread.begin() + (long)(at + 5 + n));
    unread.erase(unread.begin(), unread.begin() + (long)at);
  }
  /* A request of the app to the core; its id. */
  uint64_t request(const std::string &op, const Bytes &args) {
    static uint64_t next = 100;
    uint64_t id = next++;
    Bytes f = coretest::frame(peerwire::Cbor().map(3).text("op").text(op).text("args").raw(args).text("id").uint(id).b);
    app_server(&core, 0, f.data(), f.size());
    return id;
  }
  /* The core's answer to request `id`: "ack", "code msg", or "" while none came. */
  std::string answer(uint64_t id) {
    read_app();
    for (auto f = inbox.begin(); f != inbox.end(); ++f) {
      cbor_value v;
      int64_t n = -1;
      bool ack = field(*f, "ack", &v) && cbor_reader_get_int64(&v, &n) == 0 && (uint64_t)n == id;
      bool err = !ack && field(*f, "err", &v) && cbor_reader_get_int64(&v, &n) == 0 && (uint64_t)n == id;
      if (!ack && !err) continue;
      std::string out = "ack";
      if (err) {
        char msg[128] = "";
        size_t mn = 0;
        int64_t code = 0;
        if (field(*f, "data.code", &v)) cbor_reader_get_int64(&v, &code);
        if (field(*f, "data.msg", &v)) cbor_reader_get_text(&v, msg, sizeof msg - 1, &mn);
        out = std::to_string(code) + " " + std::string(msg, mn);
      }
      inbox.erase(f);
      return out;
    }
    return "";
  }
  /* peer.send of alice's app to bob's host over the client link. Both ends are this core, whose
   * own host takes a send itself, so for the call alone this core's host is another. */
  uint64_t peer_send(size_t size = 64) {
    Bytes host(core.host_id, core.host_id + VORN_ID_LEN);
    peerwire::Cbor args;
    args.array(2).map(5).text("luid").bytes(alice).text("ruid").bytes(bob).text("rhid").bytes(host);
    args.text("rsid").bytes(Bytes(32, 0x5c)).text("protocol").text("chat").bytes(Bytes(size, 0xa5));
    memset(core.host_id, 9, VORN_ID_LEN);
    uint64_t id = request("peer.send", args.b);
    memcpy(core.host_id, host.data(), VORN_ID_LEN);
    return id;
  }
  /* The "peer" frames the app was sent since last asked. */
  std::vector<News> told() {
    std::vector<News> out;
    read_app();
    for (auto it = inbox.begin(); it != inbox.end();) {
      const Bytes f = *it;
      cbor_value v;
      char type[8] = "";
      size_t tn = 0;
      if (!field(f, "type", &v) || cbor_reader_get_text(&v, type, sizeof type - 1, &tn) != 0 ||
          std::string(type, tn) != "peer") {
        ++it;
        continue;
      }
      it = inbox.erase(it);
      News news{{}, false, -1};
      int b = 0;
      uint8_t id[32];
      size_t idn = 0;
      if (field(f, "peer.luid", &v) && cbor_reader_get_bytes(&v, id, sizeof id, &idn) == 0) news.luid.assign(id, id + idn);
      if (field(f, "peer.online", &v) && cbor_reader_get_bool(&v, &b) == 0) news.online = b;
      if (field(f, "peer.lost", &v) && cbor_reader_get_bool(&v, &b) == 0) news.lost = b;
      out.push_back(news);
    }
    return out;
  }
  static std::string show(const std::vector<News> &all, const Bytes &alice) {
    std::string s;
    for (const News &n : all)
      s += std::string(n.luid == alice ? "alice" : "bob") + (n.online ? " online" : " offline") +
           (n.lost < 0 ? "" : n.lost ? " lost" : " nothing lost") + "\n";
    return s;
  }
};

/* alice's frames that bob never took in, then the path dies; what alice's app hears of bob, and
 * bob's of alice, for each way the link can come back or not, and whichever end starts first on the
 * link made again (the one that starts later answers the other's "peers" before it says its count).
 * Each link first tells each app "online" once. */
TEST_F(ResumeApps, AnAppHearsThePeerWentOnlyWhenTheResumeCannotDeliverAndWhetherAnythingWasLost) {
  enum Way { BOTH_KEPT, PEER_RESTARTED, RECORD_EXPIRED };
  enum Start { TOGETHER, DIALLER_FIRST, ACCEPTER_FIRST };
  struct Case {
    const char *name;
    Way way;
    Start start;
    /* What each side's app hears, in order: "" for nothing. */
    const char *alice_hears;
    const char *bob_hears;
  } cases[] = {
      {"the resume delivers all", BOTH_KEPT, TOGETHER, "", ""},
      {"the resume delivers all, the dialler starts first", BOTH_KEPT, DIALLER_FIRST, "", ""},
      {"the resume delivers all, the accepter starts first", BOTH_KEPT, ACCEPTER_FIRST, "", ""},
      {"the peer restarted", PEER_RESTARTED, TOGETHER, "offline lost, online", "offline nothing lost, online"},
      {"the peer restarted, the dialler starts first", PEER_RESTARTED, DIALLER_FIRST, "offline lost, online",
       "offline nothing lost, online"},
      {"the peer restarted, the accepter starts first", PEER_RESTARTED, ACCEPTER_FIRST, "offline lost, online",
       "offline nothing lost, online"},
      {"the record expired", RECORD_EXPIRED, TOGETHER, "offline lost, online", "offline nothing lost, online"},
  };
  auto heard = [&](const std::vector<News> &all, const Bytes &who) {
    std::string s;
    for (const News &n : all) {
      if (n.luid != who) continue;
      if (!s.empty()) s += ", ";
      s += n.online ? "online" : n.lost == 1 ? "offline lost" : n.lost == 0 ? "offline nothing lost" : "offline";
    }
    return s;
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<News> all = told();
    EXPECT_EQ(heard(all, alice), "online") << show(all, alice);
    EXPECT_EQ(heard(all, bob), "online") << show(all, alice);
    /* Both ends list their services again, as they do whenever an app of the other's host logs in. */
    vorn_core_send_peers_rpc_req(&core, client);
    vorn_core_send_peers_rpc_req(&core, server);
    pump(client, server);
    all = told();
    EXPECT_TRUE(all.empty()) << "a service listed again was told again\n" << show(all, alice);
    for (uint32_t n = 0; n < 4; n++) ASSERT_TRUE(send(client, n));
    take(client); /* lost with the path */
    if (k.way == PEER_RESTARTED) {
      link_resume_save(&core, client, core.tick + 30);
      connection_close(&core, client);
      connection_close(&core, server);
    } else {
      die();
    }
    all = told();
    if (k.way == RECORD_EXPIRED) {
      core.tick += 30;
      link_resume_periodic(&core);
      std::vector<News> more = told();
      EXPECT_TRUE(more.empty()) << "the wait ended early\n" << show(more, alice);
      core.tick += 1;
      link_resume_periodic(&core);
    }
    ASSERT_NO_FATAL_FAILURE(handshake());
    if (k.start == TOGETHER) {
      ASSERT_NO_FATAL_FAILURE(settle());
    } else {
      ASSERT_NO_FATAL_FAILURE(settle_one_first(k.start == DIALLER_FIRST ? client : server));
    }
    pump(client, server);
    for (const News &n : told()) all.push_back(n);
    EXPECT_EQ(heard(all, alice), k.alice_hears) << show(all, alice) << log();
    EXPECT_EQ(heard(all, bob), k.bob_hears) << show(all, alice) << log();
    connection_close(&core, client);
    connection_close(&core, server);
    told();
    ASSERT_NO_FATAL_FAILURE(handshake());
    ASSERT_NO_FATAL_FAILURE(settle());
    LogCaptureClear();
  }
}


/* An app far behind when its peer restarts hears, once it reads, the same as one that keeps up:
 * that the peer went, with what may be lost, then that it is back. What waited for it was the
 * newest state of each service, kept across the link's end and the link made again; the loss was
 * not folded into the "online" that came after it. */
TEST_F(ResumeApps, AnAppBehindWhenThePeerRestartsHearsTheLossBeforeThePeerIsBack) {
  std::vector<News> all = told();
  ASSERT_EQ(all.size(), 2u) << show(all, alice);
  /* Frames of 4 MiB put the app's output past its high mark; it reads none of them yet. */
  const Bytes vsid(32, 0x5c);
  Bytes filler = peerwire::Cbor().bytes(Bytes(APP_FRAME_MAX - 8, 0x11)).b;
  while (app_output_full(vsid.data()) == 0) ASSERT_EQ(send_core_to_app(&core, vsid.data(), filler.data(), filler.size()), 0);
  const size_t waiting = app_pending_output(0);

  for (uint32_t n = 0; n < 4; n++) ASSERT_TRUE(send(client, n));
  take(client); /* lost with the path */
  link_resume_save(&core, client, core.tick + 30);
  connection_close(&core, client);
  connection_close(&core, server);
  ASSERT_NO_FATAL_FAILURE(handshake());
  ASSERT_NO_FATAL_FAILURE(settle());
  pump(client, server);
  EXPECT_EQ(app_pending_output(0), waiting) << "the news was queued behind the backlog";

  /* The app reads everything; the core writes what it kept once the backlog is down. */
  static core_pollset set;
  for (int i = 0; i < 2000 && (app_pending_output(0) > 0 || all.size() < 4); i++) {
    set.count = 0;
    app_loop_watch(&core, &set);
    poll(set.fds, (nfds_t)set.count, 10);
    app_loop_serve(&core, &set);
    app_news_drain(&core);
    for (const News &n : told()) all.push_back(n);
  }
  all.erase(all.begin(), all.begin() + 2);
  std::string alice_hears, bob_hears;
  for (const News &n : all) {
    std::string &s = n.luid == alice ? alice_hears : bob_hears;
    s += std::string(s.empty() ? "" : ", ") +
         (n.online ? "online" : n.lost == 1 ? "offline lost" : n.lost == 0 ? "offline nothing lost" : "offline");
  }
  EXPECT_EQ(alice_hears, "offline lost, online") << log();
  EXPECT_EQ(bob_hears, "offline nothing lost, online") << log();
}

/* An app that is behind keeps the newest state of each service for when it catches up, up to its
 * part of the pool; one peer whose services keep coming and going (a link lists 64 at once, but can
 * list new ones as others go) takes only a peer's part of that. Another peer's news is then still
 * kept, not written behind the backlog where it would hold that peer's link. Past its part, the
 * flooding peer's news is written behind the backlog, as its payloads are. Before, one peer took all
 * 512 places and every other peer's news went behind the backlog. */
TEST_F(ResumeApps, APeerWhoseServicesKeepChangingTakesOnlyAPeersPartOfTheNewsKeptForAnApp) {
  const Bytes vsid(32, 0x5c);
  const service_entry *app = service_find(&core, vsid.data());
  ASSERT_NE(app, nullptr);
  Bytes filler = peerwire::Cbor().bytes(Bytes(APP_FRAME_MAX - 8, 0x11)).b;
  while (app_output_full(vsid.data()) == 0) ASSERT_EQ(send_core_to_app(&core, vsid.data(), filler.data(), filler.size()), 0);
  const Bytes luid(32, 0x01), flooder(32, 0x0f), flooder_host(32, 0x1f), quiet(32, 0x0a), quiet_host(32, 0x1a);
  auto tell = [&](const Bytes &ruid, const Bytes &rhid, uint32_t service) {
    Bytes rsid(32, ruid[0]);
    for (int i = 0; i < 4; i++) rsid[(size_t)i] = (uint8_t)(service >> (8 * i));
    const app_news n = {luid.data(), ruid.data(), rhid.data(), rsid.data(), "chat", 1, -1};
    return app_news_tell(&core, app, &n);
  };
  int kept = 0, behind = 0;
  for (uint32_t i = 0; i < APP_NEWS_PER_APP + 8; i++) {
    const int told = tell(flooder, flooder_host, i);
    kept += told == APP_NEWS_TOLD;
    behind += told == APP_NEWS_QUEUED;
  }
  const size_t waiting = app_pending_output(0);
  printf("of the flooding peer's %d services, %d kept and %d written behind the backlog\n", APP_NEWS_PER_APP + 8,
         kept, behind);
  EXPECT_LT(kept, APP_NEWS_PER_APP / 2) << "one peer took most of the app's places";
  EXPECT_EQ(kept + behind, APP_NEWS_PER_APP + 8) << "news of the flooding peer was not told";
  for (uint32_t i = 0; i < 8; i++)
    EXPECT_EQ(tell(quiet, quiet_host, i), APP_NEWS_TOLD) << "another peer's news " << i << " went behind the backlog";
  EXPECT_EQ(app_pending_output(0), waiting) << "another peer's news was written behind the backlog";

  /* The app reads everything, so the next test's app finds its socket empty. */
  static core_pollset set;
  for (int i = 0; i < 2000 && app_pending_output(0) > 0; i++) {
    set.count = 0;
    app_loop_watch(&core, &set);
    poll(set.fds, (nfds_t)set.count, 10);
    app_loop_serve(&core, &set);
    read_app();
  }
  read_app();
  inbox.clear();
}

/* What peer.send answers while the link it goes on dies and is awaited: a send whose frame the dead
 * link kept is acknowledged (the app must not send it twice) and that frame arrives whole, once, on
 * the link made again; a send while no link is up waits (507) for 30 s, then finds no link (311). */
TEST_F(ResumeApps, APeerSendIsAnsweredAsWhatTheDeadLinkKeptAndAwaits) {
  const std::string wait = "507 Out buffer full, try again later...", none = "311 No connection.";
  pooltest::Pipe::limit() = 10;
  uint64_t parked = peer_send();
  EXPECT_EQ(answer(parked), "") << "acknowledged before the transport took it whole";
  take(client); /* its first bytes, lost with the path */
  ice_upgrade_path_died(&core, client);
  ice_upgrade_path_died(&core, server);
  EXPECT_EQ(answer(parked), "ack") << "a send whose frame waits for the next link is to be sent again by the app";
  core.tick += 29;
  link_resume_periodic(&core);
  EXPECT_EQ(answer(peer_send()), wait) << "29 s after the path died";

  ASSERT_NO_FATAL_FAILURE(handshake());
  ASSERT_NO_FATAL_FAILURE(settle());
  pump(client, server);
  EXPECT_EQ(server->resume.taken, 1u) << "the send written in part reached the peer twice or never\n" << log();
  uint64_t after = peer_send();
  pump(client, server);
  EXPECT_EQ(answer(after), "ack");
  EXPECT_EQ(server->resume.taken, 2u);

  ice_upgrade_path_died(&core, client);
  ice_upgrade_path_died(&core, server);
  core.tick += 31;
  link_resume_periodic(&core);
  EXPECT_EQ(answer(peer_send()), none) << "31 s after the path died";

  /* A peer that does not resume keeps nothing: the send parked when the path died is the app's to
   * send again on the link being made. */
  ASSERT_NO_FATAL_FAILURE(handshake());
  ASSERT_NO_FATAL_FAILURE(settle());
  client->resume.supported = server->resume.supported = 0;
  pooltest::Pipe::limit() = 10;
  parked = peer_send();
  take(client);
  ice_upgrade_path_died(&core, client);
  ice_upgrade_path_died(&core, server);
  EXPECT_EQ(answer(parked), wait) << "a send lost with a peer that keeps nothing";
}

/* A link closed on purpose while its triple is awaited, or once it is back within the wait, is not
 * made again, and nothing waits for it: sends find no link, and what the dead link kept is dropped
 * with its apps told. Each row starts from a link whose direct path died. */
TEST_F(ResumeApps, ALinkClosedOnPurposeIsNeitherMadeAgainNorAwaited) {
  core_set_maintenance(nullptr); /* only the dials the links cause */
  ASSERT_EQ(contact_add(&core, alice.data(), bob.data()), 0);
  identity_host h{};
  memcpy(h.host_id, client->rhid, VORN_ID_LEN);
  snprintf(h.transports[0], sizeof h.transports[0], "vorn://127.0.0.1:9");
  h.transport_count = 1;
  ASSERT_EQ(identity_add_host(&core, bob.data(), &h), 0);
  const Bytes rhid(client->rhid, client->rhid + VORN_ID_LEN);
  /* Attempts of the client's triple under way. */
  auto dialling = [&] {
    int n = 0;
    for (int i = 0; i < VORN_POOL_SIZE; i++) {
      const vorn_context *c = &core.pool[i];
      n += c->state == CTX_IN_MAKING && memcmp(c->luid, alice.data(), VORN_ID_LEN) == 0 &&
           memcmp(c->ruid, bob.data(), VORN_ID_LEN) == 0 && memcmp(c->rhid, rhid.data(), VORN_ID_LEN) == 0;
    }
    return n;
  };
  auto give_up_attempts = [&] {
    for (int i = 0; i < VORN_POOL_SIZE; i++)
      if (core.pool[i].state == CTX_IN_MAKING) connection_close(&core, &core.pool[i]);
  };
  auto index_of = [&](const vorn_context *c) { return Bytes(peerwire::Cbor().array(1).uint((uint64_t)(c - core.pool)).b); };
  enum Who { APP_CLOSES_LINK, PEER_CLOSES_LINK, PEER_CLOSES_ON_PURPOSE, USER_CLOSES_ALL };
  struct Case {
    const char *name;
    bool link_back; /* the link is made again before it is closed */
    Who who;
  } cases[] = {
      /* A send waiting on a link that ends is otherwise dialled for at once. */
      {"the app closes the link made again while a send waits on it", true, APP_CLOSES_LINK},
      {"the peer closes the link made again", true, PEER_CLOSES_LINK},
      {"the peer closes the relayed link made again on purpose while a send waits on it", true, PEER_CLOSES_ON_PURPOSE},
      {"the user closes every link while one is awaited", false, USER_CLOSES_ALL},
  };
  /* A send the transport took only in part waits on the client link. */
  auto parked = [&] {
    pooltest::Pipe::limit() = 10;
    uint64_t id = peer_send();
    take(client);
    EXPECT_EQ(answer(id), "");
    return id;
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    uint64_t first = peer_send();
    EXPECT_EQ(answer(first), "ack");
    take(client); /* lost with the path */
    ice_upgrade_path_died(&core, client);
    ice_upgrade_path_died(&core, server);
    give_up_attempts();
    told();
    if (k.link_back) {
      ASSERT_NO_FATAL_FAILURE(handshake());
      ASSERT_NO_FATAL_FAILURE(settle());
      pump(client, server);
      ASSERT_EQ(server->resume.taken, 1u) << log();
    }
    core.tick += 2;
    uint64_t waiting = 0;
    switch (k.who) {
      case APP_CLOSES_LINK:
        waiting = parked();
        EXPECT_EQ(answer(request("connection.disconnect", index_of(client))), "ack");
        EXPECT_EQ(answer(waiting), "311 No connection.");
        break;
      case PEER_CLOSES_LINK:
        connection_close(&core, client); /* its end of stream */
        break;
      case PEER_CLOSES_ON_PURPOSE:
        /* Over a relay the peer says so before the session ends, which then ends no dead path. */
        client->via_relay = server->via_relay = 1;
        waiting = parked();
        connection_close_on_purpose(&core, server);
        pump(client, server);
        EXPECT_EQ(ice_upgrade_relay_path_ended(&core, client), 0) << "the peer's close taken for a dead path\n" << log();
        connection_close(&core, client); /* its end of stream */
        EXPECT_EQ(answer(waiting), "311 No connection.");
        break;
      case USER_CLOSES_ALL:
        EXPECT_EQ(answer(request("connection.disconnectAll", peerwire::Cbor().array(0).b)), "ack");
        break;
    }
    for (int t = 0; t < 3; t++) {
      core_tick(&core);
      ice_upgrade_periodic(&core);
      link_resume_periodic(&core);
    }
    EXPECT_EQ(dialling(), 0) << "the link closed on purpose is made again\n" << log();
    EXPECT_EQ(answer(peer_send()), "311 No connection.") << "a send waits for a link nobody makes";
    if (!k.link_back) {
      std::vector<News> heard = told();
      bool lost = false;
      for (const News &n : heard) lost |= n.luid == alice && !n.online && n.lost == 1;
      EXPECT_TRUE(lost) << "the app never heard its acknowledged frame is lost\n" << show(heard, alice);
    }
    give_up_attempts();
    for (vorn_context *c : {client, server}) {
      if (c->state == CTX_CONNECTED) connection_close(&core, c);
      take(c); /* what it said last, which no one reads */
    }
    ASSERT_NO_FATAL_FAILURE(handshake());
    ASSERT_NO_FATAL_FAILURE(settle());
    core.tick += ICE_RETURN_WAIT + 1;
    link_resume_periodic(&core);
    pooltest::LogCaptureClear();
  }
  core_set_maintenance(connection_maintenance);
}

}  // namespace

}  // namespace link_resume_test
