// Editing documents on real files: the envelope chain, what is logged and signed, locating a
// document through any of its edits, refusals that leave log and row untouched, type changes.
#include <gtest/gtest.h>

#include <cmath>

#include "document-store/engine/tests/support/store_fixture.hpp"

namespace store_edit_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

const Bytes W(32, 0xaa);  // the author
const Bytes X(32, 0xbb);  // someone else

// Only the author may change or delete it.
CborItem author_rules() { return M({{"*", T("uid")}, {"$delete", T("uid")}}); }

// Goes through parse_update, so each test update is read from its CBOR operator form. A refused
// update fails the test and yields an empty Update, which spares the caller from dereferencing an
// error.
Update parsed(CborItem u) {
  auto r = parse_update(u);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : Update{};
}
// One `$set` of one dotted path, e.g. set("items.1.n", I(5)) stands for {"$set": {"items.1.n":
// 5}}.
Update set(const std::string &path, CborItem v) { return parsed(M({{"$set", M({{path, std::move(v)}})}})); }
EditFilter by_hash(const Hash &h) { return {FilterPredicate::eq("hash", h.to_cbor())}; }

// Every test here starts with the "note" type registered and a signer in place; the signer is kept
// so that tests can check its signatures, count its calls and make it fail.
class Edit : public StoreFixture {
 protected:
  // The base SetUp has to come first, since the lines after it already use the store.
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_TRUE(store().register_type(note_schema()).ok());
    signer_ = std::make_shared<TestSigner>(0x22);
    store().set_signer(signer_);
  }
  // Blocks until the edit is done, so consecutive calls chain in the order they are written.
  Result<EditOutcome, StoreError> edit(const Bytes &uid, EditFilter f, Update u) {
    return rt::block_on(store().edit_document(uid, std::move(f), std::move(u)));
  }
  // The extra fields are appended to the defaults, not merged over them, so they should name keys
  // the defaults lack. EXPECT is used because gtest's ASSERT needs a function returning void;
  // after a failure the caller goes on with a default Hash.
  Hash make_note(std::vector<std::pair<std::string, CborItem>> extra = {}) {
    std::vector<std::pair<std::string, CborItem>> e{
        {"uid", B(W)}, {"title", T("first")}, {"time", I(1000)}, {"write", author_rules()}};
    for (auto &x : extra) e.push_back(std::move(x));
    auto h = create(D(std::move(e)), "note");
    EXPECT_TRUE(h.ok()) << h.error().to_string();
    return h.ok() ? *h : Hash{};
  }
  std::shared_ptr<TestSigner> signer_;
};

// Dereferences the parse result unchecked, so it is meant only for bytes known to hold a document,
// such as those of a logged envelope.
Document decode(const Bytes &b) { return *document_from_cbor(ByteView(b.data(), b.size())); }

}  // namespace

// Builds the chain root <- e1 <- e2 <- e3 and checks the log entry, the signature, the stored row
// and the rendered row against one another.
TEST_F(Edit, EditsChainAndAreLoggedSignedStoredAndRendered) {
  const Hash root = make_note();
  auto e1 = edit(W, by_hash(root), set("title", T("second")));
  ASSERT_TRUE(e1.ok()) << e1.error().to_string();
  EXPECT_FALSE(e1->tombstone);
  auto e2 = edit(W, by_hash(root), set("title", T("third")));
  ASSERT_TRUE(e2.ok()) << e2.error().to_string();

  // The dereference unwraps the storage result only; whether an entry was found is a separate
  // optional, asserted below.
  auto l1 = *rt::block_on(db_->get_log_entry(e1->hash));
  auto l2 = *rt::block_on(db_->get_log_entry(e2->hash));
  ASSERT_TRUE(l1 && l2);
  // The first edit has no earlier edit to follow, so its prev is the root hash itself.
  EXPECT_EQ(l1->prev, root);
  EXPECT_EQ(l2->prev, e1->hash);
  EXPECT_EQ(l2->root, root);
  EXPECT_EQ(l2->doc_type, "note");
  EXPECT_GE(l2->received_at, l2->time);
  // Strictly greater, so two entries of one document never share a receipt time here, however
  // quickly the second edit follows the first.
  EXPECT_GT(l2->received_at, l1->received_at);
  // An edit's hash is the SHA-256 of exactly the logged bytes, so re-encoding an envelope
  // differently would break its identity.
  EXPECT_EQ(sha256_digest(ByteView(l2->cbor.data(), l2->cbor.size())), e2->hash);
  EXPECT_EQ(row(root)->prev_edit, e2->hash);
  EXPECT_EQ(get_field(row(root)->doc, "title")->as_text(), "third");
  // The stored content keeps its creation time; the edit time reaches the rendered row only.
  EXPECT_EQ(doc_time(row(root)->doc), 1000u);

  // The hash is taken over these bytes and the signature over the hash, so neither can be inside
  // the envelope.
  const Document env = decode(l2->cbor);
  for (const char *absent : {"hash", "signed", "luid", "_id"}) EXPECT_FALSE(get_field(env, absent)) << absent;
  // The whole map is compared, so an unexpected extra field fails as well: the note has "write"
  // rules, but this edit leaves them alone and they are absent. The time comes from the log entry
  // because the store picks it.
  EXPECT_EQ(canonicalize(env.item()),
            canonicalize(M({{"root", root.to_cbor()},
                            {"prev", e1->hash.to_cbor()},
                            {"uid", B(W)},
                            {"time", I(l2->time)},
                            {"_type", T("note")},
                            {"update", M({{"$set", M({{"title", T("third")}})}})}})));

  // The claim is rebuilt from the root and the edit time, which ties the signature to this
  // document and this moment; the signature itself is then checked against the edit's own hash.
  ASSERT_TRUE(l2->signed_ && l2->signed_->size() == 1);
  EXPECT_EQ(l2->signed_->front().claim, *intent_bytes(EditIntent{root, l2->time}));
  EXPECT_TRUE(signer_->verify(l2->signed_->front(), e2->hash));

  // createdAt stays at the note's 1000 while updatedAt follows the latest edit.
  auto r = rendered("SELECT createdAt, updatedAt, json_extract(content, '$.title') FROM note");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0].i, 1000);
  EXPECT_EQ(r[0][1].i, l2->time);
  EXPECT_EQ(r[0][2].s, "third");

  // An older edit's hash still selects the document, which is edited in its current state.
  auto e3 = edit(W, by_hash(e1->hash), set("title", T("fourth")));
  ASSERT_TRUE(e3.ok()) << e3.error().to_string();
  // The filter named e1, yet the new edit follows e2: a hash finds the document and does not
  // choose where the chain continues, so no fork arises.
  EXPECT_EQ((*rt::block_on(db_->get_log_entry(e3->hash)))->prev, e2->hash);
  EXPECT_EQ(row(root)->prev_edit, e3->hash);
  // All the edits rewrote the one row of the root rather than adding rows.
  EXPECT_EQ(count("_ds_documents"), 1);
}

TEST_F(Edit, PositionalSegmentsAreResolvedInTheLog) {
  const Hash root =
      make_note({{"items", A({M({{"id", T("a")}, {"n", I(1)}}), M({{"id", T("b")}, {"n", I(2)}})})}});
  EditFilter f = by_hash(root);
  // This predicate gives `$` its index: the item with id "b" is at position 1, so "items.$.n"
  // becomes "items.1.n".
  f.push_back(FilterPredicate::eq("items.id", T("b")));
  auto e = edit(W, f, set("items.$.n", I(5)));
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  const Document env = decode((*rt::block_on(db_->get_log_entry(e->hash)))->cbor);
  // The envelope carries the update but not the filter, so a `$` left in the log could not be
  // resolved by whoever applies the entry later.
  EXPECT_EQ(*get_field(env, "update"), M({{"$set", M({{"items.1.n", I(5)}})}}));
  EXPECT_EQ(*get_field(row(root)->doc, "items")->as_array()[1].get("n"), I(5));
}

TEST_F(Edit, RefusalsLeaveLogAndRowUnchanged) {
  const Hash root = make_note();
  // Moves the title from "first" to "now", so the stale filter below finds the document by hash
  // but describes a state it has left.
  ASSERT_TRUE(edit(W, by_hash(root), set("title", T("now"))).ok());

  Bytes short_hash = root.to_bytes();
  short_hash.pop_back();
  EditFilter stale = by_hash(root);
  stale.push_back(FilterPredicate::eq("title", T("first")));
  EditFilter with_is_null = by_hash(root);
  with_is_null.push_back(FilterPredicate::is_null("title"));
  Hash unknown;
  unknown.bytes.fill(0x77);
  // One segment plus 256 more makes 257, one over the limit.
  std::string deep = "a";
  for (int i = 1; i < 257; ++i) deep += ".a";
  // One segment plus 255 more makes 256, which the path limit allows; the map set at its end is
  // what takes the document a level too deep.
  std::string deep256 = "b";
  for (int i = 1; i < 256; ++i) deep256 += ".b";
  // restore is set on the struct directly, so the edit itself meets the forbidden pair, not
  // parse_update.
  Update both = parsed(M({{"$delete", CborItem::boolean(true)}}));
  both.restore = true;

  struct Case {
    const char *name;
    Bytes uid;
    EditFilter filter;
    Update update;
    StoreError::Kind kind;
    std::string text;  // a trailing '*' matches any rest
    std::vector<SchemaValidationError> schema = {};
  };
  // Values that cannot be stored differ in kind: a repeated key or NaN is an InvalidField, while a
  // tag or a non-text key is a SchemaValidation error from cbor_to_json.
  std::vector<Case> cases = {
      {"stale filter", W, stale, set("title", T("x")), StoreError::Kind::Filter,
       "filter: filter mismatch: 'title' does not match"},
      {"no hash predicate", W, {FilterPredicate::eq("title", T("now"))}, set("title", T("x")), StoreError::Kind::Filter,
       "filter: invalid filter: edit filter must contain a 'hash' predicate"},
      {"hash of 31 bytes", W, {FilterPredicate::eq("hash", B(Bytes(31, 1)))}, set("title", T("x")),
       StoreError::Kind::Filter, "filter: invalid filter: edit filter 'hash' must be 32 bytes, got Bytes([1, 1, 1*"},
      {"hash as text", W, {FilterPredicate::eq("hash", T("h"))}, set("title", T("x")), StoreError::Kind::Filter,
       "filter: invalid filter: edit filter 'hash' must be 32 bytes, got Text(\"h\")"},
      {"non-equality predicate", W, with_is_null, set("title", T("x")), StoreError::Kind::Filter, "filter: invalid filter: *"},
      {"write rules refuse", X, by_hash(root), set("title", T("x")), StoreError::Kind::Validation,
       "write-rule validation failed: *"},
      {"schema refuses", W, by_hash(root), set("title", T("far too long for the schema")),
       StoreError::Kind::SchemaValidation, "schema validation failed: 1 error(s)"},
      {"unknown hash", W, by_hash(unknown), set("title", T("x")), StoreError::Kind::NotFound, "document not found"},
      {"restore with delete", W, by_hash(root), both, StoreError::Kind::Operator,
       "operator: invalid update shape: $restore and $delete are mutually exclusive"},
      {"path of 257 segments", W, by_hash(root), set(deep, I(1)), StoreError::Kind::Operator,
       "operator: invalid update shape: path has more than 256 segments: *"},
      {"256 segments holding a map", W, by_hash(root), set(deep256, M({{"k", I(1)}})), StoreError::Kind::Operator,
       "operator: invalid update shape: the edited document would nest deeper than 256 levels"},
      {"duplicate key set", W, by_hash(root), set("meta", CborItem::map({{T("k"), I(1)}, {T("k"), I(2)}})),
       StoreError::Kind::InvalidField, "invalid field shape: document cannot be stored faithfully: *"},
      {"NaN set", W, by_hash(root), set("meta", CborItem::floating(std::nan(""))), StoreError::Kind::InvalidField,
       "invalid field shape: document cannot be stored faithfully: not representable in JSON without loss: float NaN*"},
      {"tag set", W, by_hash(root), set("meta", CborItem::tag(1, T("x"))), StoreError::Kind::SchemaValidation,
       "schema validation failed: 1 error(s)", {{"root", "cbor_to_json", "unsupported value: tag 1"}}},
      {"non-text key set", W, by_hash(root), set("meta", CborItem::map({{I(5), T("v")}})),
       StoreError::Kind::SchemaValidation, "schema validation failed: 1 error(s)",
       {{"root", "cbor_to_json", "non-text map key encountered (path: Integer(5))"}}},
  };
  // Needed for the case where X edits; W is the author named by "uid", so the rules let W's cases
  // through to the check each is about.
  store().set_enforce_write_rules(true);
  for (auto &c : cases) {
    // Taken anew for each case, so a write is blamed on the case that made it.
    const auto before_counts = all_counts();
    const auto before_row = row(root);
    const int calls = signer_->calls;
    auto r = edit(c.uid, c.filter, c.update);
    ASSERT_FALSE(r.ok()) << c.name;
    expect_error(r.error(), {c.kind, c.text, c.schema}, c.name);
    EXPECT_EQ(all_counts(), before_counts) << c.name;
    EXPECT_EQ(row(root), before_row) << c.name;
    // A refused edit must not reach the signer: a signature would vouch for a change that was
    // never logged.
    EXPECT_EQ(signer_->calls, calls) << c.name;
  }
  // Row counts cannot show an altered value, so the rendered title is read as well.
  EXPECT_EQ(rendered("SELECT json_extract(content, '$.title') FROM note")[0][0].s, "now");

  // A signer failure is refused the same way.
  signer_->fail_with = "core gone";
  const auto before_counts = all_counts();
  // This edit is valid up to signing, so unchanged counts show that nothing is written before the
  // signature exists.
  auto r = edit(W, by_hash(root), set("title", T("y")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "signer error: core gone");
  EXPECT_EQ(all_counts(), before_counts);
}

// The accepting side of the depth limit: 256 segments ending in a plain integer pass, where the
// same depth ending in a map is refused above.
TEST_F(Edit, DeepestReadablePathIsAccepted) {
  store().set_enforce_write_rules(false);
  const Hash root = make_note();
  std::string deep = "b";
  for (int i = 1; i < 256; ++i) deep += ".b";
  auto e = edit(W, by_hash(root), set(deep, I(1)));
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  ASSERT_TRUE(row(root));  // the stored JSON reads back
}

// "memo" is not registered by this fixture, yet its row is rendered all the same.
TEST_F(Edit, ChangingTheTypeMovesTheRenderedRow) {
  store().set_enforce_write_rules(false);
  const Hash root = make_note();
  ASSERT_EQ(rendered_count("note"), 1);
  auto e = edit(W, by_hash(root), set("_type", T("memo")));
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  EXPECT_EQ(rendered_count("note"), 0);
  EXPECT_EQ(rendered_count("memo"), 1);
  // The envelope names the type the document had.
  EXPECT_EQ((*rt::block_on(db_->get_log_entry(e->hash)))->doc_type, "note");

  // Without a type the document keeps its stored row but has no table to be rendered into.
  auto gone = edit(W, by_hash(root), parsed(M({{"$unset", M({{"_type", T("")}})}})));
  ASSERT_TRUE(gone.ok()) << gone.error().to_string();
  EXPECT_EQ(rendered_count("memo"), 0);
  EXPECT_FALSE(doc_type(row(root)->doc));
}

// A list whose items render into `table`, one row per item, keyed by "id".
TypeSchema listed_type(const std::string &name, const std::string &table) {
  TypeSchema s;
  s.name = name;
  FieldSpec members = FieldSpec::array_of(FieldSpec::of(FieldKind::Object));
  // Items are matched by "id", and each type names its own table, so the rows of one type can be
  // told from those of another.
  members.temporal = TemporalSpec{table, "id"};
  s.fields["members"] = field(members);
  return s;
}

// Leaving a type closes every item the document held in that type's temporal table, whether
// it moves to a type with a table of its own (which gets the items) or to none.
TEST_F(Edit, ChangingTheTypeClosesTheOldTypesTemporalRows) {
  store().set_enforce_write_rules(false);
  ASSERT_TRUE(store().register_type(listed_type("crew", "crew_members")).ok());
  ASSERT_TRUE(store().register_type(listed_type("team", "team_members")).ok());
  auto root = create(D({{"uid", B(W)},
                        {"time", I(1000)},
                        {"members", A({M({{"id", T("ann")}}), M({{"id", T("bo")}})})}}),
                     "crew");
  ASSERT_TRUE(root.ok()) << root.error().to_string();
  // A row is open while removed_at is NULL. Leaving a type closes rows instead of deleting them,
  // so open and closed ones are counted separately.
  auto active = [&](const std::string &table) {
    return rendered("SELECT COUNT(*) FROM " + table + " WHERE removed_at IS NULL")[0][0].i;
  };
  // Matching removed_by as a blob also proves that the editor is recorded as the one who removed
  // the item.
  auto closed_by_w = [&](const std::string &table) {
    return rendered("SELECT COUNT(*) FROM " + table + " WHERE removed_at IS NOT NULL AND removed_by = x'" +
                    to_hex(W) + "'")[0][0].i;
  };
  ASSERT_EQ(active("crew_members"), 2);

  // The two crew rows are closed and two open ones appear for team.
  ASSERT_TRUE(edit(W, by_hash(*root), set("_type", T("team"))).ok());
  EXPECT_EQ(active("crew_members"), 0);
  EXPECT_EQ(closed_by_w("crew_members"), 2);
  EXPECT_EQ(active("team_members"), 2);
  EXPECT_EQ(rendered_count("crew"), 0);

  // Now there is no new type to take the items, so the two team rows are only closed.
  ASSERT_TRUE(edit(W, by_hash(*root), parsed(M({{"$unset", M({{"_type", T("")}})}}))).ok());
  EXPECT_EQ(active("team_members"), 0);
  EXPECT_EQ(closed_by_w("team_members"), 2);
  EXPECT_EQ(rendered_count("team"), 0);
}

// An ordinary edit carries "share" or "write" only if it changed them; a delete carries the share
// although it changes nothing in it.
TEST_F(Edit, ShareAndWriteTravelInTheEnvelopeWhenTheyChange) {
  store().set_enforce_write_rules(false);
  const Hash root = make_note({{"share", M({{"public", CborItem::boolean(true)}})}});
  auto same = edit(W, by_hash(root), set("title", T("x")));
  auto changed = edit(W, by_hash(root), set("share", M({{"users", M({})}})));
  auto del = edit(W, by_hash(root), parsed(M({{"$delete", CborItem::boolean(true)}})));
  ASSERT_TRUE(same.ok() && changed.ok() && del.ok());
  auto env = [&](const Hash &h) { return decode((*rt::block_on(db_->get_log_entry(h)))->cbor); };
  EXPECT_FALSE(get_field(env(same->hash), "share"));
  EXPECT_EQ(*get_field(env(changed->hash), "share"), M({{"users", M({})}}));
  EXPECT_FALSE(get_field(env(changed->hash), "write"));
  EXPECT_TRUE(del->tombstone);
  // The share sent with the delete is the one set by the edit before it, not the public one the
  // note was created with.
  EXPECT_EQ(canonicalize(*get_field(env(del->hash), "share")), canonicalize(M({{"users", M({})}})));
  EXPECT_EQ(*get_field(env(del->hash), "update"), M({{"$delete", CborItem::boolean(true)}}));
}

}  // namespace store_edit_test
