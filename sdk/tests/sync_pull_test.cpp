// Pulling from a peer: passes and their marks against a scripted peer, the check of each
// pulled edit, and real stores syncing through peer sinks (relays, deletions, big histories).
#include <gtest/gtest.h>

#include <algorithm>

#include "document-store/engine/tests/support/store_fixture.hpp"
#include "document-store/persistence/tests/support/forwarding_persistence.hpp"
#include "sdk/tests/support/sync_peers.hpp"

namespace sync_pull_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

const Bytes UA = id_bytes(0xa1), LA = id_bytes(0x1a);
const Bytes UB = id_bytes(0xb2), LB = id_bytes(0x2b);
const Bytes UC = id_bytes(0xc3), LC = id_bytes(0x3c);

std::string hex_of(const Bytes &b) { return to_hex(ByteView(b.data(), b.size())); }
CborItem users(std::initializer_list<const Bytes *> who) {
  std::vector<std::pair<std::string, CborItem>> e;
  for (const Bytes *b : who) e.push_back({hex_of(*b), CborItem::boolean(true)});
  return M({{"users", M(std::move(e))}});
}

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

// A peer whose discover and pull answer what the test scripts, keeping every argument list.
struct ScriptedPeer {
  using Script = std::function<CborItem(const CborItem &args, size_t call)>;
  RpcServer server = rpc_server_new();
  std::mutex mu;
  std::vector<CborItem> discovers, pulls;
  Script on_discover = [](const CborItem &, size_t) { return CborItem::array(); };
  Script on_pull = [](const CborItem &, size_t) { return CborItem::array(); };
  bool hold_first_discover = false;
  int fail_discovers = 0;  // the first this many answer an error
  std::optional<RequestContext> held;

  ScriptedPeer() {
    rpc_server_register(server, "document.discover", [this](Request r, RequestContext ctx) {
      std::unique_lock<std::mutex> l(mu);
      discovers.push_back(r.args);
      if (hold_first_discover && discovers.size() == 1) {
        held = ctx;
        return;
      }
      if (discovers.size() <= static_cast<size_t>(fail_discovers)) {
        l.unlock();
        respond_error(ctx, 503, "busy");
        return;
      }
      CborItem reply = on_discover(r.args, discovers.size());
      l.unlock();
      respond_ok(ctx, std::move(reply));
    });
    rpc_server_register(server, "document.pull", [this](Request r, RequestContext ctx) {
      std::unique_lock<std::mutex> l(mu);
      pulls.push_back(r.args);
      CborItem reply = on_pull(r.args, pulls.size());
      l.unlock();
      respond_ok(ctx, std::move(reply));
    });
  }
  size_t discover_count() {
    std::lock_guard<std::mutex> l(mu);
    return discovers.size();
  }
  // "[a b]" of each argument list seen, integers only, roots as their first byte.
  std::string seen(const std::vector<CborItem> &calls) {
    std::lock_guard<std::mutex> l(mu);
    std::string out;
    for (const auto &c : calls) {
      out += "[";
      for (const auto &a : c.as_array()) {
        if (out.back() != '[') out += " ";
        if (a.is_bytes()) out += 'r';
        out += a.is_bytes() ? std::to_string(a.as_bytes()[0]) : int128_to_string(a.as_integer());
      }
      out += "]";
    }
    return out;
  }
};

CborItem reply_of(std::vector<SignedEdit> edits) { return serialize_signed_edit(edits); }

// An edit whose bytes do not hash to its claimed hash: never taken in.
SignedEdit junk(std::optional<uint64_t> received, uint64_t time = 1) {
  SignedEdit e;
  e.data = encode_cbor(M({{"junk", I(static_cast<int64_t>(time))}}));
  e.time = time;
  e.received_at = received;
  return e;
}

// A well-formed genesis nobody signed: refused where a verifier is installed.
SignedEdit unsigned_genesis(uint64_t received) {
  SignedEdit e;
  e.data = encode_cbor(M({{"uid", B(UA)}, {"_type", T("memo")}, {"time", I(5)}}));
  e.hash = sha256_digest(ByteView(e.data.data(), e.data.size()));
  e.time = 5;
  e.received_at = received;
  return e;
}

// The logged genesis of a document made on `origin`, as its store would send it.
SignedEdit genesis_from(SyncSide &origin, const Hash &root, std::optional<uint64_t> received) {
  SignedEdit e = clone_log_entry(origin.log(root).at(0));
  e.received_at = received;
  return e;
}

struct PullFixture : ::testing::Test {
  SyncSide a{0x11, UA, LA};  // makes real edits to script with
  SyncSide b{0x22, UB, LB};  // pulls
  ScriptedPeer peer;
  SessionPeers unused;
  std::unique_ptr<SyncLink> link;
  void SetUp() override {
    b.knows(a);
    link = std::make_unique<SyncLink>(b, peer.server, LA, UA);
    link->link(unused);
  }
  uint64_t cursor(const Hash &root) { return rt::block_on(b.sync->cursors->cursor_get(LB, root, link->key())); }
};

}  // namespace

TEST_F(PullFixture, RequestsDuringAPassFoldIntoExactlyOneMorePass) {
  schedule_pull(b.sync, "no such peer");
  peer.hold_first_discover = true;
  schedule_pull(b.sync, link->key());
  ASSERT_TRUE(eventually([&] { return peer.discover_count() == 1; }));
  for (int i = 0; i < 3; ++i) schedule_pull(b.sync, link->key());
  {
    std::lock_guard<std::mutex> l(peer.mu);
    respond_ok(*peer.held, CborItem::array());
  }
  link->wait_idle();
  EXPECT_EQ(peer.discover_count(), 2u);
  std::lock_guard<std::mutex> l(b.roots_mu);
  EXPECT_EQ(b.after_pull, (std::vector<bool>{false, false}));
}

TEST_F(PullFixture, TheDiscoverMarkRisesWithEveryEditReceivedApplied) {
  const Hash m = a.create({{"title", T("m")}, {"share", users({&UB})}});
  {
    std::lock_guard<std::mutex> l(b.sync->peers_mu);
    b.sync->peers[link->key()].last_discover = 4;
  }
  // Applied or not, each edit's receivedAt raises the mark; one without counts by its time.
  peer.on_discover = [&](const CborItem &, size_t call) {
    if (call == 1) return reply_of({junk(5), genesis_from(a, m, 9), junk(7)});
    if (call == 3) return reply_of({junk(std::nullopt, 12)});
    return CborItem::array();
  };
  link->pull();
  EXPECT_EQ(link->last_discover(), 9u);
  link->pull();
  EXPECT_EQ(link->last_discover(), 12u);
  EXPECT_EQ(peer.seen(peer.discovers), "[4][9][9][12]");
  EXPECT_TRUE(b.holds(m));
  std::lock_guard<std::mutex> l(b.roots_mu);
  EXPECT_EQ(b.after_pull, (std::vector<bool>{true, false}));
}

// A catch-up longer than any fixed number of replies, after a discover that failed twice: one
// pass follows it to the end, over changes held here already (a peer back online asks from the
// start) as over new ones.
TEST_F(PullFixture, OnePassFollowsRepliesWhileTheyMoveTheMarkAndTriesAFailedCallAgain) {
  constexpr uint64_t kReplies = 90;
  std::vector<SignedEdit> made;
  for (uint64_t i = 0; i < kReplies; ++i) {
    const Hash h = a.create({{"title", T("m")}, {"n", I(static_cast<int64_t>(i))}, {"share", users({&UB})}});
    made.push_back(genesis_from(a, h, i + 1));
    if (i % 2 == 0) {
      ASSERT_TRUE(rt::block_on(inject_pulled_edit(b.sync, made.back(), LB)));
    }
  }
  peer.fail_discovers = 2;
  peer.on_discover = [&](const CborItem &args, size_t) {
    const auto since = static_cast<uint64_t>(args.as_array()[0].as_integer());
    return since < kReplies ? reply_of({made[since]}) : CborItem::array();
  };
  link->pull();
  EXPECT_EQ(link->last_discover(), kReplies);
  EXPECT_EQ(peer.discover_count(), kReplies + 3);
  for (const SignedEdit &e : made) EXPECT_TRUE(b.holds(e.hash));
  std::lock_guard<std::mutex> l(b.roots_mu);
  EXPECT_EQ(b.after_pull.size(), 1u);
}

// A peer that answers every call with changes held here already, or with bytes that are no
// change, each a millisecond past the mark it was asked from: the pass ends all the same, its
// discover and its pulls of a root alike, and the next pass goes on from where it stopped.
TEST_F(PullFixture, APeerAnsweringNothingNewWithEverLaterTimesCannotKeepAPassGoing) {
  constexpr uint64_t kEndless = 300;  // the double's own end, so the old loop ends too
  const Hash m = a.create({{"title", T("m")}, {"share", users({&UB})}});
  ASSERT_TRUE(rt::block_on(inject_pulled_edit(b.sync, genesis_from(a, m, std::nullopt), LB)));
  b.roots = {m};
  const auto answer = [&](uint64_t since) {
    if (since >= kEndless) return CborItem::array();
    return since % 2 ? reply_of({genesis_from(a, m, since + 1)}) : reply_of({genesis_from(a, m, since + 1), junk(since + 1)});
  };
  peer.on_discover = [&](const CborItem &args, size_t) {
    return answer(static_cast<uint64_t>(args.as_array()[0].as_integer()));
  };
  peer.on_pull = [&](const CborItem &args, size_t) {
    return answer(static_cast<uint64_t>(args.as_array()[1].as_integer()));
  };
  ::testing::internal::CaptureStderr();
  link->pull();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_LE(peer.discover_count(), 8u) << err;
  {
    std::lock_guard<std::mutex> l(peer.mu);
    EXPECT_LE(peer.pulls.size(), 8u) << err;
  }
  const uint64_t first = link->last_discover();
  EXPECT_GT(first, 0u);
  EXPECT_NE(err.find("brought nothing new; the pass ends"), std::string::npos) << err;
  ::testing::internal::CaptureStderr();
  link->pull();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_GT(link->last_discover(), first);
  EXPECT_EQ(b.log(m).size(), 1u);
}

TEST_F(PullFixture, ARootsCursorMovesOnlyOverEditsHeldHere) {
  const Hash r = a.create({{"title", T("r")}});
  const Hash known = a.create({{"title", T("known")}});
  ASSERT_TRUE(rt::block_on(inject_pulled_edit(b.sync, genesis_from(a, known, std::nullopt), LB)));
  const Hash root_known = *Hash::from_bytes(ByteView(id_bytes(0x02).data(), 32));
  const Hash root_bad = *Hash::from_bytes(ByteView(id_bytes(0x03).data(), 32));
  const Hash root_after = *Hash::from_bytes(ByteView(id_bytes(0x04).data(), 32));
  const Hash root_r = *Hash::from_bytes(ByteView(id_bytes(0x01).data(), 32));
  b.roots = {root_r, root_known, root_bad, root_after};
  rt::block_on(b.sync->cursors->cursor_set(LB, root_r, link->key(), 10));
  peer.on_pull = [&](const CborItem &args, size_t) {
    const uint8_t which = args.as_array()[0].as_bytes()[0];
    if (which == 0x01) return reply_of({genesis_from(a, r, 30), unsigned_genesis(50)});
    if (which == 0x02) return reply_of({genesis_from(a, known, 40)});
    if (which == 0x03) return T("not a list of edits");
    return CborItem::array();
  };
  ::testing::internal::CaptureStderr();
  link->pull();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cursor(root_r), 30u) << "applied 30, refused 50";
  EXPECT_EQ(cursor(root_known), 40u) << "an edit held already counts";
  EXPECT_EQ(cursor(root_bad), 0u);
  EXPECT_NE(err.find("[sync] pull " + root_bad.to_hex().substr(0, 12) + " decode failed: "), std::string::npos) << err;
  // Each raised cursor is asked again at once; the root after the bad one is still pulled.
  EXPECT_EQ(peer.seen(peer.pulls), "[r1 10][r1 30][r2 0][r2 40][r3 0][r4 0]");
  EXPECT_TRUE(b.holds(r));
  std::lock_guard<std::mutex> l(b.roots_mu);
  EXPECT_EQ(b.after_pull, (std::vector<bool>{true}));
}

// A restore that comes without the deletion it undoes is refused, for now: the mark may pass it
// only once its root was fetched and it was judged again. One refused for good is logged.
TEST_F(PullFixture, AnEditRefusedForAChangeNotHeldHereIsTakenAgainAfterItsRootIsFetched) {
  const Hash r = a.create({{"title", T("r")}, {"share", users({&UB})}, {"write", M({{"$delete", T("any")}})}});
  ASSERT_TRUE(rt::block_on(inject_pulled_edit(b.sync, genesis_from(a, r, std::nullopt), LB)));
  ASSERT_TRUE(rt::block_on(a.store->remove_document(UA, r)).ok());
  const Update restore_op = *parse_update(M({{"$restore", CborItem::boolean(true)}}));
  auto restored = rt::block_on(a.store->edit_document(UA, filter_push_hash({}, r), restore_op));
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  std::vector<LogEntry> log = a.log(r);
  ASSERT_EQ(log.size(), 3u);
  std::sort(log.begin(), log.end(), [](const LogEntry &x, const LogEntry &y) { return x.received_at < y.received_at; });
  std::vector<SignedEdit> whole;
  for (const LogEntry &e : log) whole.push_back(clone_log_entry(e));
  SignedEdit restore = whole[2];
  restore.received_at = 20;
  peer.on_discover = [&](const CborItem &, size_t call) {
    if (call == 1) return reply_of({restore, unsigned_genesis(21)});
    return CborItem::array();
  };
  peer.on_pull = [&](const CborItem &args, size_t) {
    return args.as_array()[1] == I(0) ? reply_of(whole) : CborItem::array();
  };
  ::testing::internal::CaptureStderr();
  link->pull();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(b.log(r).size(), 3u);
  EXPECT_TRUE(b.holds(r));
  EXPECT_EQ(peer.seen(peer.pulls).rfind("[r" + std::to_string(r.to_bytes()[0]) + " 0]", 0), 0u) << "its root, whole";
  EXPECT_EQ(link->last_discover(), 21u);
  EXPECT_NE(err.find("[sync] edit " + unsigned_genesis(21).hash.to_hex().substr(0, 12) + " refused: invalid signature"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("[sync] edit " + restore.hash.to_hex().substr(0, 12) + " refused"), std::string::npos) << err;
}

namespace {

// Every logged change of the root on `origin`, oldest first, each received at `received` on.
std::vector<SignedEdit> logged(SyncSide &origin, const Hash &root, uint64_t received = 1) {
  std::vector<LogEntry> log = origin.log(root);
  std::sort(log.begin(), log.end(), [](const LogEntry &x, const LogEntry &y) { return x.received_at < y.received_at; });
  std::vector<SignedEdit> out;
  for (const LogEntry &e : log) {
    out.push_back(clone_log_entry(e));
    out.back().received_at = received++;
  }
  return out;
}

SignedEdit received_at(SignedEdit e, uint64_t received) {
  e.received_at = received;
  return e;
}

void set_title(SyncSide &s, const Hash &root, const std::string &title) {
  auto e = rt::block_on(s.store->edit_document(s.uid, filter_push_hash({}, root),
                                               *parse_update(M({{"$set", M({{"title", T(title)}})}}))));
  ASSERT_TRUE(e.ok()) << e.error().to_string();
}

const CborItem &child_rules() {
  static const CborItem rules =
      M({{"$child", M({{"memo", M({{"$create", T("any")}, {"$delete", T("any")}, {"title", T("any")}})}})}});
  return rules;
}

// One discover reply and what the pulls of roots answer (none: the call goes unanswered), and
// what the pass must leave: the discover mark, changes stored here and changes not.
struct DiscoverPlan {
  std::vector<SignedEdit> reply;
  std::vector<std::pair<Hash, std::optional<std::vector<SignedEdit>>>> pulls;
  uint64_t mark = 0;
  std::vector<Hash> stored, absent;
};

struct DiscoverCase {
  const char *name;
  std::function<DiscoverPlan(SyncSide &a, SyncSide &b)> plan;
};

class ScriptedDiscover : public PullFixture, public ::testing::WithParamInterface<DiscoverCase> {};

}  // namespace

TEST_P(ScriptedDiscover, TheMarkStopsWhereAChangeMayStillComeAndFetchesWhatItNeeds) {
  const DiscoverPlan plan = GetParam().plan(a, b);
  if (HasFailure()) return;
  peer.on_discover = [&](const CborItem &args, size_t) {
    return args.as_array()[0] == I(0) ? reply_of(plan.reply) : CborItem::array();
  };
  peer.on_pull = [&](const CborItem &args, size_t) {
    const Bytes &root = args.as_array()[0].as_bytes();
    for (const auto &[h, answer] : plan.pulls)
      if (h.to_bytes() == root) {
        if (!answer) return T("unanswered");
        return args.as_array()[1] == I(0) ? reply_of(*answer) : CborItem::array();
      }
    return CborItem::array();
  };
  ::testing::internal::CaptureStderr();
  link->pull();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(link->last_discover(), plan.mark) << err;
  for (const Hash &h : plan.stored) EXPECT_TRUE(rt::block_on(b.persistence->get_log_entry(h))->has_value()) << h.to_hex();
  for (const Hash &h : plan.absent) EXPECT_FALSE(rt::block_on(b.persistence->get_log_entry(h))->has_value()) << h.to_hex();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ScriptedDiscover,
    ::testing::Values(
        // The edit's root is not held and its fetch goes unanswered: a later pass may bring it,
        // so neither it nor the genesis after it in the reply moves the mark.
        DiscoverCase{"LaterChangeAfterAHeldBackOne",
                     [](SyncSide &a, SyncSide &) {
                       const Hash r = a.create({{"title", T("r")}, {"share", users({&UB})}, {"write", M({{"*", T("any")}})}});
                       set_title(a, r, "r2");
                       const Hash n = a.create({{"title", T("n")}, {"share", users({&UB})}});
                       const SignedEdit edit = logged(a, r).at(1);
                       return DiscoverPlan{{received_at(edit, 10), genesis_from(a, n, 11)},
                                           {{r, std::nullopt}},
                                           0,
                                           {n},
                                           {r, edit.hash}};
                     }},
        DiscoverCase{"EditWhoseRootFetchWentUnanswered",
                     [](SyncSide &a, SyncSide &) {
                       const Hash r = a.create({{"title", T("r")}, {"share", users({&UB})}, {"write", M({{"*", T("any")}})}});
                       set_title(a, r, "r2");
                       const SignedEdit edit = logged(a, r).at(1);
                       return DiscoverPlan{{received_at(edit, 10)}, {{r, std::nullopt}}, 0, {}, {edit.hash}};
                     }},
        // Held here is the genesis only; the edit in the reply follows one this side lacks.
        DiscoverCase{"EditFollowingAMissingChange",
                     [](SyncSide &a, SyncSide &b) {
                       const Hash r = a.create({{"title", T("r")}, {"share", users({&UB})}, {"write", M({{"*", T("any")}})}});
                       EXPECT_TRUE(rt::block_on(inject_pulled_edit(b.sync, genesis_from(a, r, std::nullopt), LB)));
                       set_title(a, r, "r2");
                       std::this_thread::sleep_for(std::chrono::milliseconds(2));
                       set_title(a, r, "r3");
                       const std::vector<SignedEdit> whole = logged(a, r);
                       return DiscoverPlan{{received_at(whole.at(2), 12)}, {{r, whole}}, 12,
                                           {whole.at(1).hash, whole.at(2).hash}, {}};
                     }},
        // A child whose parent is not held here: the parent's whole history comes, then the child.
        DiscoverCase{"ChildOfAnUnheldParent",
                     [](SyncSide &a, SyncSide &) {
                       const Hash p = a.create({{"title", T("p")}, {"share", users({&UB})}, {"write", child_rules()}});
                       const Hash c = a.create({{"title", T("c")}, {"parent", B(p.to_bytes())}, {"share", users({&UB})}});
                       std::vector<SignedEdit> tree = logged(a, p);
                       tree.push_back(genesis_from(a, c, 5));
                       return DiscoverPlan{{genesis_from(a, c, 10)}, {{p, tree}}, 10, {p, c}, {}};
                     }}),
    [](const auto &info) { return std::string(info.param.name); });

// A child whose parent is in the trash here is refused for now: it is kept, the mark moves on
// past it to what came after, and once the parent is restored here the child and its edit come.
TEST_F(PullFixture, AChildRefusedWhileItsParentIsInTheTrashComesOnceTheParentIsRestored) {
  CborItem rules = child_rules();
  rules.as_map().push_back({T("$delete"), T("any")});
  const Hash p = a.create({{"title", T("p")}, {"share", users({&UB})}, {"write", rules}});
  const Hash c = a.create({{"title", T("c")}, {"parent", B(p.to_bytes())}, {"share", users({&UB})}});
  set_title(a, c, "c2");
  const Hash n = a.create({{"title", T("n")}, {"share", users({&UB})}});
  ASSERT_TRUE(rt::block_on(inject_pulled_edit(b.sync, genesis_from(a, p, std::nullopt), LB)));
  ASSERT_TRUE(rt::block_on(b.store->remove_document(UB, p)).ok());
  const std::vector<SignedEdit> child = logged(a, c, 10);
  peer.on_discover = [&](const CborItem &args, size_t) {
    return args.as_array()[0] == I(0) ? reply_of({child.at(0), child.at(1), genesis_from(a, n, 12)})
                                      : CborItem::array();
  };
  peer.on_pull = [&](const CborItem &args, size_t) {
    return args.as_array()[0].as_bytes() == c.to_bytes() && args.as_array()[1] == I(0) ? reply_of(child)
                                                                                         : CborItem::array();
  };
  ::testing::internal::CaptureStderr();
  link->pull();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(link->last_discover(), 12u) << err;
  EXPECT_FALSE(b.holds(c));
  EXPECT_TRUE(b.holds(n));
  EXPECT_EQ(err.find("refused"), std::string::npos) << "not refused for good: " << err;

  // Restored here, with no pass to come: the change made here offers the kept ones again.
  const Update restore_op = *parse_update(M({{"$restore", CborItem::boolean(true)}}));
  ASSERT_TRUE(rt::block_on(b.store->edit_document(UB, filter_push_hash({}, p), restore_op)).ok());
  EXPECT_TRUE(eventually([&] { return b.log(c).size() == 2u; }));
  EXPECT_TRUE(b.holds(c));
  link->pull();
  EXPECT_EQ(link->last_discover(), 12u);
  std::lock_guard<std::mutex> l(b.sync->waiting_mu);
  EXPECT_EQ(b.sync->waiting.size(), 0u);
}

TEST_F(PullFixture, APulledEditIsCheckedBeforeTheStoreSeesIt) {
  const Hash m = a.create({{"title", T("m")}});
  SignedEdit wrong_hash = genesis_from(a, m, 1);
  wrong_hash.hash = sha256_digest(ByteView(UA.data(), UA.size()));
  struct Case {
    const char *name;
    SignedEdit edit;
    bool applied;
    int verifier_calls;
  } cases[] = {
      {"hash mismatch", wrong_hash, false, 0},
      {"new", genesis_from(a, m, 1), true, 1},
      {"state already stored", genesis_from(a, m, 1), false, 0},
      {"refused", unsigned_genesis(1), false, 0},
  };
  for (auto &c : cases) {
    const int before = b.verifier->calls;
    EXPECT_EQ(rt::block_on(inject_pulled_edit(b.sync, c.edit, LB)), c.applied) << c.name;
    EXPECT_EQ(b.verifier->calls - before, c.verifier_calls) << c.name;
  }
  EXPECT_EQ(b.log(m).size(), 1u);
}

// Real stores on both ends of each link.
struct SyncBetweenStores : ::testing::Test {
  SyncSide a{0x11, UA, LA};
  SyncSide b{0x22, UB, LB};
  SyncSide c{0x33, UC, LC};
  void SetUp() override {
    for (SyncSide *s : {&a, &b, &c})
      for (SyncSide *o : {&a, &b, &c})
        if (s != o) s->knows(*o);
  }
  static CborItem child_rules() {
    return M({{"$child", M({{"memo", M({{"$create", T("any")}, {"$delete", T("any")}, {"title", T("any")}})}})}});
  }
  // Only the owner changes or deletes the parent; anyone makes and retitles its memos.
  static CborItem owned_parent_rules() {
    return M({{"*", T("uid")}, {"$delete", T("uid")},
              {"$child", M({{"memo", M({{"$create", T("any")}, {"title", T("any")}})}})}});
  }
  // The child is in B's trash in the group, and since the time, it is in A's.
  void expect_trashed_on_b_as_on_a(const Hash &kid) {
    auto on_b = rt::block_on(b.persistence->get_trash(kid));
    ASSERT_TRUE(on_b.ok() && on_b->has_value());
    auto on_a = rt::block_on(a.persistence->get_trash(kid));
    ASSERT_TRUE(on_a.ok() && on_a->has_value());
    EXPECT_EQ((**on_b).grp, (**on_a).grp);
    EXPECT_EQ((**on_b).deleted_at, (**on_a).deleted_at);
  }
  static void restore(SyncSide &s, const Hash &root) {
    const Update flag = *parse_update(M({{"$restore", CborItem::boolean(true)}}));
    auto back = rt::block_on(s.store->edit_document(s.uid, filter_push_hash({}, root), flag));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
  }
  // Sets the fields on the root as the side's own identity; the change's hash.
  static Hash edit(SyncSide &s, const Hash &root, CborItem set) {
    auto e = rt::block_on(s.store->edit_document(s.uid, filter_push_hash({}, root), *parse_update(M({{"$set", set}}))));
    EXPECT_TRUE(e.ok()) << e.error().to_string();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // each change its own time
    return e.ok() ? e->hash : Hash{};
  }
};

TEST_F(SyncBetweenStores, AnEditRelayedThroughAThirdStoreArrives) {
  SyncLink b_from_a(b, a.server, LA, UA);
  b_from_a.link(*a.sessions);
  SyncLink c_from_b(c, b.server, LB, UB);
  c_from_b.link(*b.sessions);

  // Made on A first, with an old time; B's own later document moves C's mark from B past it.
  const Hash x = a.create({{"title", T("x")}, {"time", I(1000)}, {"share", users({&UB, &UC})}});
  const Hash y = b.create({{"title", T("y")}, {"share", users({&UC})}});
  c_from_b.pull();
  ASSERT_TRUE(c.holds(y));
  b_from_a.pull();
  ASSERT_TRUE(b.holds(x));
  c_from_b.pull();
  EXPECT_TRUE(c.holds(x));
  // Time is the edit's; the receive time is each store's own clock.
  EXPECT_EQ(c.log(x).at(0).time, 1000);
  EXPECT_GT(c.log(x).at(0).received_at, b.log(y).at(0).received_at);
}

TEST_F(SyncBetweenStores, ADeletedPrivateChildStaysBehind) {
  SyncLink b_from_a(b, a.server, LA, UA);
  b_from_a.link(*a.sessions);
  const Hash p = a.create({{"title", T("p")}, {"share", users({&UB})}, {"write", child_rules()}});
  const Hash open = a.create({{"title", T("open")}, {"parent", B(p.to_bytes())}, {"share", users({&UB})}});
  const Hash secret = a.create({{"title", T("secret")}, {"parent", B(p.to_bytes())}});
  const Hash gone = a.create({{"title", T("gone")}, {"parent", B(p.to_bytes())}, {"share", users({&UB})}});
  for (const Hash &h : {secret, gone}) {
    auto r = rt::block_on(a.store->remove_document(UA, h));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  b.roots = {p};
  b_from_a.pull();
  EXPECT_TRUE(b.holds(p));
  EXPECT_TRUE(b.holds(open));
  EXPECT_FALSE(b.holds(secret));
  EXPECT_TRUE(b.log(secret).empty());
  // The shared child's deletion travels too: B logs both its edits and keeps it in the trash.
  EXPECT_EQ(b.log(gone).size(), 2u);
  EXPECT_FALSE(b.holds(gone));
}

// B holds a parent and its child, each shared with B by name. A takes B out of the parent's
// share, then deletes the parent, later restores it: the child follows its parent on B as on
// A, since A's discover offers B the deletion and the restore, and none of the parent's other
// changes made after B was taken out.
TEST_F(SyncBetweenStores, AChildFollowsItsParentOnAStoreTakenOutOfTheParentsShare) {
  SyncLink b_from_a(b, a.server, LA, UA);
  b_from_a.link(*a.sessions);
  const Hash p = a.create({{"title", T("p")}, {"share", users({&UA, &UB})}, {"write", owned_parent_rules()}});
  const Hash kid = a.create({{"title", T("kid")}, {"parent", B(p.to_bytes())}, {"share", users({&UB})}});
  b_from_a.pull();
  ASSERT_TRUE(b.holds(p) && b.holds(kid));
  edit(a, p, M({{"share", users({&UA})}}));
  edit(a, p, M({{"title", T("after b was taken out")}}));
  auto gone = rt::block_on(a.store->remove_document(UA, p));
  ASSERT_TRUE(gone.ok()) << gone.error().to_string();
  b_from_a.pull();
  EXPECT_FALSE(b.holds(kid));
  expect_trashed_on_b_as_on_a(kid);
  auto p_on_b = rt::block_on(b.persistence->get_trash(p));
  ASSERT_TRUE(p_on_b.ok() && p_on_b->has_value());
  EXPECT_EQ(*get_field((**p_on_b).doc, "title"), T("p"));

  restore(a, p);
  b_from_a.pull();
  EXPECT_TRUE(b.holds(p));
  EXPECT_TRUE(b.holds(kid));
}

// B pulled a public parent with its child, then names only the child as a root to pull. A
// deletes the parent, then restores it: the child's pulls bring B both, so the child follows its
// parent on B as on A, though B no longer names the parent.
TEST_F(SyncBetweenStores, AChildPulledAloneFollowsItsParentsDeletionAndRestore) {
  SyncLink b_from_a(b, a.server, LA, UA);
  b_from_a.link(*a.sessions);
  const CborItem open = M({{"public", CborItem::boolean(true)}});
  const Hash p = a.create({{"title", T("p")}, {"share", open}, {"write", owned_parent_rules()}});
  const Hash kid = a.create({{"title", T("kid")}, {"parent", B(p.to_bytes())}, {"share", open}});
  {
    std::lock_guard<std::mutex> l(b.roots_mu);
    b.roots = {p};
  }
  b_from_a.pull();
  ASSERT_TRUE(b.holds(p) && b.holds(kid));
  {
    std::lock_guard<std::mutex> l(b.roots_mu);
    b.roots = {kid};
  }
  b_from_a.pull();

  auto gone = rt::block_on(a.store->remove_document(UA, p));
  ASSERT_TRUE(gone.ok()) << gone.error().to_string();
  b_from_a.pull();
  EXPECT_FALSE(b.holds(p));
  EXPECT_FALSE(b.holds(kid));
  expect_trashed_on_b_as_on_a(kid);

  restore(a, p);
  b_from_a.pull();
  EXPECT_TRUE(b.holds(p));
  EXPECT_TRUE(b.holds(kid));
}

// B's discover mark on A passes the changes A makes while R is not shared with B. B then shares
// R with itself again: the change A sends back is one B holds, and follows nothing B lacks, yet
// B must still fetch what it missed.
TEST_F(SyncBetweenStores, ADocumentSharedAgainBringsWhatWasChangedWhileItWasNot) {
  SyncLink b_from_a(b, a.server, LA, UA);
  b_from_a.link(*a.sessions);
  SyncLink a_from_b(a, b.server, LB, UB);
  a_from_b.link(*b.sessions);
  const Hash r = a.create({{"title", T("r")}, {"share", users({&UA, &UB})}, {"write", M({{"*", T("any")}})}});
  b_from_a.pull();
  ASSERT_TRUE(b.holds(r));

  edit(a, r, M({{"share", users({&UA})}}));
  edit(a, r, M({{"title", T("changed unshared")}}));
  // A later document B sees moves B's mark past both changes; of them B is owed the one that
  // took it out of the share.
  const Hash later = a.create({{"title", T("later")}, {"share", users({&UB})}});
  b_from_a.pull();
  ASSERT_TRUE(b.holds(later));
  ASSERT_EQ(b.log(r).size(), 2u);

  edit(b, r, M({{"share", users({&UA, &UB})}}));
  a_from_b.pull();
  ASSERT_EQ(a.log(r).size(), 4u);
  b_from_a.pull();
  std::vector<Hash> theirs, ours;
  for (const LogEntry &e : a.log(r)) theirs.push_back(e.hash);
  for (const LogEntry &e : b.log(r)) ours.push_back(e.hash);
  std::sort(theirs.begin(), theirs.end());
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, theirs);
  auto doc = rt::block_on(b.store->get(r));
  ASSERT_TRUE(doc.ok() && doc->has_value());
  const CborItem *title = (**doc).item().get("title");
  EXPECT_TRUE(title != nullptr && *title == T("changed unshared"));
}

// A store taken out of a document's share learns it: A's discover offers B the change that
// took B out, and none made after it, so B ends where A is instead of going on as if shared.
TEST_F(SyncBetweenStores, AStoreTakenOutOfAShareIsOfferedTheChangeThatTookItOut) {
  SyncLink b_from_a(b, a.server, LA, UA);
  b_from_a.link(*a.sessions);
  const Hash r = a.create({{"title", T("r")}, {"share", users({&UA, &UB})}, {"write", M({{"*", T("any")}})}});
  b_from_a.pull();
  ASSERT_TRUE(b.holds(r));
  set_title(a, r, "seen by b");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto unshared = rt::block_on(a.store->edit_document(UA, filter_push_hash({}, r),
                                                      *parse_update(M({{"$set", M({{"share", users({&UA})}})}}))));
  ASSERT_TRUE(unshared.ok()) << unshared.error().to_string();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  set_title(a, r, "after b was taken out");
  const Hash later = a.create({{"title", T("later")}, {"share", users({&UB})}});
  b_from_a.pull();
  ASSERT_TRUE(b.holds(later));
  std::vector<Hash> ours;
  for (const LogEntry &e : b.log(r)) ours.push_back(e.hash);
  EXPECT_EQ(ours.size(), 3u);
  EXPECT_NE(std::find(ours.begin(), ours.end(), unshared->hash), ours.end());
  auto doc = rt::block_on(b.store->get(r));
  ASSERT_TRUE(doc.ok() && doc->has_value());
  EXPECT_EQ(*(**doc).item().get("share"), users({&UA}));
  EXPECT_EQ(*(**doc).item().get("title"), T("seen by b"));
}

// B, taken out of R's share, shares R with itself again while A, apart, takes B out once more
// with a change stamped after B's: every store orders them U1, B's, U2. A received U2 before
// B's mark passed it, yet owes it to B once B's change reaches A.
TEST_F(SyncBetweenStores, AStoreThatSharesADocumentAgainIsOfferedALaterStampedUnshare) {
  SyncLink b_from_a(b, a.server, LA, UA);
  b_from_a.link(*a.sessions);
  SyncLink a_from_b(a, b.server, LB, UB);
  a_from_b.link(*b.sessions);
  // Stamped ahead of every clock here, R's changes are stamped one after another by its log.
  const Hash r = a.create({{"title", T("r")}, {"time", I(static_cast<int64_t>(now_millis()) + 100'000)},
                           {"share", users({&UA, &UB})}, {"write", M({{"*", T("any")}})}});
  b_from_a.pull();
  ASSERT_TRUE(b.holds(r));
  edit(a, r, M({{"share", users({&UA})}}));
  edit(a, r, M({{"title", T("while b is out")}}));
  const Hash u2 = edit(a, r, M({{"share", users({&UA, &UC})}}));
  const Hash later = a.create({{"title", T("later")}, {"share", users({&UB})}});
  b_from_a.pull();
  ASSERT_TRUE(b.holds(later));

  const Hash again = edit(b, r, M({{"share", users({&UA, &UB})}}));
  ASSERT_LT(b.log(r).back().time, a.log(r).back().time) << "U2 is stamped after B's change";
  a_from_b.pull();
  ASSERT_EQ(a.log(r).size(), 5u);
  b_from_a.pull();
  std::vector<Hash> ours;
  for (const LogEntry &e : b.log(r)) ours.push_back(e.hash);
  EXPECT_NE(std::find(ours.begin(), ours.end(), u2), ours.end());
  EXPECT_NE(std::find(ours.begin(), ours.end(), again), ours.end());
  auto doc = rt::block_on(b.store->get(r));
  ASSERT_TRUE(doc.ok() && doc->has_value());
  EXPECT_EQ(*(**doc).item().get("share"), users({&UA, &UC}));
}

// C's own change that stops applying once A's change, made before it, arrives stays in C's log
// and changes nothing. Whatever replays C's log judges it there as the store does: the
// inspector shows the document C holds, and B, whom C then takes out of the share, is offered
// the change that took it out.
TEST_F(SyncBetweenStores, AChangeRefusedAtItsPlaceIsJudgedAlikeByEveryReplayOfTheLog) {
  SyncLink b_from_a(b, a.server, LA, UA);
  b_from_a.link(*a.sessions);
  SyncLink c_from_a(c, a.server, LA, UA);
  c_from_a.link(*a.sessions);
  SyncLink b_from_c(b, c.server, LC, UC);
  b_from_c.link(*c.sessions);
  const auto edit = [](SyncSide &s, const Hash &root, CborItem update) {
    auto e = rt::block_on(s.store->edit_document(s.uid, filter_push_hash({}, root), *parse_update(update)));
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // each change its own time
  };
  const Hash r = a.create({{"n", CborItem::integer(1)}, {"share", users({&UA, &UB, &UC})}, {"write", M({{"*", T("any")}})}});
  b_from_a.pull();
  c_from_a.pull();
  ASSERT_TRUE(b.holds(r) && c.holds(r));
  edit(a, r, M({{"$set", M({{"n", T("text")}})}}));
  edit(c, r, M({{"$inc", M({{"n", CborItem::integer(1)}})}}));
  c_from_a.pull();
  auto held = rt::block_on(c.store->get(r));
  ASSERT_TRUE(held.ok() && held->has_value());
  ASSERT_EQ(*(**held).item().get("n"), T("text"));

  auto versions = rt::block_on(c.store->inspect_versions(r, 1, 0));
  if (!versions.ok())
    ADD_FAILURE() << "inspector: " << versions.error().to_string();
  else if (!*versions || (*versions)->states.empty() || !(*versions)->states[0])
    ADD_FAILURE() << "inspector: no state";
  else
    EXPECT_EQ(*(*versions)->states[0]->item().get("n"), T("text"));

  edit(c, r, M({{"$set", M({{"share", users({&UA, &UC})}})}}));
  const Hash later = c.create({{"title", T("later")}, {"share", users({&UB})}});
  b_from_c.pull();
  ASSERT_TRUE(b.holds(later));
  auto doc = rt::block_on(b.store->get(r));
  ASSERT_TRUE(doc.ok() && doc->has_value());
  EXPECT_EQ(*(**doc).item().get("share"), users({&UA, &UC}));
  EXPECT_EQ(*(**doc).item().get("n"), T("text"));
}

// A verifier that cannot reach its core has judged nothing: the change waits for a pull that
// can have it checked, whether it came in a discover or in its document's whole history.
TEST_F(SyncBetweenStores, AChangeWhoseSignatureCouldNotBeCheckedComesWithALaterPull) {
  SyncLink b_from_a(b, a.server, LA, UA);
  b_from_a.link(*a.sessions);
  const Hash x = a.create({{"title", T("x")}, {"share", users({&UB})}, {"write", M({{"*", T("any")}})}});
  b_from_a.pull();
  ASSERT_TRUE(b.holds(x));
  const Update retitle = *parse_update(M({{"$set", M({{"title", T("x2")}})}}));
  auto edited = rt::block_on(a.store->edit_document(UA, filter_push_hash({}, x), retitle));
  ASSERT_TRUE(edited.ok()) << edited.error().to_string();
  const Hash y = a.create({{"title", T("y")}, {"share", users({&UB})}});
  std::vector<Hash> more;
  for (int i = 0; i < 4; ++i) more.push_back(a.create({{"title", T("more")}, {"n", I(i)}, {"share", users({&UB})}}));
  b.verifier->unreachable = true;
  ::testing::internal::CaptureStderr();
  b_from_a.pull();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(b.log(x).size(), 1u);
  EXPECT_FALSE(b.holds(y));
  // While the core is down every change fails alike: the pass says so once.
  size_t lines = 0;
  for (size_t at = err.find("[sync] inject failed"); at != std::string::npos; at = err.find("[sync] inject failed", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_NE(err.find("signature not checked"), std::string::npos) << err;
  b.verifier->unreachable = false;
  b_from_a.pull();
  EXPECT_EQ(b.log(x).size(), 2u);
  EXPECT_TRUE(b.holds(y));
  for (const Hash &h : more) EXPECT_TRUE(b.holds(h));
}

TEST_F(SyncBetweenStores, ALongHistoryArrivesInRepliesAFrameCanCarry) {
  SyncLink b_from_a(b, a.server, LA, UA);
  b_from_a.link(*a.sessions);
  // A's history as its creates would have left it, signed, written in one batch.
  // 8 MB over 800 documents: three full replies and a rest. (Serving reads every shared
  // document's log per discover, so a longer list mostly measures that.)
  constexpr int N = 800;
  const std::string body(10000, 'b');
  WriteBatch history;
  for (int i = 0; i < N; ++i) {
    const int64_t time = 1000 + i;
    Document doc = D({{"uid", B(UA)}, {"title", T(std::to_string(i))}, {"body", T(body)}, {"share", users({&UB})},
                      {"_type", T("memo")}, {"time", I(time)}});
    LogEntry e;
    e.cbor = encode_cbor(doc.item());
    e.hash = e.root = sha256_digest(ByteView(e.cbor.data(), e.cbor.size()));
    e.doc_type = "memo";
    e.time = time;
    auto sig = rt::block_on(a.signer->sign(UA, e.hash.to_bytes(), *intent_bytes(CreateIntent{"memo", time})));
    e.signed_.emplace(1, *sig);
    history.put_document(e.hash, StoredDocument{doc, LA, e.hash}).append_log(std::move(e));
  }
  ASSERT_TRUE(rt::block_on(a.persistence->write_batch(std::move(history))).ok());
  const std::string count_sql = "SELECT COUNT(*), COUNT(DISTINCT received_at) FROM _ds_log";
  const auto t0 = std::chrono::steady_clock::now();
  // Each discover reads every shared document, so on a loaded machine one call can outlast the
  // call limit; the next pull goes on from the last reply taken, as the runner's next pull would.
  for (int pass = 0; pass < 3; ++pass) {
    b_from_a.pull();
    auto held = sql_rows(b.dir + "/ds.db", count_sql);
    if (held.size() == 1 && held[0][0].i == N) break;
  }
  std::cerr << "pulled " << N << " in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()
            << " ms\n";
  for (SyncSide *s : {&a, &b}) {
    auto rows = sql_rows(s->dir + "/ds.db", count_sql);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].i, N) << s->dir;
    EXPECT_EQ(rows[0][1].i, N) << s->dir;
  }
  EXPECT_GT(b_from_a.largest_reply(), MAX_SYNC_REPLY_BYTES / 2);
  EXPECT_LE(b_from_a.largest_reply(), MAX_SYNC_REPLY_BYTES + 64);
}

// A child made under a parent deleted here waits, and never holds back the many replies of
// the same peer's changes after it; the parent restored here, the child comes too.
namespace {

// Over 3 MiB of `from`'s documents shared with B: more than one discover reply.
std::vector<Hash> over_one_reply(SyncSide &from) {
  const std::string body(820 * 1024, 'x');
  std::vector<Hash> made;
  for (int i = 0; i < 4; ++i)
    made.push_back(from.create({{"title", T("later")}, {"n", I(i)}, {"body", T(body)}, {"share", users({&UB})}}));
  return made;
}

bool is_waiting(SyncSide &s, const Hash &h) {
  std::lock_guard<std::mutex> l(s.sync->waiting_mu);
  return s.sync->waiting.holds(h);
}

}  // namespace

// A child made under a parent deleted here joins it in the trash and holds back nothing.
TEST_F(SyncBetweenStores, AChildUnderAParentDeletedHereHoldsBackNoneOfTheChangesAfterIt) {
  SyncLink b_from_a(b, a.server, LA, UA);
  b_from_a.link(*a.sessions);
  CborItem rules = child_rules();
  rules.as_map().push_back({T("$delete"), T("any")});
  const Hash p = a.create({{"title", T("p")}, {"share", users({&UB})}, {"write", rules}});
  b_from_a.pull();
  ASSERT_TRUE(b.holds(p));
  ASSERT_TRUE(rt::block_on(b.store->remove_document(UB, p)).ok());
  const Hash c = a.create({{"title", T("c")}, {"parent", B(p.to_bytes())}, {"share", users({&UB})}});
  const std::vector<Hash> later = over_one_reply(a);
  b_from_a.pull();
  for (const Hash &h : later) EXPECT_TRUE(b.holds(h)) << h.to_hex();
  EXPECT_FALSE(b.holds(c));
  EXPECT_GT(b_from_a.largest_reply(), MAX_SYNC_REPLY_BYTES / 2);

  const Update restore_op = *parse_update(M({{"$restore", CborItem::boolean(true)}}));
  ASSERT_TRUE(rt::block_on(b.store->edit_document(UB, filter_push_hash({}, p), restore_op)).ok());
  b_from_a.pull();
  EXPECT_TRUE(b.holds(c));
}

// B hands the parent's children to itself while A, apart, makes one: at its place on B the
// parent refuses it, so it waits, and A's later changes still arrive in the same pull. C's
// concurrent edit, ordered before the child, lets A make children again: the child then comes.
TEST_F(SyncBetweenStores, AWaitingChildHoldsBackNoneOfTheChangesAfterIt) {
  SyncLink b_from_a(b, a.server, LA, UA), c_from_a(c, a.server, LA, UA), b_from_c(b, c.server, LC, UC);
  b_from_a.link(*a.sessions);
  c_from_a.link(*a.sessions);
  b_from_c.link(*c.sessions);
  const CborItem rules = M({{"maker", T("any")},
                            {"helper", T("any")},
                            {"$child", M({{"memo", M({{"$create", A({T("^maker"), T("^helper")})}, {"title", T("any")}})}})}});
  const Hash p = a.create({{"title", T("p")}, {"maker", B(UA)}, {"share", users({&UB, &UC})}, {"write", rules}});
  b_from_a.pull();
  c_from_a.pull();
  ASSERT_TRUE(b.holds(p) && c.holds(p));
  const auto set = [](SyncSide &s, const Hash &root, const char *field, const Bytes &uid) {
    auto e = rt::block_on(s.store->edit_document(s.uid, filter_push_hash({}, root), *parse_update(M({{"$set", M({{field, B(uid)}})}}))));
    ASSERT_TRUE(e.ok()) << e.error().to_string();
  };
  set(b, p, "maker", UB);
  set(c, p, "helper", UA);
  const int64_t after_both = std::max(b.log(p).back().time, c.log(p).back().time) + 1;
  const Hash child = a.create({{"title", T("c")}, {"time", I(after_both)}, {"parent", B(p.to_bytes())}, {"share", users({&UB})}});
  const std::vector<Hash> later = over_one_reply(a);

  ::testing::internal::CaptureStderr();
  b_from_a.pull();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(b_from_a.largest_reply(), MAX_SYNC_REPLY_BYTES / 2);
  for (const Hash &h : later) EXPECT_TRUE(b.holds(h)) << h.to_hex() << err;
  EXPECT_TRUE(b.log(child).empty());
  EXPECT_TRUE(is_waiting(b, child)) << err;

  b_from_c.pull();
  EXPECT_TRUE(b.holds(child));
  EXPECT_FALSE(is_waiting(b, child));
}

namespace {

// Counts what reaches the store's files as a commit of its own: each batch and each single write.
class CommitCounter final : public ForwardingPersistence {
 public:
  using ForwardingPersistence::ForwardingPersistence;
  rt::Task<PersistResult<void>> write_batch(WriteBatch b) override {
    ++commits;
    return in_->write_batch(std::move(b));
  }
  std::atomic<int> commits{0};

 protected:
  void before_single(Access a) override {
    if (a == Access::Write) ++commits;
  }
};

// A puller whose commits are counted.
struct CountedCommits : ::testing::Test {
  std::shared_ptr<CommitCounter> counter;
  SyncSide a{0x11, UA, LA};
  SyncSide b{0x22, UB, LB, [this](std::shared_ptr<Persistence> p) {
               counter = std::make_shared<CommitCounter>(std::move(p));
               return counter;
             }};
  void SetUp() override {
    b.knows(a);
    a.knows(b);
  }
  Update set_title(const std::string &title) { return *parse_update(M({{"$set", M({{"title", T(title)}})}})); }
  // The stored document without its signatures, which only its maker keeps in it.
  std::string stored(SyncSide &s, const Hash &h) {
    auto d = rt::block_on(s.store->get(h));
    if (!d.ok() || !d->has_value()) return "none";
    CborMap kept;
    for (const auto &e : (**d).item().as_map())
      if (!(e.key.is_text() && e.key.as_text() == "signed")) kept.push_back(e);
    return hex_of(encode_cbor(CborItem::map(std::move(kept))));
  }
};

}  // namespace

// Geneses, their edits, a child under a parent and a deletion, all in one discover reply: each
// is judged against what the ones before it left, and all of them reach the files in one commit.
TEST_F(CountedCommits, OneReplyIsTakenInWithOneCommit) {
  SyncLink b_from_a(b, a.server, LA, UA);
  b_from_a.link(*a.sessions);
  const CborItem share = users({&UB}), open = M({{"title", T("any")}, {"$delete", T("any")}});
  const CborItem rules = M({{"$child", M({{"memo", M({{"$create", T("any")}, {"title", T("any")}})}})}});
  const Hash parent = a.create({{"title", T("parent")}, {"share", share}, {"write", rules}});
  const Hash child = a.create({{"title", T("child")}, {"parent", B(parent.to_bytes())}, {"share", share}});
  std::vector<Hash> made;
  for (int i = 0; i < 12; ++i) {
    const std::string title = std::string("m").append(std::to_string(i));  // g++ 12 -O3 misreads "m" + ...
    made.push_back(a.create({{"title", T(title)}, {"share", share}, {"write", open}}));
  }
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 4; ++i) {
      auto e = rt::block_on(a.store->edit_document(UA, filter_push_hash({}, made[i]), set_title(std::to_string(round))));
      ASSERT_TRUE(e.ok()) << e.error().to_string();
    }
  ASSERT_TRUE(rt::block_on(a.store->remove_document(UA, made[11])).ok());
  const int before = counter->commits;
  b_from_a.pull();
  EXPECT_EQ(counter->commits - before, 1) << "commits for one reply of " << 2 + 12 + 12 + 1 << " edits";
  for (const Hash &h : made) EXPECT_EQ(stored(b, h), stored(a, h));
  EXPECT_NE(stored(b, made[0]), "none");
  EXPECT_EQ(stored(b, made[11]), "none");
  EXPECT_EQ(b.log(made[11]).size(), 2u);
  EXPECT_EQ(stored(b, child), stored(a, child));
  EXPECT_EQ(b.log(made[3]).size(), 4u);
}

// A refused edit in the middle of a reply is left out; the others are still one commit.
TEST_F(CountedCommits, ARefusedEditIsLeftOutOfItsReplysCommit) {
  ScriptedPeer peer;
  SessionPeers unused;
  SyncLink link(b, peer.server, LA, UA);
  link.link(unused);
  const Hash m = a.create({{"title", T("m")}});
  const Hash n = a.create({{"title", T("n")}});
  peer.on_discover = [&](const CborItem &, size_t call) {
    if (call == 1) return reply_of({genesis_from(a, m, 5), unsigned_genesis(6), genesis_from(a, n, 7)});
    return CborItem::array();
  };
  const int before = counter->commits;
  link.pull();
  EXPECT_EQ(counter->commits - before, 1);
  EXPECT_TRUE(b.holds(m));
  EXPECT_TRUE(b.holds(n));
  const SignedEdit refused = unsigned_genesis(6);
  EXPECT_TRUE(b.log(refused.hash).empty());
  EXPECT_EQ(link.last_discover(), 7u);
}

}  // namespace sync_pull_test
