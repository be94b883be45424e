// Reading a document's history back on real files: pages of replayed versions beside their log
// entries, what ends a replay, and the row the renderer would write for a stored document.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "document-store/engine/tests/support/store_fixture.hpp"

namespace store_inspect_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

const Bytes W(32, 0xaa);
constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();

EditFilter by_hash(const Hash &h) { return {FilterPredicate::eq("hash", h.to_cbor())}; }

// A state as comparable text, independent of entry order; "absent" for none.
std::string shown(const std::optional<Document> &d) {
  return d ? to_hex(*to_canonical_cbor(d->item())) : std::string("absent");
}

// Log entries of equal time have no order among themselves: give each edit its own millisecond.
void next_millisecond() {
  const uint64_t now = now_millis();
  while (now_millis() == now) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

class Inspect : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_TRUE(store().register_type(note_schema()).ok());
    store().set_enforce_write_rules(false);
  }
  Hash make(const std::string &title) {
    auto h = create(D({{"title", T(title)}, {"uid", B(W)}, {"time", I(1000)}}), "note");
    EXPECT_TRUE(h.ok()) << h.error().to_string();
    return h.ok() ? *h : Hash{};
  }
  Hash edit(const Hash &h, Update u) {
    next_millisecond();
    auto r = rt::block_on(store().edit_document(W, by_hash(h), std::move(u)));
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? r->hash : Hash{};
  }
  Result<std::optional<DocumentVersions>, StoreError> inspect(const Hash &h, uint64_t limit, uint64_t offset,
                                                               uint64_t max_bytes = MAX_VERSIONS_PAGE_BYTES) {
    return rt::block_on(store().inspect_versions(h, limit, offset, max_bytes));
  }
};

Update set_title(const std::string &t) {
  Update u;
  u.set["title"] = CborItem::text(t);
  return u;
}

}  // namespace

TEST_F(Inspect, PagesOfAHistoryThroughDeletionAndRestore) {
  const Hash root = make("t0");
  std::vector<Hash> edits;  // oldest first
  for (const char *t : {"t1", "t2", "t3"}) edits.push_back(edit(root, set_title(t)));
  Update del, restore;
  del.delete_ = true;
  restore.restore = true;
  edits.push_back(edit(root, del));
  edits.push_back(edit(root, restore));
  ASSERT_TRUE(row(root));

  // The states the log makes, oldest first: the genesis as stored, three titles, none while
  // deleted, then the restored document, as the store holds it.
  Document genesis = D({{"title", T("t0")}, {"uid", B(W)}, {"time", I(1000)}, {"_type", T("note")}});
  std::vector<std::optional<Document>> made;
  for (const char *t : {"t0", "t1", "t2", "t3"}) {
    Document d = genesis;
    set_field(d, "title", T(t));
    made.push_back(d);
  }
  made.push_back(std::nullopt);
  made.push_back(made[3]);

  struct Case {
    uint64_t limit, offset;
    std::vector<size_t> states;  // positions in `made`, newest first
    uint64_t max_bytes = MAX_VERSIONS_PAGE_BYTES;
  };
  const Case cases[] = {
      {50, 0, {5, 4, 3, 2, 1, 0}}, {2, 0, {5, 4}},    {2, 1, {4, 3}},           {0, 0, {}},
      {50, 3, {2, 1, 0}},          {1, MAX, {}},      {MAX, 0, {5, 4, 3, 2, 1, 0}},
      // A page over its byte bound keeps its newest versions, one at least, so paging on by
      // the edits it got reaches the genesis.
      {50, 0, {5}, 1},             {50, 1, {4}, 1},   {50, 5, {0}, 1},          {0, 0, {}, 1},
      {50, 9, {}, 1},
  };
  for (const auto &c : cases) {
    const std::string name = "limit " + std::to_string(c.limit) + " offset " + std::to_string(c.offset) +
                             " bytes " + std::to_string(c.max_bytes);
    auto v = inspect(root, c.limit, c.offset, c.max_bytes);
    ASSERT_TRUE(v.ok()) << name << ": " << v.error().to_string();
    ASSERT_TRUE(*v) << name;
    EXPECT_EQ(shown((*v)->original), shown(genesis)) << name;
    EXPECT_EQ((*v)->edit_count, 5u) << name;
    std::vector<std::string> got_states, want_states;
    std::vector<Hash> got_edits, want_edits;
    for (const auto &s : (*v)->states) got_states.push_back(shown(s));
    for (const auto &e : (*v)->edits) got_edits.push_back(e.hash);
    for (size_t at : c.states) {
      want_states.push_back(shown(made[at]));
      // Each state stands beside the edit that made it; the genesis state has none.
      if (at > 0) want_edits.push_back(edits[at - 1]);
    }
    EXPECT_EQ(got_states, want_states) << name;
    EXPECT_EQ(got_edits, want_edits) << name;
  }
}

TEST_F(Inspect, WhatEndsOrEmptiesAReplay) {
  // A hand-written entry without "update", older than an ordinary edit: the store's replay
  // refuses it at its place, and so does the inspector's, which shows it changing nothing.
  const Hash broken = make("b");
  LogEntry bad;
  bad.root = broken;
  bad.prev = broken;
  bad.time = 1001;
  bad.received_at = 1001;
  bad.cbor = *to_canonical_cbor(M({{"root", broken.to_cbor()}, {"uid", B(W)}}));
  bad.hash = sha256_digest(ByteView(bad.cbor.data(), bad.cbor.size()));
  ASSERT_TRUE(rt::block_on(db_->append_log(bad)).ok());
  edit(broken, set_title("b2"));
  auto refused = inspect(broken, 50, 0);
  ASSERT_TRUE(refused.ok()) << refused.error().to_string();
  ASSERT_TRUE(*refused);
  ASSERT_EQ((*refused)->states.size(), 3u);
  EXPECT_EQ(*get_field(*(*refused)->states[0], "title"), T("b2"));
  EXPECT_EQ(shown((*refused)->states[1]), shown((*refused)->original));
  EXPECT_EQ((*refused)->edits[1].hash, bad.hash);

  // A row whose log is gone has no history to show.
  const Hash lonely = make("l");
  sql_exec(ds_path_, "DELETE FROM _ds_log WHERE root = X'" + lonely.to_hex() + "'");
  auto none = inspect(lonely, 50, 0);
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_FALSE(*none);

  // A document created and never edited: the genesis alone.
  const Hash fresh = make("f");
  auto only = inspect(fresh, 50, 0);
  ASSERT_TRUE(only.ok() && *only);
  EXPECT_EQ((*only)->edit_count, 0u);
  EXPECT_TRUE((*only)->edits.empty());
  ASSERT_EQ((*only)->states.size(), 1u);
  EXPECT_EQ(shown((*only)->states[0]), shown((*only)->original));
}

TEST_F(Inspect, AnEditWhoseClockIsEarlierThanItsGenesisFollowsIt) {
  // A peer with a clock behind: its edit is logged with a time before the genesis's.
  const Hash root = make("t0");
  LogEntry skewed;
  skewed.root = root;
  skewed.prev = root;
  skewed.time = 500;
  skewed.received_at = 1500;
  skewed.cbor = *to_canonical_cbor(M({{"root", root.to_cbor()},
                                      {"prev", root.to_cbor()},
                                      {"uid", B(W)},
                                      {"time", I(500)},
                                      {"update", M({{"$set", M({{"title", T("t1")}})}})}}));
  skewed.hash = sha256_digest(ByteView(skewed.cbor.data(), skewed.cbor.size()));
  ASSERT_TRUE(rt::block_on(db_->append_log(skewed)).ok());

  auto got = inspect(root, 50, 0);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_TRUE(*got);
  EXPECT_EQ(get_field((*got)->original, "title")->as_text(), "t0");
  EXPECT_EQ((*got)->edit_count, 1u);
  ASSERT_EQ((*got)->states.size(), 2u);
  ASSERT_TRUE((*got)->states[0]);
  EXPECT_EQ(get_field(*(*got)->states[0], "title")->as_text(), "t1") << "newest first";
  ASSERT_EQ((*got)->edits.size(), 1u);
  EXPECT_EQ((*got)->edits[0].hash, skewed.hash);
}

TEST_F(Inspect, RenderForTimesTheRowByTheLatestLogEntry) {
  const Hash root = make("t0");
  const Hash latest = edit(root, set_title("t1"));
  const int64_t latest_time = (*rt::block_on(db_->get_log_entry(latest)))->time;

  auto with_log = rt::block_on(store().render_for(root));
  ASSERT_TRUE(with_log.ok() && *with_log);
  EXPECT_EQ(*get_field(**with_log, "updatedAt"), I(latest_time));
  EXPECT_EQ(*get_field(**with_log, "createdAt"), I(1000));
  EXPECT_EQ(get_field(**with_log, "title")->as_text(), "t1");

  // Once the log rows are gone the document's own time stands in.
  sql_exec(ds_path_, "DELETE FROM _ds_log WHERE root = X'" + root.to_hex() + "'");
  auto without_log = rt::block_on(store().render_for(root));
  ASSERT_TRUE(without_log.ok() && *without_log);
  EXPECT_EQ(*get_field(**without_log, "updatedAt"), I(1000));

  Hash unknown;
  unknown.bytes.fill(0x42);
  auto nothing = rt::block_on(store().render_for(unknown));
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(*nothing);
}

}  // namespace store_inspect_test
