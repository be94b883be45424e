// Taking in changes made elsewhere on real files: another store's documents arrive as they
// were, refusals leave every table as it was, times come from this store's clock, and a held
// verification holds up its own root only.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "document-store/engine/tests/support/store_fixture.hpp"
#include "runtime/async_mutex.hpp"

namespace store_ingest_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

const Bytes W(32, 0xaa);     // the writer whose changes travel
const Bytes Y(32, 0xbb);     // another identity, known to the verifier too
const Bytes LUID(32, 0x4c);  // the local identity they arrive under

// Checks hash ‖ claim (the claim the store built, not the one carried) against the public key
// of the signature's identity, counting every call; calls about `hold` wait for `gate`.
class TestVerifier final : public DocumentVerifier {
 public:
  void trust(const Bytes &uid, const Bytes &public_key) { keys_.push_back({uid, public_key}); }

  std::atomic<int> calls{0};
  std::optional<Hash> hold;
  rt::AsyncMutex gate;

  rt::Task<Result<bool, std::string>> verify(Bytes, Hash hash, Signature sig, Bytes payload, Bytes) override {
    ++calls;
    if (hold && hash == *hold) {
      auto passed = co_await gate.lock();
    }
    const Bytes *key = nullptr;
    for (const auto &[uid, public_key] : keys_)
      if (uid == sig.uid) key = &public_key;
    if (key == nullptr || sig.sign.size() != crypto_sign_BYTES) co_return false;
    Bytes msg = hash.to_bytes();
    msg.insert(msg.end(), payload.begin(), payload.end());
    co_return crypto_sign_verify_detached(sig.sign.data(), msg.data(), msg.size(), key->data()) == 0;
  }

 private:
  std::vector<std::pair<Bytes, Bytes>> keys_;  // uid, public key
};

TypeSchema identity_schema() {
  TypeSchema s;
  s.name = "identity";
  FieldSpec signers = FieldSpec::array_of(FieldSpec::of(FieldKind::Object));
  signers.temporal = TemporalSpec{"identity_signers", "signerId"};
  s.fields["signers"] = field(signers);
  return s;
}

Document note(const std::string &title, int64_t time, const Bytes &uid = W) {
  return D({{"uid", B(uid)}, {"title", T(title)}, {"time", I(time)}, {"_type", T("note")}});
}

Bytes create_claim(const std::string &type, int64_t time) { return *intent_bytes(CreateIntent{type, time}); }

// The document's bytes as they stand (repeated keys kept), unsigned.
SignedEdit change_of(const Document &doc) {
  SignedEdit e;
  e.data = encode_cbor(doc.item());
  e.hash = sha256_digest(ByteView(e.data.data(), e.data.size()));
  e.time = 1;
  return e;
}

SignedEdit signed_by(SignedEdit e, TestSigner &signer, const Bytes &uid, const Bytes &claim) {
  auto sig = rt::block_on(signer.sign(uid, e.hash.to_bytes(), claim));
  if (!e.signed_) e.signed_.emplace();
  e.signed_->push_back(*sig);
  return e;
}

SignedEdit tampered(SignedEdit e, size_t which) {
  e.signed_->at(which).sign[5] ^= 0x20;
  return e;
}

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 3000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

Document without_signed(const Document &doc) {
  Document out;
  for (const auto &e : doc.entries())
    if (!(e.key.is_text() && e.key.as_text() == keys::SIGNED)) out.entries().push_back(e);
  return out;
}

// Storage that counts its trips to the storage thread: each single operation, and each batch
// of writes or of reads, however many it holds.
class CountedTrips final : public ForwardingPersistence {
 public:
  using ForwardingPersistence::ForwardingPersistence;
  std::atomic<size_t> trips{0};
  rt::Task<PersistResult<void>> write_batch(WriteBatch b) override {
    ++trips;
    return in_->write_batch(std::move(b));
  }
  rt::Task<PersistResult<ReadAnswers>> read_batch(ReadBatch b) override {
    ++trips;
    return in_->read_batch(std::move(b));
  }

 protected:
  void before_single(Access) override { ++trips; }
};

// Store B (the fixture's) takes in what store A, with files of its own and a signer for W,
// created. B's verifier knows W and Y.
class Ingest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-origin-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    origin_dir_ = tmpl;
    auto opened = rt::block_on(SqlitePersistence::open(origin_dir_ + "/ds.db"));
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    origin_db_ = *opened;
    auto rendered = rt::block_on(open_render_db(origin_dir_ + "/rendered.db"));
    ASSERT_TRUE(rendered.ok()) << rendered.error();
    origin_render_ = rendered->db;
    origin_.emplace(DocumentStore::create(origin_db_));
    origin_->set_render_handler(rendered->renderer);
    origin_->set_signer(w_signer_);
    for (DocumentStore *s : {&*origin_, &store()}) {
      ASSERT_TRUE(s->register_type(note_schema()).ok());
      ASSERT_TRUE(s->register_type(identity_schema()).ok());
    }
    verifier_ = std::make_shared<TestVerifier>();
    verifier_->trust(W, w_signer_->public_key());
    verifier_->trust(Y, y_signer_->public_key());
    store().set_verifier(verifier_);
  }
  void TearDown() override {
    origin_.reset();
    origin_db_.reset();
    origin_render_.reset();
    std::error_code ec;
    std::filesystem::remove_all(origin_dir_, ec);
    StoreFixture::TearDown();
  }

  Result<InjectOutcome, StoreError> inject(SignedEdit e) { return rt::block_on(store().inject(std::move(e), LUID)); }

  Hash origin_create(Document doc, const std::string &type) {
    auto h = rt::block_on(origin_->create_document(std::move(doc), type, LUID));
    EXPECT_TRUE(h.ok()) << h.error().to_string();
    return h.ok() ? *h : Hash{};
  }

  // A note by W, signed as its create claim says.
  SignedEdit signed_note(const std::string &title, int64_t time) {
    return signed_by(change_of(note(title, time)), *w_signer_, W, create_claim("note", time));
  }

  std::shared_ptr<TestSigner> w_signer_ = std::make_shared<TestSigner>(0x11);
  std::shared_ptr<TestSigner> y_signer_ = std::make_shared<TestSigner>(0x22);
  std::shared_ptr<TestVerifier> verifier_;
  std::string origin_dir_;
  std::shared_ptr<SqlitePersistence> origin_db_;
  std::shared_ptr<RenderDb> origin_render_;
  std::optional<DocumentStore> origin_;
};

}  // namespace

TEST_F(Ingest, AnotherStoresDocumentsArriveAsTheyWereStored) {
  const Hash board = origin_create(
      D({{"uid", B(W)},
         {"editors", A({B(W)})},
         {"write", M({{"$child", M({{"card", M({{"$create", T("editors")}, {"title", T("any")}})}})}})},
         {"time", I(100)}}),
      "board");
  const Hash card = origin_create(D({{"uid", B(W)}, {"parent", board.to_cbor()}, {"title", T("t")}, {"time", I(101)}}),
                                  "card");
  const Hash hello = origin_create(note("hello", 102), "note");
  const Hash id = origin_create(
      D({{"uid", B(W)},
         {"signers", A({M({{"signerId", B(Bytes(32, 1))}, {"name", T("laptop")}}), M({{"signerId", B(Bytes(32, 2))}})})},
         {"time", I(103)}}),
      "identity");

  std::vector<SignedEdit> clones;
  for (const Hash &root : {board, card, hello, id}) {
    auto logged = rt::block_on(origin_db_->log_for_root(root));
    ASSERT_TRUE(logged.ok());
    for (const LogEntry &entry : *logged) clones.push_back(clone_log_entry(entry));
  }
  ASSERT_EQ(clones.size(), 4u);

  const int64_t t0 = static_cast<int64_t>(now_millis());
  for (const auto &c : clones) EXPECT_EQ(describe(inject(c)), "Applied") << c.hash.to_hex();
  const int64_t t1 = static_cast<int64_t>(now_millis());
  EXPECT_EQ(verifier_->calls, 4);

  for (const Hash &root : {board, card, hello, id}) {
    auto a = rt::block_on(origin_db_->get_document(root));
    auto b = row(root);
    ASSERT_TRUE(a.ok() && *a && b) << root.to_hex();
    EXPECT_EQ(canonicalize(b->doc.item()), canonicalize(without_signed((*a)->doc).item())) << root.to_hex();
    EXPECT_EQ(b->luid, (*a)->luid);
    EXPECT_EQ(b->prev_edit, (*a)->prev_edit);

    auto a_log = *rt::block_on(origin_db_->log_for_root(root));
    auto b_log = log_for(root);
    ASSERT_EQ(b_log.size(), 1u);
    EXPECT_GE(b_log[0].received_at, t0);
    EXPECT_LE(b_log[0].received_at, t1);
    a_log[0].received_at = b_log[0].received_at;
    EXPECT_EQ(b_log[0], a_log[0]);
  }
  for (const auto &t : sql_rows(origin_dir_ + "/rendered.db", "SELECT name FROM sqlite_master WHERE type = 'table'"))
    EXPECT_EQ(rows_text(rendered_path_, "SELECT * FROM \"" + t[0].s + "\""),
              rows_text(origin_dir_ + "/rendered.db", "SELECT * FROM \"" + t[0].s + "\""))
        << t[0].s;
  EXPECT_EQ(rendered_count("identity_signers"), 2);

  // What the log holds already is a duplicate, verified or not, even once its root is banned.
  ASSERT_TRUE(rt::block_on(db_->ban_root(hello)).ok());
  const auto before = all_counts();
  for (const auto &c : clones) EXPECT_EQ(describe(inject(c)), "Duplicate");
  EXPECT_EQ(all_counts(), before);
  EXPECT_EQ(verifier_->calls, 4);
  // No root stays queued once its injects are over.
  EXPECT_EQ(store().root_queue_count(), 0u);
}

TEST_F(Ingest, RefusalsWriteNothing) {
  store().set_enforce_write_rules(true);
  auto board = create(D({{"uid", B(W)},
                         {"editors", A({B(W)})},
                         {"write", M({{"$child", M({{"card", M({{"$create", T("editors")}, {"title", T("any")}})}})}})}}),
                      "board");
  ASSERT_TRUE(board.ok()) << board.error().to_string();
  TypeSchema broken;
  broken.name = "broken";
  broken.fields["code"] = field(FieldSpec::string(std::nullopt, std::nullopt, std::string("(unclosed")));
  ASSERT_FALSE(store().register_type(broken).ok());

  const Hash other = sha256_digest(ByteView(Bytes{'o'}));
  Document repeated_uid = note("twice", 7);
  repeated_uid.entries().push_back({T("uid"), B(Y)});
  Document with_root = note("rooted", 7);
  with_root.entries().push_back({T("root"), other.to_cbor()});
  const SignedEdit rooted = signed_by(change_of(with_root), *w_signer_, W, create_claim("note", 7));
  const Hash banned_prev = sha256_digest(ByteView(Bytes{'p'}));
  const Document edit = D({{"prev", banned_prev.to_cbor()}, {"uid", B(W)}, {"time", I(9)}, {"_type", T("note")},
                           {"update", M({{"$set", M({{"title", T("x")}})}})}});
  const Bytes edit_claim = *intent_bytes(EditIntent{banned_prev, 9});
  const Document untyped = D({{"uid", B(W)}, {"title", T("no type")}, {"time", I(7)}});
  Document short_prev = untyped;
  short_prev.entries().push_back({T("prev"), B(Bytes(31, 3))});
  const SignedEdit one = signed_note("one", 7);
  const SignedEdit banned = signed_note("banned", 7);
  SignedEdit seventeen = one;
  for (int i = 0; i < 16; ++i) seventeen.signed_->push_back(one.signed_->front());
  SignedEdit empty_list = change_of(note("empty", 7));
  empty_list.signed_.emplace();

  struct Case {
    const char *name;
    SignedEdit change;
    std::optional<Hash> ban;
    std::string want;
    int calls;
  };
  std::vector<Case> cases = {
      {"banned, badly signed", tampered(banned, 0), banned.hash,
       "Rejected: root " + banned.hash.to_hex() + " is banned on this node", 0},
      {"banned root named only in prev", signed_by(change_of(edit), *w_signer_, W, edit_claim), banned_prev,
       "Rejected: root " + banned_prev.to_hex() + " is banned on this node", 0},
      {"banned genesis naming another root", rooted, rooted.hash,
       "Rejected: root " + rooted.hash.to_hex() + " is banned on this node", 0},
      {"no signed list", change_of(note("bare", 7)), std::nullopt, "Rejected: invalid signature", 0},
      {"empty signed list", empty_list, std::nullopt, "Rejected: invalid signature", 0},
      {"altered signature", tampered(signed_note("altered", 7), 0), std::nullopt, "Rejected: invalid signature", 1},
      {"W's valid signature on Y's genesis", signed_by(change_of(note("y's", 7, Y)), *w_signer_, W, create_claim("note", 7)),
       std::nullopt, "Rejected: invalid signature", 0},
      {"17 copies of one signature", seventeen, std::nullopt, "Rejected: invalid signature", 0},
      {"second of two bad", tampered(signed_by(signed_note("two", 7), *w_signer_, W, create_claim("note", 7)), 1),
       std::nullopt, "Rejected: invalid signature", 2},
      {"first of two bad", tampered(signed_by(signed_note("two", 7), *w_signer_, W, create_claim("note", 7)), 0),
       std::nullopt, "Rejected: invalid signature", 1},
      {"claim of another time", signed_by(change_of(note("late", 7)), *w_signer_, W, create_claim("note", 8)),
       std::nullopt, "Rejected: invalid signature", 1},
      {"schema failure", signed_note("a title far longer than twenty", 7), std::nullopt,
       "Rejected: inbound genesis schema validation failed: 1 error(s)", 1},
      {"type whose schema did not compile",
       signed_by(change_of(D({{"uid", B(W)}, {"code", T("c")}, {"time", I(7)}, {"_type", T("broken")}})), *w_signer_, W,
                 create_claim("broken", 7)),
       std::nullopt, "Rejected: inbound genesis schema validation failed: 1 error(s)", 1},
      {"child its parent's rules refuse",
       signed_by(change_of(D({{"uid", B(Y)}, {"parent", board->to_cbor()}, {"title", T("t")}, {"time", I(7)},
                              {"_type", T("card")}})),
                 *y_signer_, Y, create_claim("card", 7)),
       std::nullopt, "Waiting: child-doc validation failed: 1 error(s)", 1},
      {"repeated uid key", signed_by(change_of(repeated_uid), *w_signer_, W, create_claim("note", 7)), std::nullopt,
       "Rejected: document cannot be stored faithfully: *", 1},
      {"edit envelope", signed_by(change_of(D({{"prev", other.to_cbor()}, {"uid", B(W)}, {"time", I(9)}})), *w_signer_,
                                  W, *intent_bytes(EditIntent{other, 9})),
       std::nullopt, "Rejected: edit references unknown root " + other.to_hex(), 1},
      {"signed genesis without _type", signed_by(change_of(untyped), *w_signer_, W, create_claim("note", 7)),
       std::nullopt, "error: missing required field: _type", 0},
      {"31-byte prev without _type", signed_by(change_of(short_prev), *w_signer_, W, create_claim("note", 7)),
       std::nullopt, "error: missing required field: _type", 0},
  };
  for (auto &c : cases) {
    if (c.ban) {
      ASSERT_TRUE(rt::block_on(db_->ban_root(*c.ban)).ok());
    }
    const auto before = all_counts();
    const int calls = verifier_->calls;
    expect_text(describe(inject(c.change)), c.want, c.name);
    EXPECT_EQ(all_counts(), before) << c.name;
    EXPECT_EQ(verifier_->calls - calls, c.calls) << c.name;
  }

  // Not a map: refused before any root is queued.
  SignedEdit scalar;
  scalar.data = encode_cbor(I(5));
  expect_text(describe(inject(scalar)), "error: document: document must be a CBOR map at the top level", "scalar");
  EXPECT_EQ(store().root_queue_count(), 0u);

  // Sixteen signatures, an identity's most, are each asked.
  SignedEdit sixteen = one;
  for (int i = 0; i < 15; ++i) sixteen.signed_->push_back(one.signed_->front());
  const int calls = verifier_->calls;
  EXPECT_EQ(describe(inject(sixteen)), "Applied");
  EXPECT_EQ(verifier_->calls - calls, 16);
}

TEST_F(Ingest, WithoutAVerifierUnsignedGenesesAreStored) {
  store().set_verifier(nullptr);
  const Document untyped = D({{"uid", B(W)}, {"title", T("no type")}, {"time", I(7)}});
  Document short_prev = untyped;
  short_prev.entries().push_back({T("prev"), B(Bytes(31, 3))});
  const auto before = all_counts();
  EXPECT_EQ(describe(inject(change_of(untyped))), "Rejected: genesis missing _type");
  EXPECT_EQ(describe(inject(change_of(short_prev))), "Rejected: genesis missing _type");
  EXPECT_EQ(all_counts(), before);

  const SignedEdit bare = change_of(note("unsigned", 7));
  EXPECT_EQ(describe(inject(bare)), "Applied");
  auto stored = row(bare.hash);
  ASSERT_TRUE(stored);
  EXPECT_EQ(canonicalize(stored->doc.item()), canonicalize(note("unsigned", 7).item()));
  EXPECT_EQ(stored->luid, LUID);
  EXPECT_EQ(rendered_count("note"), 1);

  // Sync sends it on as it was logged: no signatures, and the time it was received here.
  auto logged = log_for(bare.hash);
  ASSERT_EQ(logged.size(), 1u);
  const SignedEdit clone = clone_log_entry(logged[0]);
  EXPECT_EQ(clone.hash, bare.hash);
  EXPECT_EQ(clone.data, bare.data);
  EXPECT_EQ(clone.time, 7u);
  EXPECT_EQ(clone.received_at, static_cast<uint64_t>(logged[0].received_at));
  EXPECT_FALSE(clone.signed_);

  // With a verifier, a 31-byte "prev" is verified as a genesis: against the create claim.
  store().set_verifier(verifier_);
  Document typed_short = note("short prev", 7);
  typed_short.entries().push_back({T("prev"), B(Bytes(31, 3))});
  EXPECT_EQ(describe(inject(signed_by(change_of(typed_short), *w_signer_, W, create_claim("note", 7)))), "Applied");
}

// A genesis is logged at its own time or not at all: one the log cannot hold as it is is refused,
// one far ahead of this clock waits for it; receipt is always this clock's.
TEST_F(Ingest, TimesComeFromTheChangeAloneAndReceiptFromThisClock) {
  const Int128 two63 = Int128(1) << 63;
  const int64_t now = static_cast<int64_t>(now_millis());
  const int64_t day = 24LL * 60 * 60 * 1000;
  const int64_t year_9999 = 253'402'300'799'000;
  struct Case {
    const char *name;
    std::optional<CborItem> time;
    int64_t claimed;
    const char *want;
    std::optional<uint64_t> carried_received_at;
  };
  const Case cases[] = {
      {"absent", std::nullopt, 0, "Rejected: change time is not within 0 to 2^63 - 1 ms", std::nullopt},
      {"negative", I(-1), 0, "Rejected: change time is not within 0 to 2^63 - 1 ms", std::nullopt},
      {"2^63", CborItem::integer(two63), 0, "Rejected: change time is not within 0 to 2^63 - 1 ms", std::nullopt},
      {"2^63 - 1", I(INT64_MAX), INT64_MAX, "Waiting: change time *", std::nullopt},
      {"year 9999", I(year_9999), year_9999, "Waiting: change time *", std::nullopt},
      {"a day ahead", I(now + day), now + day, "Applied", std::nullopt},
      {"carried receivedAt", I(5), 5, "Applied", 1000},
  };
  for (const auto &c : cases) {
    Document doc = D({{"uid", B(W)}, {"title", T(c.name)}, {"_type", T("note")}});
    if (c.time) doc.entries().push_back({T("time"), *c.time});
    SignedEdit e = signed_by(change_of(doc), *w_signer_, W, create_claim("note", c.claimed));
    e.received_at = c.carried_received_at;
    const int64_t t0 = static_cast<int64_t>(now_millis());
    expect_text(describe(inject(e)), c.want, c.name);
    const int64_t t1 = static_cast<int64_t>(now_millis());
    auto logged = log_for(e.hash);
    if (std::string(c.want) != "Applied") {
      EXPECT_TRUE(logged.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_GE(logged[0].received_at, t0) << c.name;
    EXPECT_LE(logged[0].received_at, t1) << c.name;
    EXPECT_EQ(logged[0].time, c.claimed) << c.name;
  }
}

// The row and its log entry are one write: a log that refuses the entry leaves no row either.
TEST_F(Ingest, AFailedLogAppendLeavesNoRow) {
  sql_exec(ds_path_, "CREATE TRIGGER refuse_log BEFORE INSERT ON _ds_log BEGIN SELECT RAISE(ABORT, 'log full'); END");
  const SignedEdit e = signed_note("atomic", 7);
  const auto before = all_counts();
  expect_text(describe(inject(e)), "error: persistence: *", "refused append");
  EXPECT_EQ(all_counts(), before);
  sql_exec(ds_path_, "DROP TRIGGER refuse_log");
  EXPECT_EQ(describe(inject(e)), "Applied");
}

// A reply is committed whole when it can be; one change the storage refuses fails only itself,
// and the others of its reply are stored and rendered.
TEST_F(Ingest, AChangeTheStorageRefusesFailsOnlyItselfNotItsReply) {
  const std::vector<SignedEdit> reply = {signed_note("first", 7), signed_note("refused", 8), signed_note("last", 9)};
  sql_exec(ds_path_, "CREATE TRIGGER refuse_one BEFORE INSERT ON _ds_log WHEN NEW.hash = x'" + reply[1].hash.to_hex() +
                         "' BEGIN SELECT RAISE(ABORT, 'log full'); END");
  const auto out = rt::block_on(store().inject_all(reply, LUID));
  ASSERT_EQ(out.size(), reply.size());
  EXPECT_EQ(describe(out[0]), "Applied");
  expect_text(describe(out[1]), "error: persistence: *", "the refused change");
  EXPECT_EQ(describe(out[2]), "Applied");
  EXPECT_TRUE(row(reply[0].hash) && row(reply[2].hash));
  EXPECT_FALSE(row(reply[1].hash));
  EXPECT_EQ(rendered_count("note"), 2);
}

// A child made apart from its parent's deletion, arriving after it: it joins the parent's group
// in the trash, as the parent's other children went on the store that deleted it, and comes
// back with the group.
TEST_F(Ingest, AChildOfATrashedParentJoinsItsGroup) {
  for (bool enforce : {true, false}) {
    store().set_enforce_write_rules(enforce);
    auto board = create(D({{"uid", B(W)}, {"title", T(enforce ? "on" : "off")},
                           {"write", M({{"$child", M({{"card", M({{"$create", T("any")}})}})}})}}),
                        "board");
    ASSERT_TRUE(board.ok()) << board.error().to_string();
    ASSERT_TRUE(rt::block_on(store().trash_subtree(*board, *board, W, 1)).ok());
    const SignedEdit child = signed_by(
        change_of(D({{"uid", B(W)}, {"parent", board->to_cbor()}, {"time", I(7)}, {"_type", T("card")}})), *w_signer_,
        W, create_claim("card", 7));
    auto joined = all_counts();
    ++joined["_ds_log"];
    ++joined["_ds_trash"];
    EXPECT_EQ(describe(inject(child)), "Applied") << enforce;
    EXPECT_EQ(all_counts(), joined) << enforce;
    auto trashed = rt::block_on(db_->get_trash(child.hash));
    ASSERT_TRUE(trashed.ok() && *trashed) << enforce;
    EXPECT_EQ((*trashed)->grp, *board) << enforce;
    ASSERT_TRUE(rt::block_on(store().restore_group(*board, *board)).ok()) << enforce;
    EXPECT_TRUE(row(child.hash)) << enforce;
  }
}

TEST_F(Ingest, AHeldVerificationHoldsOnlyItsRoot) {
  const SignedEdit x = signed_note("x", 7);
  const SignedEdit y = signed_note("y", 7);
  verifier_->hold = x.hash;
  auto gate = verifier_->gate.lock_blocking();

  auto first = rt::spawn(store().inject(x, LUID));
  ASSERT_TRUE(eventually([&] { return verifier_->calls == 1; }));
  auto second = rt::spawn(store().inject(x, LUID));
  auto queue = store().root_queue(x.hash);
  ASSERT_TRUE(eventually([&] { return queue->waiting() == 1; }));

  EXPECT_EQ(describe(inject(y)), "Applied");
  EXPECT_EQ(verifier_->calls, 2);
  EXPECT_EQ(queue->waiting(), 1u);
  EXPECT_FALSE(row(x.hash));

  gate.release();
  EXPECT_EQ(describe(rt::block_on(first.join())), "Applied");
  EXPECT_EQ(describe(rt::block_on(second.join())), "Duplicate");
  EXPECT_EQ(verifier_->calls, 2);
}


// A trip to the storage thread costs about what the statement it runs costs: a change taken in
// asks for what it reads at each step together, and is committed in one batch.
TEST_F(Ingest, AChangeTakenInGoesToItsStorageAFewTimesOnly) {
  auto counted = std::make_shared<CountedTrips>(db_);
  use_persistence(counted);
  ASSERT_TRUE(store().register_type(note_schema()).ok());
  store().set_verifier(verifier_);
  Document doc = note("hello", 102);
  set_field(doc, "write", M({{"*", T("uid")}}));
  const Hash root = origin_create(std::move(doc), "note");
  Update retitle;
  retitle.set["title"] = T("edited");
  EditFilter by_root{FilterPredicate::eq("hash", root.to_cbor())};
  auto edited = rt::block_on(origin_->edit_document(W, std::move(by_root), std::move(retitle)));
  ASSERT_TRUE(edited.ok()) << edited.error().to_string();
  auto log = *rt::block_on(origin_db_->log_for_root(root));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(describe(inject(clone_log_entry(log[0]))), "Applied");
  counted->trips = 0;
  EXPECT_EQ(describe(inject(clone_log_entry(log[1]))), "Applied");
  // Its checks, where the document and its log stand, the identity its rules name, the commit,
  // and the document itself and its children for the settling that follows.
  EXPECT_LE(counted->trips, 6u);
  auto made = rt::block_on(origin_db_->load_document(root));
  ASSERT_TRUE(made.ok() && *made && row(root));
  EXPECT_EQ(canonicalize(row(root)->doc.item()), canonicalize(without_signed(**made).item()));
}

namespace {
std::atomic<int> g_rendered_commits{0};
int count_commit(void *) {
  ++g_rendered_commits;
  return 0;
}
}  // namespace

// A reply's changes are rendered after their commit in one transaction on "rendered.db", the
// type's table made in it too, rather than in one commit a row.
TEST_F(Ingest, AReplyTakenInIsRenderedInOneTransaction) {
  auto hook = [](bool on) {
    return [on](sqlite3 *c) {
      sqlite3_commit_hook(c, on ? &count_commit : nullptr, nullptr);
      return 0;
    };
  };
  std::vector<SignedEdit> reply;
  for (int i = 0; i < 40; ++i) reply.push_back(signed_note("n" + std::to_string(i), 200 + i));
  g_rendered_commits = 0;
  ASSERT_TRUE(rt::block_on(RenderDb::run(render_db_, hook(true))).ok());
  const auto out = rt::block_on(store().inject_all(reply, LUID));
  ASSERT_TRUE(rt::block_on(RenderDb::run(render_db_, hook(false))).ok());
  for (const auto &o : out) EXPECT_EQ(describe(o), "Applied");
  EXPECT_EQ(rendered_count("note"), 40);
  EXPECT_EQ(g_rendered_commits.load(), 1);
}

}  // namespace store_ingest_test
