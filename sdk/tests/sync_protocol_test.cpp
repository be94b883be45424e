// The pieces sync's log lines and state are made of: short forms of peer keys and service
// ids, cursor keys and the in-memory cursors, per-session admission of method tasks, and the
// envelope with its peer sink.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "document-store/model/cbor.hpp"
#include "sdk/sync_protocol.hpp"

namespace sync_protocol_test {

using namespace vorn;

namespace {

// The length comes from size(), so NUL bytes inside the string are encoded too. The padded service
// id case needs that.
std::string hex(const std::string &bytes) {
  return to_hex(ByteView(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
}

// Sixteen digits, twice what a short form keeps, so a part that gets shortened shows up as
// 01234567.
const std::string H8 = "0123456789abcdef";

}  // namespace

TEST(SyncText, ShortFormsOfIdsAndKeys) {
  Peer p{Bytes(32, 0x1a), Bytes(32, 0xb2), Bytes(32, 0x7c), Bytes(32, 0), "dashboard", true};
  // The rsid becomes nine characters followed by 23 zero bytes, so the peer key case also covers a
  // padded service id. The name equals the protocol's, which is why the expected short key ends in
  // "dashboard" twice.
  std::copy_n("dashboard", 9, p.rsid.begin());
  // Where a service id can't be shown as text, its hex is still cut to eight digits: 1b5b324a6869
  // gives 1b5b324a, while 68ff69 is short enough to stay whole. Input that isn't hex comes back
  // uncut, however long.
  struct Case {
    const char *name;
    std::string (*fn)(std::string_view);
    std::string in, want;
  } cases[] = {
      {"short_hex: longer hex", short_hex, "0123456789", "01234567"},
      {"short_hex: exactly 8", short_hex, "01234567", "01234567"},
      {"short_hex: upper case is hex", short_hex, "ABCDEF0123", "ABCDEF01"},
      {"short_hex: a non-hex character", short_hex, "0123456789z", "0123456789z"},
      {"short_hex: empty", short_hex, "", ""},
      {"service id: odd length", service_id_text, "abc", "abc"},
      {"service id: one NUL", service_id_text, "00", ""},
      {"service id: text", service_id_text, "6869", "hi"},
      {"service id: padded name", service_id_text, hex(std::string("dash\0\0\0", 7)), "dash"},
      {"service id: invalid UTF-8 stays hex", service_id_text, "68ff69", "68ff69"},
      {"service id: cut sequence stays hex", service_id_text, "e282", "e282"},
      {"service id: control bytes stay hex", service_id_text, "1b5b324a6869", "1b5b324a"},
      {"service id: NUL inside stays hex", service_id_text, "610062", "610062"},
      {"service id: C1 control stays hex", service_id_text, "61c29b", "61c29b"},
      {"service id: accented name", service_id_text, "c3a9", "\xC3\xA9"},
      {"service id: not hex, long", service_id_text, "zz0123456789", "zz0123456789"},
      {"service id: not hex, hex-looking", service_id_text, "0123456789abcdeg", "0123456789abcdeg"},
      {"peer key", short_peer_key, peer_key(p), "1a1a1a1a>b2b2b2b2@7c7c7c7c/dashboard/dashboard"},
      {"no slash", short_peer_key, H8, "01234567"},
      {"no protocol", short_peer_key, H8 + ">" + H8 + "/6869", "01234567>01234567/hi"},
      {"short parts stay", short_peer_key, "ab>cd@ef/00/p", "ab>cd@ef//p"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.name;
}

TEST(SyncState, CursorsAreKeptPerIdentityRootAndPeer) {
  const Bytes luid{0x00, 0xab};
  const Hash root = sha256_digest(ByteView(luid.data(), luid.size()));
  EXPECT_EQ(cursor_key(luid, root, "k>e/y/p"), "00ab:" + root.to_hex() + ":k>e/y/p");
  // 32 bytes of luid and 32 of root make 64 digits each, and both colons stay even when the peer
  // key is empty.
  EXPECT_EQ(cursor_key(Bytes(32, 0xff), root, "").size(), 64u + 1 + 64 + 1);

  MemoryCursorStore cursors;
  struct Step {
    const char *peer;
    std::optional<uint64_t> set;
    uint64_t want;
  } steps[] = {
      {"a", std::nullopt, 0}, {"a", 10, 10}, {"a", 7, 7}, {"b", std::nullopt, 0}, {"b", 3, 3}, {"a", std::nullopt, 7},
  };
  // The steps share one store, so their order matters. Setting 7 after 10 must read back 7: a
  // cursor may move backwards. The last step reads "a" again after "b" was set, to show that
  // neither overwrites the other.
  for (const auto &s : steps) {
    if (s.set) rt::block_on(cursors.cursor_set(luid, root, s.peer, *s.set));
    EXPECT_EQ(rt::block_on(cursors.cursor_get(luid, root, s.peer)), s.want) << s.peer;
  }
  const Bytes other{0x00, 0xac};
  EXPECT_EQ(rt::block_on(cursors.cursor_get(other, root, "a")), 0u);
}

TEST(SyncState, AContactRunsAtMostFourMethodTasksInArrivalOrder) {
  auto gates = std::make_shared<ContactGates>();
  std::vector<ContactGates::Ticket> held;
  // Each ticket holds one of the contact's places for as long as it lives, so keeping them in the
  // vector leaves "alice" full.
  for (int i = 0; i < MAX_METHOD_TASKS_PER_CONTACT; ++i) held.push_back(rt::block_on(ContactGates::enter(gates, "alice")));
  EXPECT_EQ(gates->running("alice"), MAX_METHOD_TASKS_PER_CONTACT);

  // Two more wait; another contact does not.
  std::mutex mu;
  std::vector<int> order;
  // Everything the coroutine needs is passed as a parameter, which its frame keeps; captures would
  // live in the lambda object instead. The lock is declared after the ticket and so released
  // first: the number is recorded before the place is given up.
  auto waiter = [](std::shared_ptr<ContactGates> g, int n, std::mutex *m, std::vector<int> *out) -> rt::Task<void> {
    auto t = co_await ContactGates::enter(g, "alice");
    std::lock_guard<std::mutex> l(*m);
    out->push_back(n);
  };
  auto h5 = rt::spawn(waiter(gates, 5, &mu, &order));
  // Gives waiter 5 time to queue up before 6 is spawned. Without the pause the runtime could start
  // them in either order.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto h6 = rt::spawn(waiter(gates, 6, &mu, &order));
  auto other = rt::block_on(ContactGates::enter(gates, "bob"));
  // Time for a waiter that was wrongly let in to record itself before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_TRUE(order.empty());
  }
  // One freed place serves both waiters: 5 takes it, and its ticket ends with its task, which lets
  // 6 in.
  held.pop_back();
  rt::block_on(h5.join());
  rt::block_on(h6.join());
  EXPECT_EQ(order, (std::vector<int>{5, 6}));
  held.clear();
  EXPECT_EQ(gates->running("alice"), 0);
  EXPECT_EQ(gates->running("bob"), 1);
}

// Calls to a peer that never answers wait without a thread of the blocking pool, at most
// MAX_CALLS_PER_PEER at once: one more fails at once, unsent, while another peer's call goes.
TEST(SyncCalls, APeerHasAtMostFourCallsWaitingAndNoneHoldsAThread) {
  rt::Runtime runtime(rt::Runtime::Options{2, 64, std::chrono::milliseconds(10000)});
  std::atomic<int> sent{0};
  auto silent = std::make_shared<RpcClient>(), other = std::make_shared<RpcClient>();
  // Accepts the message and never answers, so a call stays waiting until its client is closed.
  silent->sink = [&](const CborItem &) -> SendResult {
    ++sent;
    return {};
  };
  other->sink = silent->sink;
  const Peer p{Bytes(32, 1), Bytes(32, 2), Bytes(32, 3), Bytes(32, 4), "dashboard", true};
  Peer q = p;
  q.rsid = Bytes(32, 5);
  auto context = peer_context_new(silent, p);
  std::vector<rt::JoinHandle<Result<CborItem, std::string>>> waiting;
  for (int i = 0; i < MAX_CALLS_PER_PEER; ++i)
    waiting.push_back(runtime.spawn(peer_context_call(context, "document.discover", CborItem::array())));
  // Sending happens on the runtime's threads, so this polls for up to five seconds (500 times 10
  // ms).
  for (int i = 0; i < 500 && sent < MAX_CALLS_PER_PEER; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(sent, MAX_CALLS_PER_PEER);
  EXPECT_EQ(runtime.blocking_threads(), 0u) << "a call waiting on a peer holds a thread";

  // The call returns although the peer is silent, and the unchanged count below shows that nothing
  // was sent for it.
  auto one_more = runtime.block_on(peer_context_call(context, "document.discover", CborItem::array()));
  ASSERT_FALSE(one_more);
  EXPECT_EQ(one_more.error(), "too many calls waiting on the peer");
  EXPECT_EQ(sent, MAX_CALLS_PER_PEER);
  auto elsewhere = runtime.spawn(peer_context_call(peer_context_new(other, q), "document.discover", CborItem::array()));
  for (int i = 0; i < 500 && sent <= MAX_CALLS_PER_PEER; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sent, MAX_CALLS_PER_PEER + 1) << "another peer's room is its own";

  // The link goes: every waiting call ends, and room is made again.
  rpc_client_close(*silent);
  rpc_client_close(*other);
  for (auto &h : waiting) {
    auto r = runtime.block_on(h.join());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "disconnected from vorn-core");
  }
  EXPECT_FALSE(runtime.block_on(elsewhere.join()));
  EXPECT_EQ(context->calls->load(), 0);
}

TEST(SyncWire, APeerSinkQueuesOneEncodedMapPerMessage) {
  auto queue = std::make_shared<OutgoingQueue>();
  Peer p{Bytes(32, 1), Bytes(32, 2), Bytes(32, 3), Bytes(32, 4), "dashboard", true};
  MessageSink sink = peer_session_sink(queue, p);
  // Entries keep their order (not sorted), lengths are definite.
  CborItem msg = cbor_text_map({{"op", CborItem::text("document.pull")},
                                {"args", CborItem::array({CborItem::integer(1)})},
                                {"id", CborItem::integer(3)}});
  ASSERT_TRUE(sink(msg).ok());
  auto f = queue->try_pop();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->peer, p);
  // a3 opens a map of three entries, 62 and 6d are texts of 2 and 13 bytes, 81 is an array of one
  // item.
  const Bytes want = {0xa3, 0x62, 'o', 'p', 0x6d, 'd', 'o', 'c', 'u', 'm', 'e', 'n', 't', '.', 'p', 'u', 'l', 'l',
                      0x64, 'a', 'r', 'g', 's', 0x81, 0x01, 0x62, 'i', 'd', 0x03};
  EXPECT_EQ(f->data, want);

  // Arriving data: indefinite lengths are read, bytes after the item ignored, 256 levels kept.
  Bytes indefinite = {0xbf, 0x63, 'f', 'i', 'n', 0x07, 0xff, 0x00, 0x01};
  auto read = decode_envelope(indefinite);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, cbor_text_map({{"fin", CborItem::integer(7)}}));
  // 257 nested one-item arrays around a zero are refused; taking one byte off the front leaves
  // 256, which are read.
  Bytes deep(257, 0x81);
  deep.push_back(0x00);
  EXPECT_FALSE(decode_envelope(deep).ok());
  deep.erase(deep.begin());
  EXPECT_TRUE(decode_envelope(deep).ok());

  // An envelope has to be a map. This is checked while the queue is still open, so the refusal
  // can't come from closing it.
  EXPECT_FALSE(sink(CborItem::array()).ok());
  queue->close();
  auto closed = sink(msg);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind(), SdkError::Kind::Disconnected);
}

}  // namespace sync_protocol_test
