// Creating documents on real "ds.db" and "rendered.db" files: what one create writes, signs and
// renders, which inputs are refused without a trace, and how a failed render is reported.
#include <gtest/gtest.h>

#include <cmath>

#include "document-store/engine/tests/support/store_fixture.hpp"
#include "document-store/persistence/tests/support/switched_renderer.hpp"

namespace store_create_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

const Bytes W(32, 0xaa);     // the writer
const Bytes LUID(32, 0x4c);  // the local identity

TypeSchema identity_schema() {
  TypeSchema s;
  s.name = "identity";
  FieldSpec signers = FieldSpec::array_of(FieldSpec::of(FieldKind::Object));
  signers.temporal = TemporalSpec{"identity_signers", "signerId"};
  s.fields["signers"] = field(signers);
  return s;
}

Document note(const std::string &title, int64_t time) {
  return D({{"uid", B(W)}, {"title", T(title)}, {"time", I(time)}});
}

class Create : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_TRUE(store().register_type(note_schema()).ok());
    ASSERT_TRUE(store().register_type(identity_schema()).ok());
    signer_ = std::make_shared<TestSigner>(0x11);
    store().set_signer(signer_);
  }
  std::shared_ptr<TestSigner> signer_;
};

}  // namespace

TEST_F(Create, NoteIsStoredLoggedSignedAndRendered) {
  const auto before = static_cast<int64_t>(now_millis());
  auto k = create(note("hello", 1700000000123), "note", LUID);
  ASSERT_TRUE(k.ok()) << k.error().to_string();
  const Bytes kb = k->to_bytes();

  auto docs = ds("SELECT hash, luid, prev_edit FROM _ds_documents");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0][0].b, kb);
  EXPECT_EQ(docs[0][1].b, LUID);
  EXPECT_EQ(docs[0][2].b, kb);

  auto log = ds("SELECT hash, prev, root, doc_type, time, received_at, cbor FROM _ds_log");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0][0].b, kb);
  EXPECT_EQ(log[0][1].type, SQLITE_NULL);
  EXPECT_EQ(log[0][2].b, kb);
  EXPECT_EQ(log[0][3].s, "note");
  EXPECT_EQ(log[0][4].i, 1700000000123);
  EXPECT_GE(log[0][5].i, before);  // received on this store's clock, not at the document's time
  EXPECT_EQ(sha256_digest(ByteView(log[0][6].b.data(), log[0][6].b.size())), *k);

  // The logged bytes are the signed fields only: no signature, hash or luid inside.
  auto want_genesis = to_canonical_cbor(
      D({{"uid", B(W)}, {"title", T("hello")}, {"time", I(1700000000123)}, {"_type", T("note")}}).item());
  EXPECT_EQ(log[0][6].b, *want_genesis);

  auto entry = rt::block_on(db_->get_log_entry(*k));
  ASSERT_TRUE(entry.ok() && *entry);
  ASSERT_TRUE((*entry)->signed_);
  ASSERT_EQ((*entry)->signed_->size(), 1u);
  const Signature &sig = (*entry)->signed_->front();
  EXPECT_EQ(sig.uid, W);
  EXPECT_EQ(sig.claim, *intent_bytes(CreateIntent{"note", 1700000000123}));
  EXPECT_TRUE(signer_->verify(sig, *k));

  auto stored = rt::block_on(store().get(*k));
  ASSERT_TRUE(stored.ok() && *stored);
  ASSERT_TRUE(get_field(**stored, "signed"));
  EXPECT_EQ(canonicalize(*get_field(**stored, "signed")), canonicalize(A({signature_to_cbor(sig)})));
  EXPECT_FALSE(get_field(**stored, "hash"));
  EXPECT_EQ(document_hash(**stored).value(), *k);

  auto rows = rendered("SELECT hash, uid, luid, createdAt, updatedAt, json_extract(content, '$.title') FROM note");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].b, kb);
  EXPECT_EQ(rows[0][1].b, W);
  EXPECT_EQ(rows[0][2].b, LUID);
  EXPECT_EQ(rows[0][3].i, 1700000000123);
  EXPECT_EQ(rows[0][4].i, 1700000000123);
  EXPECT_EQ(rows[0][5].s, "hello");
}

TEST_F(Create, SameContentAndTimeIsOneDocument) {
  auto a = create(note("same", 42), "note");
  auto b = create(note("same", 42), "note");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(count("_ds_documents"), 1);
  EXPECT_EQ(count("_ds_log"), 1);
  EXPECT_NE(*create(note("same", 43), "note"), *a);
}

// Writing the genesis over a document that exists would throw its later state away.
TEST_F(Create, RecreatingDoesNotOverwriteALaterState) {
  auto a = create(note("orig", 42), "note");
  ASSERT_TRUE(a.ok());
  Hash later;
  later.bytes.fill(9);
  StoredDocument edited{note("edited", 42), LUID, later};
  ASSERT_TRUE(rt::block_on(db_->put_document(*a, edited)).ok());
  const int calls = signer_->calls;

  auto again = create(note("orig", 42), "note");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *a);
  auto now = row(*a);
  ASSERT_TRUE(now);
  EXPECT_EQ(canonicalize(now->doc.item()), canonicalize(edited.doc.item()));
  EXPECT_EQ(now->prev_edit, later);
  EXPECT_EQ(signer_->calls, calls);
}

TEST_F(Create, RefusalsLeaveEveryTableUnchanged) {
  auto parent = create(D({{"uid", B(W)},
                          {"editors", A({B(W)})},
                          {"write", M({{"$child", M({{"card", M({{"$create", T("editors")}, {"title", T("any")}})}})}})}}),
                       "board");
  ASSERT_TRUE(parent.ok()) << parent.error().to_string();

  Document dup = note("first", 7);
  dup.entries().push_back({T("title"), T("second")});
  Document nested_dup = note("x", 7);
  nested_dup.entries().push_back({T("meta"), CborItem::map({{T("k"), I(1)}, {T("k"), I(2)}})});
  auto note_with = [](CborItem meta) {
    Document d = note("x", 7);
    d.entries().push_back({T("meta"), std::move(meta)});
    return d;
  };
  const CborItem tagged = CborItem::tag(1, T("x"));
  const CborItem int_key = CborItem::map({{I(5), T("v")}});
  Document untyped_tag = D({{"uid", B(W)}, {"meta", tagged}});

  struct Case {
    const char *name;
    Document doc;
    std::string type;
    std::string signer_error;
    StoreError::Kind kind;
    std::string text;  // display text; a trailing '*' matches any rest
    std::vector<SchemaValidationError> schema = {};
  };
  std::vector<Case> cases = {
      {"schema violation", note("a title far longer than twenty", 7), "note", "", StoreError::Kind::SchemaValidation,
       "schema validation failed: 1 error(s)"},
      {"missing required field", D({{"uid", B(W)}}), "note", "", StoreError::Kind::SchemaValidation,
       "schema validation failed: 1 error(s)"},
      {"child refused by $child", D({{"uid", B(Bytes(32, 0x01))}, {"parent", parent->to_cbor()}, {"title", T("t")}}),
       "card", "", StoreError::Kind::Validation, "write-rule validation failed: Uid not allowed to create card documents"},
      {"signer error", note("ok", 7), "note", "core unreachable", StoreError::Kind::Signer,
       "signer error: core unreachable"},
      {"uid is text", D({{"uid", T("me")}, {"title", T("t")}}), "note", "", StoreError::Kind::MissingField,
       "missing required field: uid"},
      {"uid checked before parent", D({{"uid", I(1)}, {"parent", T("p")}}), "note", "", StoreError::Kind::MissingField,
       "missing required field: uid"},
      {"parent of 16 bytes", D({{"uid", B(W)}, {"parent", B(Bytes(16, 1))}}), "misc", "", StoreError::Kind::InvalidField,
       "invalid field shape: 'parent' must be a 32-byte hash or not set; got bytes"},
      {"parent as text", D({{"uid", B(W)}, {"parent", T("p")}}), "misc", "", StoreError::Kind::InvalidField,
       "invalid field shape: 'parent' must be a 32-byte hash or not set; got text"},
      {"parent as a tag", D({{"uid", B(W)}, {"parent", CborItem::tag(37, B(Bytes(32, 1)))}}), "misc", "",
       StoreError::Kind::InvalidField, "invalid field shape: 'parent' must be a 32-byte hash or not set; got tag"},
      {"duplicate key", dup, "note", "", StoreError::Kind::InvalidField, "invalid field shape: document cannot be stored*"},
      {"nested duplicate key", nested_dup, "note", "", StoreError::Kind::InvalidField,
       "invalid field shape: document cannot be stored*"},
      // What JSON cannot hold at all is the schema check's to report; what it would hold
      // changed is refused by the strict check after it.
      {"tag", note_with(tagged), "note", "", StoreError::Kind::SchemaValidation, "schema validation failed: 1 error(s)",
       {{"root", "cbor_to_json", "unsupported value: tag 1"}}},
      {"non-text key", note_with(int_key), "note", "", StoreError::Kind::SchemaValidation,
       "schema validation failed: 1 error(s)", {{"root", "cbor_to_json", "non-text map key encountered (path: Integer(5))"}}},
      {"tag in a type without schema", untyped_tag, "misc", "", StoreError::Kind::InvalidField,
       "invalid field shape: document cannot be stored faithfully: unsupported value: tag 1"},
      {"NaN", note_with(CborItem::floating(std::nan(""))), "note", "", StoreError::Kind::InvalidField,
       "invalid field shape: document cannot be stored faithfully: not representable in JSON without loss: float NaN*"},
      {"literal __buf map", note_with(M({{"__buf", T("00")}})), "note", "", StoreError::Kind::InvalidField,
       "invalid field shape: document cannot be stored faithfully: not representable in JSON without loss: a map*"},
  };
  for (auto &c : cases) {
    signer_->fail_with = c.signer_error;
    auto before = all_counts();
    auto r = create(c.doc, c.type);
    signer_->fail_with.clear();
    ASSERT_FALSE(r.ok()) << c.name;
    expect_error(r.error(), {c.kind, c.text, c.schema}, c.name);
    EXPECT_EQ(all_counts(), before) << c.name;
  }

  // The same child by a listed editor is created.
  auto ok = create(D({{"uid", B(W)}, {"parent", parent->to_cbor()}, {"title", T("t")}}), "card");
  EXPECT_TRUE(ok.ok()) << ok.error().to_string();
}

TEST_F(Create, SystemKeysAreCompleted) {
  auto t = create(D({{"uid", B(W)}, {"_type", T("other")}, {"title", T("t")}, {"time", I(5)}}), "note");
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  auto doc = *rt::block_on(store().get(*t));
  EXPECT_EQ(doc_type(*doc), "note");
  EXPECT_EQ(doc_time(*doc), 5u);

  // A time the log and the signing intent cannot hold as signed 64-bit values, or one that
  // peers would hold back as far ahead of their clocks, is replaced by the clock like any other
  // invalid one, in the document, the log and the signed claim alike.
  const Int128 two63 = Int128(1) << 63;
  const int64_t a_day_ahead = static_cast<int64_t>(now_millis()) + 24LL * 60 * 60 * 1000;
  struct TimeCase {
    const char *name;
    CborItem time;
    bool kept;
  };
  const TimeCase times[] = {
      {"negative", I(-1), false},
      {"text", T("now"), false},
      {"null", CborItem::null(), false},
      {"2^63", CborItem::integer(two63), false},
      {"2^64-1", CborItem::integer(two63 * 2 - 1), false},
      {"2^63-1", CborItem::integer(two63 - 1), false},
      {"year 9999", I(253'402'300'799'000), false},
      {"a day ahead", I(a_day_ahead), true},
  };
  for (const auto &c : times) {
    const uint64_t before = now_millis();
    auto h = create(D({{"uid", B(W)}, {"title", T(c.name)}, {"time", c.time}}), "note");
    ASSERT_TRUE(h.ok()) << c.name << ": " << h.error().to_string();
    auto got = doc_time(**rt::block_on(store().get(*h)));
    ASSERT_TRUE(got) << c.name;
    if (c.kept) {
      EXPECT_EQ(CborItem::integer(*got), c.time) << c.name;
    } else {
      EXPECT_GE(*got, before) << c.name;
      EXPECT_LE(*got, now_millis()) << c.name;
    }
    auto entry = **rt::block_on(db_->get_log_entry(*h));
    EXPECT_EQ(entry.time, static_cast<int64_t>(*got)) << c.name;
    // Received on this store's clock, whatever time the document carries.
    EXPECT_GE(entry.received_at, static_cast<int64_t>(before)) << c.name;
    ASSERT_TRUE(entry.signed_) << c.name;
    EXPECT_EQ(entry.signed_->front().claim, *intent_bytes(CreateIntent{"note", entry.time})) << c.name;
  }
}

TEST_F(Create, WithoutSignerNothingIsSigned) {
  store().set_signer(nullptr);
  auto h = create(note("plain", 9), "note");
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(get_field(**rt::block_on(store().get(*h)), "signed"));
  EXPECT_EQ(ds("SELECT signed FROM _ds_log")[0][0].type, SQLITE_NULL);

  // A "signed" list the caller brought stays as it was and takes no part in the hash.
  Document brought = note("plain", 10);
  brought.entries().push_back({T("signed"), A({T("theirs")})});
  auto b = create(brought, "note");
  ASSERT_TRUE(b.ok());
  Document unsigned_form = note("plain", 10);
  set_field(unsigned_form, "_type", T("note"));
  EXPECT_EQ(*b, document_hash(unsigned_form).value());
  EXPECT_EQ(*get_field(**rt::block_on(store().get(*b)), "signed"), A({T("theirs")}));
}

TEST_F(Create, MissingClaimIsFilledWithTheIntent) {
  signer_->omit_claim = true;
  auto h = create(note("claimless", 77), "note");
  ASSERT_TRUE(h.ok());
  auto doc = **rt::block_on(store().get(*h));
  const CborItem &sig = get_field(doc, "signed")->as_array()[0];
  ASSERT_TRUE(sig.get("claim"));
  EXPECT_EQ(sig.get("claim")->as_bytes(), *intent_bytes(CreateIntent{"note", 77}));
}

TEST_F(Create, TemporalFieldWritesItsRows) {
  const Bytes s1(32, 0x01), s2(32, 0x02);
  auto h = create(D({{"uid", B(W)},
                     {"time", I(1000)},
                     {"signers", A({M({{"signerId", B(s1)}, {"name", T("laptop")}}), M({{"signerId", B(s2)}})})}}),
                  "identity");
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  auto rows = rendered(
      "SELECT doc_hash, added_at, added_by, removed_at, json_extract(row, '$.signerId.__buf') FROM identity_signers "
      "ORDER BY rowid");
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rows[i][0].b, h->to_bytes());
    EXPECT_EQ(rows[i][1].i, 1000);
    EXPECT_EQ(rows[i][2].b, W);
    EXPECT_EQ(rows[i][3].type, SQLITE_NULL);
  }
  EXPECT_EQ(rows[0][4].s, to_hex(s1));
  EXPECT_EQ(rows[1][4].s, to_hex(s2));
  EXPECT_EQ(rendered_count("identity"), 1);
}

TEST_F(Create, GetOfAnUnknownHashIsNone) {
  Hash nothing;
  nothing.bytes.fill(3);
  auto r = rt::block_on(store().get(nothing));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

namespace {

// "note" exists in rendered.db with other columns before the store ever renders into it.
class CreateWithConflictingTable : public StoreFixture {
 protected:
  void prepare_rendered() override { sql_exec(rendered_path_, "CREATE TABLE note (x INTEGER)"); }
};

}  // namespace

TEST_F(CreateWithConflictingTable, RenderFailureKeepsTheStoredDocument) {
  auto h = create(D({{"uid", B(W)}, {"title", T("t")}, {"time", I(3)}}), "note");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().kind(), StoreError::Kind::RenderHandler);
  EXPECT_EQ(h.error().to_string().rfind("render handler: upsert: ", 0), 0u) << h.error().to_string();
  EXPECT_EQ(count("_ds_documents"), 1);
  EXPECT_EQ(count("_ds_log"), 1);
  EXPECT_EQ(ds("SELECT hash FROM _ds_documents")[0][0].b, ds("SELECT root FROM _ds_log")[0][0].b);
}

// A create that committed but was never rendered (its render failed, or the process ended
// in between) is rendered by its retry, from the state stored now.
TEST_F(Create, RetryRendersWhatTheFirstAttemptDidNot) {
  auto opened = rt::block_on(open_render_db(rendered_path_));
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto renderer = std::make_shared<SwitchedRenderer>(opened->renderer);
  renderer->broken = true;
  store().set_render_handler(renderer);

  auto first = create(note("kept", 500), "note", LUID);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().to_string(), "render handler: disk full");
  renderer->broken = false;
  auto retry = create(note("kept", 500), "note", LUID);
  ASSERT_TRUE(retry.ok()) << retry.error().to_string();
  const Bytes kb = retry->to_bytes();
  auto rows = rendered("SELECT hash, luid, createdAt, updatedAt, json_extract(content, '$.title') FROM note");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].b, kb);
  EXPECT_EQ(rows[0][1].b, LUID);
  EXPECT_EQ(rows[0][2].i, 500);
  EXPECT_EQ(rows[0][3].i, 500);
  EXPECT_EQ(rows[0][4].s, "kept");
  EXPECT_EQ(count("_ds_log"), 1);

  // Edited since, and that rendering lost: the retry renders the edited state as its edit
  // did, and writes nothing to "ds.db".
  store().set_enforce_write_rules(false);
  Update u;
  u.set["title"] = T("edited");
  auto e = rt::block_on(store().edit_document(W, {FilterPredicate::eq("hash", retry->to_cbor())}, u));
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  const auto edited_row = rendered("SELECT luid, updatedAt, content FROM note");
  sql_exec(rendered_path_, "DELETE FROM note");
  ASSERT_TRUE(create(note("kept", 500), "note", LUID).ok());
  auto now = rendered("SELECT luid, updatedAt, content, json_extract(content, '$.title') FROM note");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0][0].b, W);
  EXPECT_EQ(now[0][1].i, edited_row[0][1].i);
  EXPECT_EQ(now[0][2].s, edited_row[0][2].s);
  EXPECT_EQ(now[0][3].s, "edited");
  EXPECT_EQ(count("_ds_log"), 2);
  EXPECT_EQ(row(*retry)->prev_edit, e->hash);
}

}  // namespace store_create_test
