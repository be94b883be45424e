// Undoing a deletion with a "$restore" edit on real files: the whole group comes back under a
// signed envelope read back by libcbor, refusals change nothing, and a failed commit logs nothing.
#include <cbor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "document-store/engine/tests/support/store_fixture.hpp"
#include "document-store/persistence/tests/support/forwarding_persistence.hpp"

namespace store_restore_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

// W is the uid that make() writes into the documents and that edits them. STRANGER appears in no
// document, so a request under it has no claim to any of them.
const Bytes W(32, 0xaa);
const Bytes STRANGER(32, 0xbb);

EditFilter by_hash(const Hash &h) { return {FilterPredicate::eq("hash", h.to_cbor())}; }
// Carries no $set. Both flags can be true at once, a shape the refusal test needs.
Update flags(bool del, bool restore) {
  Update u;
  u.delete_ = del;
  u.restore = restore;
  return u;
}
Update set(const std::string &path, CborItem v) {
  Update u;
  u.set[path] = std::move(v);
  return u;
}

// The store's storage, refusing every batch while `fail_batches` is set.
class BatchFaults final : public ForwardingPersistence {
 public:
  using ForwardingPersistence::ForwardingPersistence;
  // Off by default, so SetUp can write its documents. A test switches it on for the one request
  // that should fail.
  bool fail_batches = false;
  rt::Task<PersistResult<void>> write_batch(WriteBatch b) override {
    // The batch is dropped before it is handed on, so the wrapped storage never sees any part of
    // it.
    if (fail_batches) return refused();
    return in_->write_batch(std::move(b));
  }

 private:
  // A coroutine of its own, because write_batch hands on the inner task with a plain return, and
  // one function cannot use both return and co_return.
  static rt::Task<PersistResult<void>> refused() {
    co_return fail(PersistenceError::backend("sqlite: database or disk is full"));
  }
};

// A map as libcbor (not our decoder) reads it: key → "h:<hex>", "t:<text>", "u:<n>", "b:<bool>"
// or "{key=value,...}" for a nested map. Empty when the bytes are not exactly one map.
std::string libcbor_value(cbor_item_t *item);
// Borrows the map and copies keys and values into strings, so the result outlives the item. A key
// that is not definite text, or a repeated key, empties the whole result, which then fails a
// comparison with a non-empty expectation.
std::map<std::string, std::string> libcbor_entries(cbor_item_t *map) {
  std::map<std::string, std::string> out;
  cbor_pair *pairs = cbor_map_handle(map);
  for (size_t i = 0; i < cbor_map_size(map); ++i) {
    // A chunked string has no single buffer to read, so definiteness is checked before the handle
    // is used.
    if (!cbor_isa_string(pairs[i].key) || !cbor_string_is_definite(pairs[i].key)) return {};
    std::string key(reinterpret_cast<const char *>(cbor_string_handle(pairs[i].key)), cbor_string_length(pairs[i].key));
    // emplace would quietly keep the first of two equal keys. Testing its result makes a duplicate
    // visible.
    if (!out.emplace(key, libcbor_value(pairs[i].value)).second) return {};
  }
  return out;
}
// Arrays, negative numbers, null and floats end as "?". Nested maps go back through
// libcbor_entries, so an update holding just $restore reads "{$restore=b:true,}".
std::string libcbor_value(cbor_item_t *item) {
  if (cbor_isa_bytestring(item) && cbor_bytestring_is_definite(item))
    return "h:" + to_hex(Bytes(cbor_bytestring_handle(item), cbor_bytestring_handle(item) + cbor_bytestring_length(item)));
  if (cbor_isa_string(item) && cbor_string_is_definite(item))
    return "t:" + std::string(reinterpret_cast<const char *>(cbor_string_handle(item)), cbor_string_length(item));
  if (cbor_isa_uint(item)) return "u:" + std::to_string(cbor_get_int(item));
  if (cbor_is_bool(item)) return cbor_get_bool(item) ? "b:true" : "b:false";
  if (cbor_isa_map(item)) {
    std::string s = "{";
    // The std::map iterates in key order, so the text does not depend on the encoded order. Each
    // pair ends with a comma, the last one too.
    for (const auto &[k, v] : libcbor_entries(item)) s += k + "=" + v + ",";
    return s + "}";
  }
  return "?";
}
std::map<std::string, std::string> libcbor_map(const Bytes &bytes) {
  cbor_load_result res;
  cbor_item_t *item = cbor_load(bytes.data(), bytes.size(), &res);
  std::map<std::string, std::string> out;
  // Comparing res.read with the size rejects bytes that follow a valid map, which cbor_load alone
  // would accept.
  if (item && res.error.code == CBOR_ERR_NONE && res.read == bytes.size() && cbor_isa_map(item))
    out = libcbor_entries(item);
  // The release comes after the entries are copied out, because it also frees the nested items
  // they were read from.
  if (item) cbor_decref(&item);
  return out;
}

// Each test starts with A, B and C in the trash as one group, B and C having been edited once
// before the deletion.
class Restore : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The wrapper sits on top of db_. Tests send requests through the store and check the outcome
    // by reading db_ directly.
    faults_ = std::make_shared<BatchFaults>(db_);
    use_persistence(faults_);
    signer_ = std::make_shared<TestSigner>(7);
    store().set_signer(signer_);
    ASSERT_TRUE(store().register_type(note_schema()).ok());

    // A, its child B and grandchild C; only A's uid may delete A.
    store().set_enforce_write_rules(false);
    // The write map is on A alone. B and C carry none, which matters when a test asks for the
    // restore by naming one of them.
    a_ = make({{"title", T("a")}, {"write", M({{"$delete", T("uid")}, {"*", T("uid")}})}});
    b_ = make({{"title", T("b")}, {"parent", a_.to_cbor()}});
    c_ = make({{"title", T("c")}, {"parent", b_.to_cbor()}});
    // These edits come before the deletion, so a restore that brought back the created state
    // instead of the latest one would show "b" or "c" as the title.
    b_edit_ = edited(b_, set("title", T("b2")));
    c_edit_ = edited(c_, set("title", T("c2")));
    store().set_enforce_write_rules(true);
    // Names A only, and the children follow it into the trash. Enforcement is on again by now, so
    // this deletion and the later restores run under the write rules.
    auto del = edit(W, by_hash(a_), flags(true, false));
    ASSERT_TRUE(del.ok()) << del.error().to_string();
    // The deletion's own edit hash serves twice: it identifies the trash group, and it is the
    // "prev" that a restore must point to.
    tombstone_ = del->hash;
  }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // After a failure the caller gets a default Hash.
  Hash make(std::vector<std::pair<std::string, CborItem>> fields) {
    fields.push_back({"uid", B(W)});
    auto h = create(D(std::move(fields)), "note");
    EXPECT_TRUE(h.ok()) << h.error().to_string();
    return h.ok() ? *h : Hash{};
  }
  Hash edited(const Hash &h, Update u) {
    auto r = edit(W, by_hash(h), std::move(u));
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? r->hash : Hash{};
  }
  Result<EditOutcome, StoreError> edit(const Bytes &uid, EditFilter f, Update u) {
    return rt::block_on(store().edit_document(uid, std::move(f), std::move(u)));
  }
  // Finds restores by their place in the chain, as entries in A's log that directly follow the
  // tombstone. A later edit follows the restore instead and is not counted.
  std::vector<LogEntry> restores() {
    std::vector<LogEntry> out;
    for (const auto &e : log_for(a_))
      if (e.prev == tombstone_) out.push_back(e);
    return out;
  }

  std::shared_ptr<BatchFaults> faults_;
  std::shared_ptr<TestSigner> signer_;
  Hash a_, b_, c_, b_edit_, c_edit_, tombstone_;
};

}  // namespace

TEST_F(Restore, NamingAGrandchildBringsTheWholeGroupBackUnderOneSignedEnvelope) {
  // Nothing is rendered at the start, so the three counted below must come from the restore.
  ASSERT_EQ(rendered_count("note"), 0);
  auto out = edit(W, by_hash(c_), flags(false, true));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_FALSE(out->tombstone);

  EXPECT_EQ(count("_ds_trash"), 0);
  EXPECT_EQ(rendered_count("note"), 3);
  // The one new log entry belongs to A, so only A's last edit moves. B and C still point at the
  // edits they had before the deletion.
  EXPECT_EQ(row(a_)->prev_edit, out->hash);
  EXPECT_EQ(row(b_)->prev_edit, b_edit_);
  EXPECT_EQ(row(c_)->prev_edit, c_edit_);
  EXPECT_EQ(get_field(row(c_)->doc, "title")->as_text(), "c2");

  auto logged = *rt::block_on(db_->get_log_entry(out->hash));
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->hash, out->hash);
  EXPECT_EQ(logged->root, a_);
  EXPECT_EQ(logged->prev, tombstone_);
  EXPECT_EQ(logged->doc_type, "note");
  EXPECT_GE(logged->received_at, logged->time);
  // The entry is addressed by the SHA-256 of its stored bytes, so re-encoding them in any other
  // way would break the link.
  EXPECT_EQ(sha256_digest(ByteView(logged->cbor.data(), logged->cbor.size())), out->hash);
  // The whole map is compared, so an additional key in the envelope fails the test as surely as a
  // missing one.
  const std::map<std::string, std::string> want = {
      {"root", "h:" + a_.to_hex()},         {"prev", "h:" + tombstone_.to_hex()},
      {"uid", "h:" + to_hex(W)},            {"time", "u:" + std::to_string(logged->time)},
      {"_type", "t:note"},                  {"update", "{$restore=b:true,}"},
  };
  EXPECT_EQ(libcbor_map(logged->cbor), want);

  ASSERT_TRUE(logged->signed_);
  ASSERT_EQ(logged->signed_->size(), 1u);
  const Signature &sig = logged->signed_->front();
  EXPECT_EQ(sig.uid, W);
  // The claim covers the root and the time from the entry, whereas the signature is verified
  // against the entry's hash.
  EXPECT_EQ(sig.claim, *intent_bytes(EditIntent{a_, logged->time}));
  EXPECT_TRUE(signer_->verify(sig, out->hash));

  // The restored document's history continues from the restore.
  auto next = edit(W, by_hash(a_), set("title", T("a2")));
  ASSERT_TRUE(next.ok()) << next.error().to_string();
  EXPECT_EQ((*rt::block_on(db_->get_log_entry(next->hash)))->prev, out->hash);
  EXPECT_EQ(restores().size(), 1u);
}

TEST_F(Restore, RefusalsChangeNothing) {
  // Taken before the live document exists and used just for the trash count at the end. The cases
  // compare with with_live.
  const auto before = all_counts();
  Hash unknown;
  unknown.bytes.fill(0x42);
  const Hash live = make({{"title", T("live")}});
  const auto with_live = all_counts();
  struct Case {
    const char *name;
    Bytes uid;
    Hash given;
    Update update;
    ExpectedError error;
  };
  // The stranger names b_, which has no write map of its own; the $delete rule stands on A.
  // b_edit_ is a real hash in the log, but it names an edit and not a document.
  const Case cases[] = {
      {"a live document", W, live, flags(false, true), {StoreError::Kind::NotFound, "document not found"}},
      {"an edit hash of a trashed document", W, b_edit_, flags(false, true), {StoreError::Kind::NotFound, "*"}},
      {"an unknown hash", W, unknown, flags(false, true), {StoreError::Kind::NotFound, "*"}},
      {"a uid the deletion rule refuses", STRANGER, b_, flags(false, true), {StoreError::Kind::Validation, "*"}},
      {"restore with delete", W, a_, flags(true, true),
       {StoreError::Kind::Operator, "operator: invalid update shape: $restore and $delete are mutually exclusive"}},
  };
  for (const auto &c : cases) {
    auto r = edit(c.uid, by_hash(c.given), c.update);
    ASSERT_FALSE(r.ok()) << c.name;
    expect_error(r.error(), c.error, c.name);
    // Compared after each case, so a stray write is reported under the name of the case that made
    // it.
    EXPECT_EQ(all_counts(), with_live) << c.name;
  }
  EXPECT_EQ(before.at("_ds_trash"), 3);
}

// A restore that the replay refuses (the type's schema, registered since the deletion, refuses
// the state it would bring back) fails, and the group stays in the trash with nothing logged.
TEST_F(Restore, ARestoreTheReplayRefusesFailsAndLeavesTheGroupTrashed) {
  // No "memo" schema is registered yet, so the 19-character title is accepted. The limit of 3
  // registered below would refuse it.
  auto memo = create(D({{"uid", B(W)}, {"title", T("too long for it now")}, {"write", M({{"$delete", T("uid")}})}}),
                     "memo");
  ASSERT_TRUE(memo.ok()) << memo.error().to_string();
  ASSERT_TRUE(edit(W, by_hash(*memo), flags(true, false)).ok());
  TypeSchema strict;
  strict.name = "memo";
  strict.fields["title"] = field(FieldSpec::string(std::nullopt, 3), true);
  // Must follow both the creation and the deletion, otherwise one of those would meet the schema
  // before the restore does.
  ASSERT_TRUE(store().register_type(strict).ok());
  const auto before = all_counts();
  auto r = edit(W, by_hash(*memo), flags(false, true));
  ASSERT_FALSE(r.ok()) << "a refused restore reported done";
  EXPECT_EQ(all_counts(), before);
  EXPECT_FALSE(row(*memo));
}

TEST_F(Restore, OtherOperatorsAndStalePredicatesAreIgnored) {
  // A's title is "a", so the second predicate does not match, yet the hash alone is enough to find
  // the trashed document.
  EditFilter stale = by_hash(a_);
  stale.push_back(FilterPredicate::eq("title", T("not the title")));
  Update u = set("title", T("changed"));
  u.restore = true;
  auto out = edit(W, stale, u);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  // The $set sent along with the restore is neither applied here nor written to the logged update
  // below.
  EXPECT_EQ(get_field(row(a_)->doc, "title")->as_text(), "a");
  auto logged = *rt::block_on(db_->get_log_entry(out->hash));
  ASSERT_TRUE(logged);
  EXPECT_EQ(libcbor_map(logged->cbor).at("update"), "{$restore=b:true,}");
}

TEST_F(Restore, OfTwoConcurrentRestoresOneWins) {
  // Both edits are spawned before either is joined, so they can overlap. The store and hashes are
  // taken by value and live in the coroutine's frame. The two requests name different members of
  // the same group.
  auto both = [](DocumentStore s, Hash first, Hash second) -> rt::Task<std::vector<Result<EditOutcome, StoreError>>> {
    auto x = rt::spawn(s.edit_document(W, by_hash(first), flags(false, true)));
    auto y = rt::spawn(s.edit_document(W, by_hash(second), flags(false, true)));
    std::vector<Result<EditOutcome, StoreError>> out;
    out.push_back(co_await x.join());
    out.push_back(co_await y.join());
    co_return out;
  };
  auto results = rt::block_on(both(store(), a_, c_));
  const auto won = std::count_if(results.begin(), results.end(), [](const auto &r) { return r.ok(); });
  ASSERT_EQ(won, 1);
  for (const auto &r : results) {
    if (!r.ok()) {
      // The loser finds the group already out of the trash, which is the same answer a live
      // document gets.
      EXPECT_EQ(r.error().kind(), StoreError::Kind::NotFound) << r.error().to_string();
    }
  }
  EXPECT_EQ(restores().size(), 1u);
  EXPECT_EQ(count("_ds_trash"), 0);
  EXPECT_EQ(count("_ds_documents"), 3);
}

TEST_F(Restore, AFailedCommitLogsNothingAndLeavesTheGroupTrashed) {
  const auto before = all_counts();
  faults_->fail_batches = true;
  auto r = edit(W, by_hash(b_), flags(false, true));
  ASSERT_FALSE(r.ok());
  expect_error(r.error(), {StoreError::Kind::Persistence, "persistence: backend: sqlite: database or disk is full"},
               "failed batch");
  EXPECT_EQ(all_counts(), before);
  EXPECT_TRUE(restores().empty());
  // Looks the group up by its tombstone, so this shows the three are still together and not merely
  // counted in the table.
  EXPECT_EQ((*rt::block_on(db_->trash_group(tombstone_))).size(), 3u);

  faults_->fail_batches = false;
  // The same request now succeeds, so the failed attempt left nothing behind that blocks a retry.
  ASSERT_TRUE(edit(W, by_hash(b_), flags(false, true)).ok());
  EXPECT_EQ(restores().size(), 1u);
}

}  // namespace store_restore_test
