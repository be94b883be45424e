// What a peer gets from discover, find and pull: a store laid out row by row with chosen
// receive times, asked through the server on the peer's session, answers compared exactly.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "document-store/persistence/tests/support/forwarding_persistence.hpp"
#include "document-store/engine/store_sync.hpp"
#include "document-store/engine/tests/support/store_fixture.hpp"
#include "sdk/tests/support/sync_peers.hpp"

namespace sync_methods_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

const Bytes UA = id_bytes(0xa1);  // the serving identity
const Bytes LA = id_bytes(0x1a);  // its local identity the requester is connected through
const Bytes LX = id_bytes(0x1b);  // another local identity of the same store
const Bytes UR = id_bytes(0xb2);  // the requester
const Bytes UX = id_bytes(0xc3);  // someone else

CborItem Tx(const std::string &s) { return CborItem::text(s); }
CborItem By(const Bytes &b) { return CborItem::bytes(b); }
CborItem In(Int128 v) { return CborItem::integer(v); }
CborItem Ar(CborArray a) { return CborItem::array(std::move(a)); }
CborItem Mp(std::vector<std::pair<std::string, CborItem>> e) { return cbor_text_map(std::move(e)); }
CborItem shared_with_requester() { return Mp({{"users", Mp({{to_hex(ByteView(UR.data(), UR.size())), CborItem::boolean(true)}})}}); }

// The storage with a switch that fails every read a method makes, counting the log heads read.
class SwitchedStorage final : public ForwardingPersistence {
 public:
  using ForwardingPersistence::ForwardingPersistence;
  std::atomic<bool> failing{false};
  std::atomic<size_t> heads_read{0};

  rt::Task<PersistResult<std::vector<LogHead>>> log_heads_since(int64_t since, size_t at_least) override {
    auto heads = co_await in_->log_heads_since(since, at_least);
    if (heads) heads_read += heads->size();
    co_return heads;
  }

  rt::Task<PersistResult<QueryRows>> query_documents(std::vector<FilterPredicate> p) override {
    if (failing) return refused<QueryRows>();
    return in_->query_documents(std::move(p));
  }
  rt::Task<PersistResult<std::vector<LogEntry>>> log_since(Hash h, int64_t s) override {
    if (failing) return refused<std::vector<LogEntry>>();
    return in_->log_since(h, s);
  }

 private:
  template <class T>
  static rt::Task<PersistResult<T>> refused() {
    co_return fail(PersistenceError::backend("sqlite: disk I/O error"));
  }
};

class SyncMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    side_ = std::make_unique<SyncSide>(0x11, UA, LA, [this](std::shared_ptr<Persistence> p) {
      storage_ = std::make_shared<SwitchedStorage>(std::move(p));
      return storage_;
    });
    session_ = rpc_server_open_session(side_->server);
    std::lock_guard<std::mutex> l(side_->sessions->mu);
    side_->sessions->peers[session_] = Peer{LA, UR, id_bytes(0x72), id_bytes(0x73), "dashboard", true};
  }

  // A stored row and its log entries, received at the given times (ascending across the test,
  // as the store's clock would give them).
  void put(const Hash &h, std::vector<std::pair<std::string, CborItem>> fields, const Bytes &luid,
           std::vector<int64_t> received, const std::string &type = "memo", bool trashed = false) {
    WriteBatch w;
    stage(w, h, std::move(fields), luid, std::move(received), type, trashed);
    ASSERT_TRUE(rt::block_on(side_->persistence->write_batch(std::move(w))).ok());
  }
  // The same into a batch, for many rows written at once.
  static void stage(WriteBatch &w, const Hash &h, std::vector<std::pair<std::string, CborItem>> fields,
                    const Bytes &luid, std::vector<int64_t> received, const std::string &type = "memo",
                    bool trashed = false) {
    fields.insert(fields.begin(), {"_type", Tx(type)});
    Document doc(cbor_text_map(std::move(fields)).as_map());
    if (trashed)
      w.put_trash(TrashEntry{h, doc, luid, h, type, UA, 1, h});
    else
      w.put_document(h, StoredDocument{doc, luid, h});
    for (size_t i = 0; i < received.size(); ++i) {
      LogEntry e;
      e.hash = i == 0 ? h : sha256_digest(ByteView(h.view().data(), 32 - i));
      if (i > 0) e.prev = h;
      e.root = h;
      e.doc_type = type;
      e.time = 1000 + static_cast<int64_t>(i);
      e.received_at = received[i];
      e.cbor = encode_cbor(doc.item());
      w.append_log(std::move(e));
    }
  }

  // The final reply to one request on `session`.
  CborItem call(const std::string &op, CborItem args, uint64_t session = 0) {
    auto reply = std::make_shared<std::promise<CborItem>>();
    auto got = reply->get_future();
    MessageSink sink = [reply](const CborItem &m) -> SendResult {
      reply->set_value(m);
      return {};
    };
    CborItem msg = Mp({{"op", Tx(op)}, {"args", std::move(args)}, {"id", In(7)}});
    rpc_server_handle_message(side_->server, msg, sink, session ? session : session_);
    if (got.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << op << ": no reply";
      return CborItem::null();
    }
    return got.get();
  }

  // "received at …" of each edit of an ack, or "err <code> <msg>".
  static std::string answer(const CborItem &reply) {
    if (reply.get("err") != nullptr) {
      const CborItem &data = *reply.get("data");
      return "err " + int128_to_string(data.get("code")->as_integer()) + " " + data.get("msg")->as_text();
    }
    const CborItem *data = reply.get("data");
    if (data == nullptr || !data->is_array()) return "not a list";
    std::string out = "[";
    for (const auto &e : data->as_array()) {
      if (out.size() > 1) out += " ";
      out += int128_to_string(e.get("receivedAt")->as_integer());
    }
    return out + "]";
  }

  std::unique_ptr<SyncSide> side_;
  std::shared_ptr<SwitchedStorage> storage_;
  uint64_t session_ = 0;
};

Hash H(uint8_t b) { return *Hash::from_bytes(ByteView(id_bytes(b).data(), 32)); }

}  // namespace

TEST_F(SyncMethods, AnswerWhatTheRequesterMaySeeAndNothingElse) {
  const Hash d1 = H(0xd1), d2 = H(0xd2), d4 = H(0xd4), d5 = H(0xd5), d6 = H(0xd6), t1 = H(0xe1), t2 = H(0xe2);
  const Hash self_root = *Hash::from_bytes(ByteView(UR.data(), 32));
  // Discover's candidates.
  put(d5, {{"uid", By(UA)}}, LA, {5});                                               // not shared
  put(d1, {{"uid", By(UA)}, {"share", shared_with_requester()}}, LA, {10, 20});       // shared by name
  put(d2, {{"uid", By(UR)}, {"share", Mp({{"self", CborItem::boolean(true)},
                                           {"users", shared_with_requester().as_map()[0].value}})}},
      LA, {30});                                                                       // named and its own
  put(self_root, {{"uid", By(UX)}, {"share", Mp({{"self", CborItem::boolean(true)}})}}, LA, {40});  // its root
  put(d4, {{"uid", By(UA)}, {"share", shared_with_requester()}}, LX, {50});           // another luid
  put(d6, {{"uid", By(UA)}, {"share", shared_with_requester()}}, LA, {60});           // a second match for find
  put(t1, {{"uid", By(UA)}, {"share", shared_with_requester()}}, LA, {70}, "memo", true);  // trashed, shared
  put(t2, {{"uid", By(UA)}, {"share", Tx("share")}}, LA, {80}, "memo", true);              // trashed, text share

  // Pull's tree: p <- c1 (visible; p names it as its parent too: a cycle), p <- c2 (private)
  // <- g1 (visible); trashed under p: tc (visible) <- tg (visible), and tp (private).
  const Hash p = H(0x50), c1 = H(0x51), c2 = H(0x52), g1 = H(0x53), tc = H(0x54), tg = H(0x55), tp = H(0x56);
  put(p, {{"uid", By(UA)}, {"parent", By(c1.to_bytes())}, {"share", shared_with_requester()}}, LA, {100}, "folder");
  put(c1, {{"uid", By(UA)}, {"parent", By(p.to_bytes())}, {"share", shared_with_requester()}}, LA, {110});
  put(c2, {{"uid", By(UA)}, {"parent", By(p.to_bytes())}}, LA, {120});
  put(g1, {{"uid", By(UA)}, {"parent", By(c2.to_bytes())}, {"share", shared_with_requester()}}, LA, {130});
  put(tc, {{"uid", By(UA)}, {"parent", By(p.to_bytes())}, {"share", shared_with_requester()}}, LA, {140}, "memo",
      true);
  put(tg, {{"uid", By(UA)}, {"parent", By(tc.to_bytes())}, {"share", shared_with_requester()}}, LA, {150}, "memo",
      true);
  put(tp, {{"uid", By(UA)}, {"parent", By(p.to_bytes())}}, LA, {160}, "memo", true);

  const CborItem root31 = By(Bytes(31, 0x50));
  struct Case {
    const char *name;
    const char *op;
    CborItem args;
    std::string want;
  } cases[] = {
      {"discover, no since", "document.discover", Ar({}), "[10 20 30 40 60 70 100 110 130 140 150]"},
      {"discover, negative since", "document.discover", Ar({In(-5)}), "[10 20 30 40 60 70 100 110 130 140 150]"},
      {"discover, text since", "document.discover", Ar({Tx("x")}), "[10 20 30 40 60 70 100 110 130 140 150]"},
      {"discover, args not a list", "document.discover", Mp({}), "[10 20 30 40 60 70 100 110 130 140 150]"},
      {"discover since a middle one", "document.discover", Ar({In(40)}), "[60 70 100 110 130 140 150]"},
      {"discover since the newest", "document.discover", Ar({In(150)}), "[]"},
      {"find: the first visible of two", "document.find", Ar({Tx("memo"), By(UA)}), "[10 20]"},
      {"find: since", "document.find", Ar({Tx("memo"), By(UA), In(10)}), "[20]"},
      {"find: its root names the requester", "document.find", Ar({Tx("memo"), By(UX)}), "[40]"},
      {"find: nobody's", "document.find", Ar({Tx("memo"), By(id_bytes(0xee))}), "[]"},
      {"find: type not text", "document.find", Ar({In(1), By(UA)}),
       "err 400 expected [type: string, uid: bytes, since?]"},
      {"find: uid not bytes", "document.find", Ar({Tx("memo"), Tx("abc")}),
       "err 400 expected [type, uid: bytes, since?]"},
      {"find: args not a list", "document.find", Mp({}), "err 400 args must be array"},
      {"pull: visible tree", "document.pull", Ar({By(p.to_bytes())}), "[100 110 130 140 150]"},
      {"pull: since", "document.pull", Ar({By(p.to_bytes()), In(110)}), "[130 140 150]"},
      {"pull: limit 2", "document.pull", Ar({By(p.to_bytes()), In(0), Mp({{"limit", In(2)}})}), "[100 110]"},
      {"pull: limit 0", "document.pull", Ar({By(p.to_bytes()), In(0), Mp({{"limit", In(0)}})}), "[]"},
      {"pull: negative limit is none", "document.pull", Ar({By(p.to_bytes()), In(0), Mp({{"limit", In(-1)}})}),
       "[100 110 130 140 150]"},
      {"pull: type", "document.pull", Ar({By(p.to_bytes()), In(0), Mp({{"type", Tx("memo")}})}),
       "[110 130 140 150]"},
      {"pull: a private root", "document.pull", Ar({By(c2.to_bytes())}), "[]"},
      {"pull: a trashed shared root", "document.pull", Ar({By(tc.to_bytes())}), "[140 150]"},
      {"pull: another luid's root", "document.pull", Ar({By(d4.to_bytes())}), "[]"},
      {"pull: nobody stores it", "document.pull", Ar({By(Bytes(32, 0x99))}), "[]"},
      {"pull: 31-byte root", "document.pull", Ar({root31}), "err 400 expected [root: 32 bytes, since?, opts?]"},
      {"pull: no root", "document.pull", Ar({}), "err 400 expected [root: 32 bytes, since?, opts?]"},
      {"pull: args not a list", "document.pull", Mp({}), "err 400 args must be array"},
  };
  for (const auto &c : cases) EXPECT_EQ(answer(call(c.op, c.args)), c.want) << c.name;
}

TEST_F(SyncMethods, AnUnknownSessionIsRefusedByEveryMethod) {
  // A session of the server that no peer was linked to.
  const uint64_t stranger = rpc_server_open_session(side_->server);
  const std::string line = "[sync] discover: unknown session " + std::to_string(stranger) + "\n";
  for (const char *op : {"document.discover", "document.find", "document.pull"}) {
    ::testing::internal::CaptureStderr();
    const std::string got = answer(call(op, Ar({}), stranger));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, "err 403 unknown session") << op;
    const bool discover = std::string(op) == "document.discover";
    EXPECT_EQ(err.find(line) != std::string::npos, discover) << op << ": " << err;
  }
}

TEST_F(SyncMethods, AStorageFailureAnswersAnEmptyList) {
  const Hash d1 = H(0xd1);
  put(d1, {{"uid", By(UA)}, {"share", shared_with_requester()}}, LA, {10});
  ASSERT_EQ(answer(call("document.discover", Ar({}))), "[10]");
  storage_->failing = true;
  EXPECT_EQ(answer(call("document.discover", Ar({}))), "[]");
  EXPECT_EQ(answer(call("document.find", Ar({Tx("memo"), By(UA)}))), "[]");
  EXPECT_EQ(answer(call("document.pull", Ar({By(d1.to_bytes())}))), "[]");
}

// Discover reads the logs of all its documents together: with more of them than one storage
// statement takes, the answer is every shared edit once, by receive time, and edits sharing a
// receive time (an older store's log may hold them) come in candidate order: the document shared
// by name before the requester's own, though the own one was stored first.
TEST_F(SyncMethods, DiscoverOfManyDocumentsKeepsReceiveThenCandidateOrder) {
  std::string all, later;
  for (int i = 0; i < 600; ++i) {
    const uint8_t seed[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    const bool shared = i % 6 != 0;
    const int64_t t = 10 * i + 10;
    put(sha256_digest(ByteView(seed, 2)), {{"uid", By(UA)}, {"share", shared ? shared_with_requester() : Mp({})}},
        LA, {t, t + 5});
    if (!shared) continue;
    for (const int64_t received : {t, t + 5})
      for (std::string *list : {&all, &later})
        if (list == &all || received > 3000) {
          if (!list->empty()) *list += ' ';
          *list += std::to_string(received);
        }
  }
  const Hash own = H(0xe7), named = H(0xe8);
  put(own, {{"uid", By(UR)}, {"share", Mp({{"self", CborItem::boolean(true)}})}}, LA, {20000});
  put(named, {{"uid", By(UA)}, {"share", shared_with_requester()}}, LA, {20001});
  sql_exec(side_->dir + "/ds.db", "UPDATE _ds_log SET received_at = 20000 WHERE received_at = 20001");

  const CborItem reply = call("document.discover", Ar({}));
  EXPECT_EQ(answer(reply), "[" + all + " 20000 20000]");
  const CborArray &edits = reply.get("data")->as_array();
  ASSERT_GE(edits.size(), 2u);
  EXPECT_EQ(edits[edits.size() - 2].get("hash")->as_bytes(), named.to_bytes());
  EXPECT_EQ(edits.back().get("hash")->as_bytes(), own.to_bytes());
  EXPECT_EQ(answer(call("document.discover", Ar({In(3000)}))), "[" + later + " 20000 20000]");
}

// A catch-up in many replies reads the log about once over: each reply reads the heads up to
// where it fills and a few past, not every head after its since.
TEST_F(SyncMethods, ACatchUpInManyRepliesReadsTheLogAboutOnce) {
  constexpr int kDocuments = 2000;
  for (int i = 0; i < kDocuments; ++i) {
    const uint8_t seed[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    put(sha256_digest(ByteView(seed, 2)), {{"uid", By(UA)}, {"share", i % 2 ? shared_with_requester() : Mp({})}}, LA,
        {10 * i + 10});
  }
  const size_t entry_bytes = (*rt::block_on(side_->persistence->log_last()))->bytes;
  storage_->heads_read = 0;
  size_t sent = 0, replies = 0;
  for (uint64_t since = 0;; ++replies) {
    auto reply = rt::block_on(discover_edits(*side_->store, SyncRequester{UR, LA}, since, 20 * entry_bytes));
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    if (reply->empty()) break;
    sent += reply->size();
    since = static_cast<uint64_t>(reply->back().received_at);
  }
  EXPECT_EQ(sent, kDocuments / 2u);
  EXPECT_GE(replies, 40u);
  EXPECT_LE(storage_->heads_read.load(), 2u * kDocuments);
}

// A reply stops before 3 MiB between receive times; an edit that could never fit is left out
// with a line, and the puller's next ask (since the last one sent) gets the rest.
TEST_F(SyncMethods, RepliesStayUnderTheFrameLimit) {
  const Hash big = H(0x60), huge = H(0x61), after = H(0x62);
  auto padded = [](size_t n) { return Tx(std::string(n, 'x')); };
  // Two entries of 1.2 MiB share one receive time (as an older store's log may hold them): a
  // cut never falls between them.
  put(big, {{"uid", By(UA)}, {"share", shared_with_requester()}, {"pad", padded(1200 * 1024)}}, LA, {10, 20, 21});
  sql_exec(side_->dir + "/ds.db", "UPDATE _ds_log SET received_at = 20 WHERE received_at = 21");
  put(huge, {{"uid", By(UA)}, {"share", shared_with_requester()}, {"pad", padded(3200 * 1024)}}, LA, {30});
  put(after, {{"uid", By(UA)}, {"share", shared_with_requester()}}, LA, {40});

  ::testing::internal::CaptureStderr();
  const CborItem first = call("document.discover", Ar({}));
  EXPECT_EQ(answer(first), "[10]");
  EXPECT_LE(encode_cbor(*first.get("data")).size(), MAX_SYNC_REPLY_BYTES);
  EXPECT_EQ(answer(call("document.discover", Ar({In(10)}))), "[20 20 40]");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[sync] edit " + huge.to_hex().substr(0, 12)), std::string::npos) << err;
}

// Where a reply's budget or its count of changes runs out inside a run of equal receive times
// (an older store's log may hold them), the reply takes the whole run: the puller asks next
// from that time, so the rest of the run would never come.
TEST_F(SyncMethods, DiscoverNeverCutsARunOfEqualReceiveTimes) {
  for (uint8_t i = 0; i < 6; ++i)
    put(H(static_cast<uint8_t>(0x70 + i)), {{"uid", By(UA)}, {"share", shared_with_requester()}, {"n", In(i)}}, LA,
        {10 + 10 * i});
  sql_exec(side_->dir + "/ds.db", "UPDATE _ds_log SET received_at = 20 WHERE received_at IN (30, 40)");
  auto heads = rt::block_on(side_->persistence->log_heads_since(0, SIZE_MAX));
  ASSERT_TRUE(heads.ok());
  size_t one = 0;
  for (const LogHead &h : *heads) one = std::max(one, h.bytes);
  struct Case {
    const char *what;
    size_t budget, most;
    const char *replies;
  };
  const Case cases[] = {
      {"a budget of one entry", one, SIZE_MAX, "[10 20 20 20][50 60]"},
      {"one change a reply", SIZE_MAX, 1, "[10][20 20 20][50][60]"},
      {"two changes a reply", SIZE_MAX, 2, "[10 20 20 20][50 60]"},
  };
  for (const Case &c : cases) {
    // Followed from reply to reply, as a puller does.
    std::string replies;
    size_t taken = 0;
    for (uint64_t since = 0;;) {
      auto got = rt::block_on(discover_edits(*side_->store, SyncRequester{UR, LA}, since, c.budget, c.most));
      ASSERT_TRUE(got.ok()) << c.what;
      if (got->empty()) break;
      replies += "[";
      for (const LogEntry &e : *got) replies += (replies.back() == '[' ? "" : " ") + std::to_string(e.received_at);
      replies += "]";
      taken += got->size();
      since = static_cast<uint64_t>(got->back().received_at);
    }
    EXPECT_EQ(taken, 6u) << c.what << ": " << replies;
    EXPECT_EQ(replies, c.replies) << c.what;
  }
}

// A catch-up's first reply comes as soon on a large store as on a small one: the server sends
// about a thousand changes a reply, ending between receive times, and a puller asking on from
// each reply's last one gets every change once.
TEST_F(SyncMethods, DiscoverRepliesCarryAboutAThousandChangesAndTheRestFollows) {
  constexpr int kChanges = static_cast<int>(MAX_DISCOVER_REPLY_CHANGES) + 80;
  WriteBatch rows;
  for (int i = 0; i < kChanges; ++i) {
    const uint8_t seed[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    stage(rows, sha256_digest(ByteView(seed, 2)), {{"uid", By(UA)}, {"share", shared_with_requester()}}, LA,
          {10 * i + 10});
  }
  ASSERT_TRUE(rt::block_on(side_->persistence->write_batch(std::move(rows))).ok());
  // A run of one receive time across the count where the first reply stops.
  const int64_t run = 10 * (static_cast<int64_t>(MAX_DISCOVER_REPLY_CHANGES) - 2) + 10;
  sql_exec(side_->dir + "/ds.db", "UPDATE _ds_log SET received_at = " + std::to_string(run) +
                                      " WHERE received_at > " + std::to_string(run) + " AND received_at <= " +
                                      std::to_string(run + 40));
  std::vector<size_t> sizes;
  std::set<Bytes> got;
  for (int64_t since = 0;;) {
    const CborItem reply = call("document.discover", Ar({In(since)}));
    const CborItem *data = reply.get("data");
    ASSERT_TRUE(data != nullptr && data->is_array()) << answer(reply);
    if (data->as_array().empty()) break;
    sizes.push_back(data->as_array().size());
    for (const CborItem &e : data->as_array()) {
      EXPECT_GT(static_cast<int64_t>(e.get("receivedAt")->as_integer()), since);
      EXPECT_TRUE(got.insert(e.get("hash")->as_bytes()).second) << "sent twice";
    }
    since = static_cast<int64_t>(data->as_array().back().get("receivedAt")->as_integer());
    ASSERT_LE(sizes.size(), 3u);
  }
  EXPECT_EQ(got.size(), static_cast<size_t>(kChanges));
  EXPECT_EQ(sizes, (std::vector<size_t>{MAX_DISCOVER_REPLY_CHANGES + 3, 77}));
}

// A peer's mark past one write never passes a later one: writes are received on this store's
// clock, one apart at least, whatever time the caller gave the document.
TEST_F(SyncMethods, LocalWritesAreReceivedOnTheStoresOwnClock) {
  const int64_t t0 = static_cast<int64_t>(now_millis());
  std::vector<Hash> made;
  for (int i = 0; i < 3; ++i) {
    Document doc(
        cbor_text_map({{"uid", By(UA)}, {"n", In(i)}, {"share", shared_with_requester()}, {"time", In(5)}}).as_map());
    auto h = rt::block_on(side_->store->create_document(std::move(doc), "memo", LA));
    ASSERT_TRUE(h.ok()) << h.error().to_string();
    made.push_back(*h);
  }
  std::vector<int64_t> received;
  for (const Hash &h : made) {
    auto log = *rt::block_on(side_->persistence->log_for_root(h));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].time, 5);
    received.push_back(log[0].received_at);
  }
  EXPECT_GE(received[0], t0);
  EXPECT_LT(received[0], received[1]);
  EXPECT_LT(received[1], received[2]);
  EXPECT_EQ(answer(call("document.discover", Ar({In(received[0])}))),
            "[" + std::to_string(received[1]) + " " + std::to_string(received[2]) + "]");
}

}  // namespace sync_methods_test
