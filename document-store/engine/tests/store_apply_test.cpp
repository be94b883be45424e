// Edits, deletions and restores made in one store and taken in by others on real files: every
// arrival order ends in the same document, refusals write nothing, a failed commit logs nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "document-store/engine/tests/support/store_fixture.hpp"
#include "document-store/persistence/tests/support/forwarding_persistence.hpp"

namespace store_apply_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

const Bytes W(32, 0xaa);  // the owner of the documents
const Bytes Y(32, 0xbb);  // another writer

// The storage, counting full-log reads (only a replay reads one) and the most states of one
// row a batch wrote, and refusing every batch while `fail_batches` is set.
class WatchedPersistence final : public ForwardingPersistence {
 public:
  using ForwardingPersistence::ForwardingPersistence;
  bool fail_batches = false;
  std::atomic<int> log_reads{0};
  size_t most_rows_written = 0;
  rt::Task<PersistResult<std::vector<LogEntry>>> log_for_root(Hash h) override { return read_log(h); }

  // The next whole-log read tells `reached` and waits until `opened` is set: a replay that
  // stands still while the test acts.
  void hold_next_log_read() {
    reached = {};
    opened = {};
    open_ = opened.get_future().share();
    held_ = true;
  }
  std::promise<void> reached, opened;
  rt::Task<PersistResult<void>> write_batch(WriteBatch b) override {
    if (fail_batches) return refused();
    std::map<Hash, size_t> rows;
    for (const auto &op : b.ops())
      if (const auto *put = std::get_if<WriteBatch::PutDocument>(&op))
        most_rows_written = std::max(most_rows_written, ++rows[put->hash]);
    return in_->write_batch(std::move(b));
  }

 private:
  rt::Task<PersistResult<std::vector<LogEntry>>> read_log(Hash h) {
    ++log_reads;
    if (held_.exchange(false)) {
      reached.set_value();
      (void)co_await rt::spawn_blocking([open = open_] { open.wait(); });
    }
    co_return co_await in_->log_for_root(h);
  }
  std::atomic<bool> held_{false};
  std::shared_future<void> open_;

  static rt::Task<PersistResult<void>> refused() {
    co_return fail(PersistenceError::backend("sqlite: database or disk is full"));
  }
};

// The renderer, counting the most rows of one document a batch wrote.
class CountingRenderer final : public RenderHandler {
 public:
  explicit CountingRenderer(std::shared_ptr<RenderHandler> in) : in_(std::move(in)) {}
  size_t most_rows_rendered = 0;
  rt::Task<Result<void, std::string>> render(const RenderBatch &batch) override {
    std::map<Hash, size_t> rows;
    for (const auto &op : batch)
      if (const auto *up = std::get_if<render_op::Upsert>(&op))
        most_rows_rendered = std::max(most_rows_rendered, ++rows[up->hash]);
    co_return co_await in_->render(batch);
  }

 private:
  std::shared_ptr<RenderHandler> in_;
};

// Checks hash ‖ claim against the public key of the identity the signature names.
class KeyVerifier final : public DocumentVerifier {
 public:
  void trust(const Bytes &uid, const Bytes &public_key) { keys_.push_back({uid, public_key}); }
  rt::Task<Result<bool, std::string>> verify(Bytes, Hash hash, Signature sig, Bytes payload, Bytes) override {
    for (const auto &[uid, key] : keys_) {
      if (uid != sig.uid || sig.sign.size() != crypto_sign_BYTES) continue;
      Bytes msg = hash.to_bytes();
      msg.insert(msg.end(), payload.begin(), payload.end());
      co_return crypto_sign_verify_detached(sig.sign.data(), msg.data(), msg.size(), key.data()) == 0;
    }
    co_return false;
  }

 private:
  std::vector<std::pair<Bytes, Bytes>> keys_;
};

// A board has a title and a list of tags kept with their history in "board_tags".
TypeSchema board_schema() {
  TypeSchema s;
  s.name = "board";
  s.fields["title"] = field(FieldSpec::string(std::nullopt, 20));
  FieldSpec tags = FieldSpec::array_of(FieldSpec::of(FieldKind::Object));
  tags.temporal = TemporalSpec{"board_tags", "id"};
  s.fields["tags"] = field(tags);
  return s;
}

CborItem tag(const std::string &id) { return M({{"id", T(id)}}); }

// Only the owner edits and deletes; anyone listed in "editors" adds cards.
CborItem owner_rules() {
  return M({{"*", T("uid")},
            {"$delete", T("uid")},
            {"$child", M({{"card", M({{"$create", T("editors")}, {"title", T("any")}})}})}});
}
// Anyone edits; only the owner deletes.
CborItem open_rules() { return M({{"*", T("any")}, {"$delete", T("uid")}}); }

Update parsed(CborItem u) {
  auto r = parse_update(u);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : Update{};
}
CborItem set_op(const std::string &path, CborItem v) { return M({{"$set", M({{path, std::move(v)}})}}); }
CborItem delete_op() { return M({{"$delete", CborItem::boolean(true)}}); }
CborItem restore_op() { return M({{"$restore", CborItem::boolean(true)}}); }
EditFilter by_hash(const Hash &h) { return {FilterPredicate::eq("hash", h.to_cbor())}; }

// An author outside every store: changes built, hashed and signed by hand, at chosen times.
struct Author {
  Bytes uid;
  std::shared_ptr<TestSigner> signer;

  SignedEdit sign(const Document &doc, const Bytes &claim) const {
    SignedEdit e;
    e.data = *to_canonical_cbor(doc.item());
    e.hash = sha256_digest(ByteView(e.data.data(), e.data.size()));
    e.signed_.emplace();
    e.signed_->push_back(*rt::block_on(signer->sign(uid, e.hash.to_bytes(), claim)));
    return e;
  }
  SignedEdit board(const std::string &title, int64_t time, CborItem rules = open_rules()) const {
    return sign(D({{"uid", B(uid)}, {"title", T(title)}, {"time", I(time)}, {"_type", T("board")}, {"write", rules}}),
                *intent_bytes(CreateIntent{"board", time}));
  }
  SignedEdit edit(const Hash &root, const Hash &prev, int64_t time, CborItem update) const {
    return sign(D({{"root", root.to_cbor()},
                   {"prev", prev.to_cbor()},
                   {"uid", B(uid)},
                   {"time", I(time)},
                   {"_type", T("board")},
                   {"update", std::move(update)}}),
                *intent_bytes(EditIntent{root, time}));
  }
};

// One store on files of its own, trusting W and Y.
class Peer {
 public:
  explicit Peer(const std::shared_ptr<TestSigner> &signer = nullptr) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-peer-XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto opened = rt::block_on(SqlitePersistence::open(dir_ + "/ds.db"));
    EXPECT_TRUE(opened.ok());
    db = std::make_shared<WatchedPersistence>(*opened);
    auto rendered = rt::block_on(open_render_db(rendered_path()));
    EXPECT_TRUE(rendered.ok());
    render_ = rendered->db;
    renderer = std::make_shared<CountingRenderer>(rendered->renderer);
    signer_ = signer;
    open_store();
  }
  // The process stopped and started again: a store of its own over the same files, nothing it
  // kept in memory left.
  void reopen(std::shared_ptr<DocumentVerifier> verifier) {
    open_store();
    store->set_verifier(std::move(verifier));
  }
  ~Peer() {
    store.reset();
    db.reset();
    render_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  std::string ds_path() const { return dir_ + "/ds.db"; }
  std::string rendered_path() const { return dir_ + "/rendered.db"; }
  Result<InjectOutcome, StoreError> inject(const SignedEdit &e) { return rt::block_on(store->inject(e, W)); }
  std::optional<StoredDocument> row(const Hash &root) { return *rt::block_on(db->get_document(root)); }

  // What a reader of either database sees of the document.
  struct View {
    std::string doc;  // canonical, "signed" left out; empty when it has no row
    std::optional<Hash> prev_edit;
    std::vector<std::string> rendered;
    bool operator==(const View &) const = default;
  };
  View view(const Hash &root) {
    View v;
    if (auto r = row(root)) {
      Document doc;
      for (const auto &e : r->doc.entries())
        if (!(e.key.is_text() && e.key.as_text() == keys::SIGNED)) doc.entries().push_back(e);
      const Bytes bytes = encode_cbor(canonicalize(doc.item()));
      v.doc = to_hex(ByteView(bytes.data(), bytes.size()));
      v.prev_edit = r->prev_edit;
    }
    const Bytes key = root.to_bytes();
    v.rendered = rows_text(rendered_path(), "SELECT * FROM board WHERE hash = ?1", &key);
    return v;
  }

  std::shared_ptr<WatchedPersistence> db;
  std::shared_ptr<CountingRenderer> renderer;
  std::optional<DocumentStore> store;

 private:
  void open_store() {
    store.emplace(DocumentStore::create(db));
    store->set_render_handler(renderer);
    if (signer_) store->set_signer(signer_);
    EXPECT_TRUE(store->register_type(note_schema()).ok());
    EXPECT_TRUE(store->register_type(board_schema()).ok());
  }
  std::string dir_;
  std::shared_ptr<TestSigner> signer_;
  std::shared_ptr<RenderDb> render_;
};

std::ostream &operator<<(std::ostream &os, const Peer::View &v) {
  os << "doc " << v.doc << " prev " << (v.prev_edit ? v.prev_edit->to_hex() : "none");
  for (const auto &r : v.rendered) os << "\n  " << r;
  return os;
}

// Store B (the fixture's, over watched storage) verifies what W and Y signed.
class Apply : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    watched_ = std::make_shared<WatchedPersistence>(db_);
    use_persistence(watched_);
    ASSERT_TRUE(store().register_type(note_schema()).ok());
    ASSERT_TRUE(store().register_type(board_schema()).ok());
    verifier_->trust(W, w_.signer->public_key());
    verifier_->trust(Y, y_.signer->public_key());
    store().set_verifier(verifier_);
  }

  Result<InjectOutcome, StoreError> inject(const SignedEdit &e) { return rt::block_on(store().inject(e, W)); }
  std::optional<TrashEntry> trash_of(const Hash &root) { return *rt::block_on(db_->get_trash(root)); }

  // W's board, where whoever holds its editor role makes every change, the role's hand-over too.
  SignedEdit editor_board(int64_t t, const std::string &title, const Bytes &editor) {
    const CborItem rules = M({{"editor", T("any")}, {"*", T("editor")}, {"$delete", T("editor")}});
    return w_.sign(D({{"uid", B(W)}, {"title", T(title)}, {"editor", B(editor)}, {"time", I(t)},
                      {"_type", T("board")}, {"write", rules}}),
                   *intent_bytes(CreateIntent{"board", t}));
  }

  // W's board with 120 edits of its title logged, then `more` of it, and the store reopened, so
  // none of its replay is kept: placing amid it replays the whole log.
  struct Reopened {
    std::unique_ptr<Peer> p;
    SignedEdit g;
    Hash last;
  };
  Reopened reopened_board(int64_t t, const std::function<std::vector<SignedEdit>(const Hash &root)> &more = {}) {
    Reopened r{std::make_unique<Peer>(w_.signer), w_.board("b", t), {}};
    r.p->store->set_verifier(verifier_);
    EXPECT_EQ(describe(r.p->inject(r.g)), "Applied");
    r.last = r.g.hash;
    std::vector<SignedEdit> made;
    for (int i = 1; i <= 120; ++i) {
      made.push_back(w_.edit(r.g.hash, r.last, t + 10 * i, set_op("title", T("w" + std::to_string(i)))));
      r.last = made.back().hash;
    }
    if (more)
      for (auto &e : more(r.g.hash)) made.push_back(std::move(e));
    for (const auto &res : rt::block_on(r.p->store->inject_all(made, W))) EXPECT_EQ(describe(res), "Applied");
    r.p->reopen(verifier_);
    return r;
  }

  // Runs `take` with the next read of the whole log held and, meanwhile, sets the board's title to
  // "mine"; lets the read go once the edit is answered or `limit` passed. Whether it was answered
  // while the replay stood still; the edit's result.
  std::pair<bool, Result<EditOutcome, StoreError>> edit_while_replay_stands(Reopened &r, const std::function<void()> &take,
                                                                           std::chrono::seconds limit) {
    r.p->db->hold_next_log_read();
    std::thread taker(take);
    const bool reached = r.p->db->reached.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(reached) << "no whole-log read";
    auto edit = std::async(std::launch::async, [&] {
      return rt::block_on(r.p->store->edit_document(W, by_hash(r.g.hash), parsed(set_op("title", T("mine")))));
    });
    const bool answered = edit.wait_for(limit) == std::future_status::ready;
    r.p->db->opened.set_value();
    taker.join();
    return {answered, edit.get()};
  }

  Author w_{W, std::make_shared<TestSigner>(0x11)};
  Author y_{Y, std::make_shared<TestSigner>(0x22)};
  std::shared_ptr<KeyVerifier> verifier_ = std::make_shared<KeyVerifier>();
  std::shared_ptr<WatchedPersistence> watched_;
};

// A document as text, its "signed" entry left out: what a replay of its log yields.
std::string unsigned_text(const Document &d) {
  Document out;
  for (const auto &e : d.entries())
    if (!(e.key.is_text() && e.key.as_text() == keys::SIGNED)) out.entries().push_back(e);
  return debug_string(canonicalize(out.item()));
}

// Every logged change of `roots` in store `from`, in the order the store made them.
std::vector<SignedEdit> changes_of(Peer &from, const std::vector<Hash> &made) {
  std::vector<SignedEdit> out;
  for (const Hash &h : made) {
    auto entry = rt::block_on(from.db->get_log_entry(h));
    EXPECT_TRUE(entry.ok() && *entry) << h.to_hex();
    if (entry.ok() && *entry) out.push_back(clone_log_entry(**entry));
  }
  return out;
}

}  // namespace

// A history made by a store's own pipelines arrives in the order it was made: every change is
// applied, and both stores then hold the same rows, trash and rendered rows.
TEST_F(Apply, AnotherStoresHistoryArrivesAsItWasMade) {
  Peer a(w_.signer);
  std::vector<Hash> made;
  auto board = rt::block_on(a.store->create_document(
      D({{"uid", B(W)}, {"title", T("plan")}, {"tags", A({tag("a")})}, {"editors", A({B(W)})},
         {"time", I(100)}, {"write", owner_rules()}}),
      "board", W));
  ASSERT_TRUE(board.ok()) << board.error().to_string();
  made.push_back(*board);
  auto edit = [&](CborItem update) {
    auto e = rt::block_on(a.store->edit_document(W, by_hash(*board), parsed(std::move(update))));
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    made.push_back(e->hash);
  };
  edit(M({{"$push", M({{"tags", tag("b")}})}}));
  edit(M({{"$push", M({{"tags", tag("c")}})}}));
  edit(M({{"$pull", M({{"tags", tag("a")}})}}));
  edit(set_op("title", T("plan, later")));
  edit(set_op("share", M({{"public", CborItem::boolean(true)}})));
  auto card = rt::block_on(a.store->create_document(
      D({{"uid", B(W)}, {"parent", board->to_cbor()}, {"title", T("first card")}, {"time", I(200)}}), "card", W));
  ASSERT_TRUE(card.ok()) << card.error().to_string();
  made.push_back(*card);
  edit(delete_op());
  edit(restore_op());
  edit(M({{"$push", M({{"tags", tag("d")}})}}));
  edit(set_op("title", T("plan, last")));

  const auto changes = changes_of(a, made);
  ASSERT_EQ(changes.size(), made.size());
  for (const auto &c : changes) EXPECT_EQ(describe(inject(c)), "Applied") << c.hash.to_hex();

  for (const Hash &root : {*board, *card}) {
    auto mine = row(root);
    auto theirs = a.row(root);
    ASSERT_TRUE(mine && theirs) << root.to_hex();
    EXPECT_EQ(mine->prev_edit, theirs->prev_edit);
  }
  EXPECT_EQ(rows_text(ds_path_, "SELECT * FROM _ds_documents"), rows_text(a.ds_path(), "SELECT * FROM _ds_documents"));
  EXPECT_EQ(count("_ds_trash"), 0);
  EXPECT_EQ(rows_text(ds_path_, "SELECT * FROM _ds_trash"), rows_text(a.ds_path(), "SELECT * FROM _ds_trash"));
  for (const char *table : {"board", "card", "board_tags"})
    EXPECT_EQ(rows_text(rendered_path_, std::string("SELECT * FROM ") + table),
              rows_text(a.rendered_path(), std::string("SELECT * FROM ") + table))
        << table;
  EXPECT_EQ(rendered("SELECT json_extract(content, '$.title') FROM board")[0][0].s, "plan, last");

  const auto before = all_counts();
  for (const auto &c : changes) EXPECT_EQ(describe(inject(c)), "Duplicate");
  EXPECT_EQ(all_counts(), before);
}

// Whatever order a log arrives in, the store ends with the document, the latest edit and the
// rendered row of a store that took the changes in the order they were made.
TEST_F(Apply, EveryArrivalOrderEndsInTheSameDocument) {
  auto tags = [](const char *id) { return M({{"$push", M({{"tags", tag(id)}})}}); };
  struct Case {
    std::string name;
    std::vector<SignedEdit> made;  // the genesis first
    std::vector<size_t> arrival;
  };
  std::vector<Case> cases;

  // A chain of three, received last first.
  {
    const SignedEdit g = w_.board("chain", 1000);
    const SignedEdit e1 = w_.edit(g.hash, g.hash, 1001, set_op("title", T("one")));
    const SignedEdit e2 = w_.edit(g.hash, e1.hash, 1002, tags("x"));
    const SignedEdit e3 = w_.edit(g.hash, e2.hash, 1003, set_op("title", T("three")));
    cases.push_back({"chain reversed", {g, e1, e2, e3}, {0, 3, 2, 1}});
  }
  // Two stores edit one state: W twice in a row, Y once beside them, at interleaved times.
  {
    const SignedEdit g = w_.board("branches", 2000);
    const SignedEdit a1 = w_.edit(g.hash, g.hash, 2001, set_op("title", T("w first")));
    const SignedEdit b1 = y_.edit(g.hash, g.hash, 2002, M({{"$set", M({{"title", T("y")}})}, {"$push", M({{"tags", tag("y")}})}}));
    const SignedEdit a2 = w_.edit(g.hash, a1.hash, 2003, tags("w"));
    std::vector<size_t> order{1, 2, 3};
    do {
      std::string name = "branches arriving";
      for (size_t i : order) name += std::string(" ") + std::to_string(i);
      cases.push_back({name, {g, a1, b1, a2}, {0, order[0], order[1], order[2]}});
    } while (std::next_permutation(order.begin(), order.end()));
  }
  // The first edit is timed before the genesis it follows.
  {
    const SignedEdit g = w_.board("early", 5000);
    const SignedEdit e1 = w_.edit(g.hash, g.hash, 4000, set_op("title", T("before")));
    const SignedEdit e2 = w_.edit(g.hash, e1.hash, 5001, tags("after"));
    cases.push_back({"edit timed before its genesis, reversed", {g, e1, e2}, {0, 2, 1}});
  }
  // The second author's clock runs a minute behind the first's.
  {
    const SignedEdit g = w_.board("clocks", 100000);
    const SignedEdit a1 = w_.edit(g.hash, g.hash, 100010, set_op("title", T("w")));
    const SignedEdit b1 = y_.edit(g.hash, a1.hash, 100020 - 60000, set_op("title", T("y")));
    const SignedEdit b2 = y_.edit(g.hash, b1.hash, 100030 - 60000, tags("y"));
    cases.push_back({"second clock 60 s behind, reversed", {g, a1, b1, b2}, {0, 3, 2, 1}});
  }

  for (const auto &c : cases) {
    Peer reference, shuffled;
    for (Peer *p : {&reference, &shuffled}) p->store->set_verifier(verifier_);
    for (const auto &e : c.made) EXPECT_EQ(describe(reference.inject(e)), "Applied") << c.name;
    for (size_t i : c.arrival) EXPECT_EQ(describe(shuffled.inject(c.made[i])), "Applied") << c.name << " #" << i;
    const Hash root = c.made[0].hash;
    const Peer::View want = reference.view(root);
    ASSERT_FALSE(want.doc.empty()) << c.name;
    EXPECT_EQ(want.prev_edit, c.made.back().hash) << c.name;
    EXPECT_EQ(shuffled.view(root), want) << c.name;
    for (const auto &e : c.made) EXPECT_EQ(describe(shuffled.inject(e)), "Duplicate") << c.name;
  }
}

// One signed history, where the last change continues one timed after it, reaches stores in
// different orders: each ends at what its own log replays to, the inspector's newest state.
TEST_F(Apply, AChangeArrivingBeforeTheOneItContinuesEndsWhereTheLogReplays) {
  const int64_t t = 1'700'000'000'000;
  const SignedEdit g = w_.board("g", t);
  const SignedEdit a = w_.edit(g.hash, g.hash, t + 100, set_op("title", T("a")));
  const SignedEdit z = y_.edit(g.hash, a.hash, t + 200, set_op("title", T("z")));
  const SignedEdit f = w_.edit(g.hash, z.hash, t + 50, set_op("title", T("f")));
  const std::vector<std::pair<const char *, std::vector<const SignedEdit *>>> orders = {
      {"as made", {&g, &a, &z, &f}},
      {"the last before the one it continues", {&g, &a, &f, &z}},
      {"the last first", {&g, &f, &a, &z}},
      {"reversed", {&g, &f, &z, &a}},
      {"the middle last", {&g, &f, &a, &z}},
  };
  std::optional<Peer::View> first;
  for (const auto &[name, order] : orders) {
    Peer p;
    p.store->set_verifier(verifier_);
    for (const SignedEdit *c : order) EXPECT_EQ(describe(p.inject(*c)), "Applied") << name;
    auto versions = rt::block_on(p.store->inspect_versions(g.hash, 1, 0));
    ASSERT_TRUE(versions.ok() && *versions && !(*versions)->states.empty()) << name;
    ASSERT_TRUE(p.row(g.hash)) << name;
    EXPECT_EQ(unsigned_text(p.row(g.hash)->doc), unsigned_text(*(*versions)->states[0])) << name;
    EXPECT_EQ(p.row(g.hash)->prev_edit, f.hash) << name;
    EXPECT_EQ(get_field(p.row(g.hash)->doc, "title")->as_text(), "f") << name;
    const Peer::View v = p.view(g.hash);
    if (!first) first = v;
    EXPECT_EQ(v, *first) << name;
  }
}

// A change continuing one this store does not hold waits apart, the row staying what the rest
// replays to, and takes its place, with whatever continues it, once that one comes; what still
// waits when the store places what waits (as a puller does once a peer's offer is taken in) is
// placed as the replay orders it, taken at once. Each row is an arrival order of a chain, the
// title after each arrival, and the title once what waits is placed, which a store taking the
// same changes in another order shows too.
TEST_F(Apply, AChangeContinuingOneNotHeldWaitsForItOrUntilTheStorePlacesWhatWaits) {
  const int64_t t = 1'700'000'000'000;
  const SignedEdit g = w_.board("g", t);
  const SignedEdit a = w_.edit(g.hash, g.hash, t + 100, set_op("title", T("a")));
  const SignedEdit b = y_.edit(g.hash, a.hash, t + 200, set_op("title", T("b")));
  const SignedEdit c = w_.edit(g.hash, b.hash, t + 300, set_op("title", T("c")));
  const SignedEdit d = w_.edit(g.hash, g.hash, t + 250, set_op("title", T("d")));
  struct Case {
    const char *name;
    std::vector<const SignedEdit *> order;
    std::vector<const char *> titles;
    const char *placed;
  };
  const std::vector<Case> cases = {
      {"reversed", {&c, &b, &a}, {"g", "g", "c"}, "c"},
      {"the middle first", {&b, &a, &c}, {"g", "b", "c"}, "c"},
      {"the last, then the first", {&c, &a, &b}, {"g", "a", "c"}, "c"},
      {"the first never comes", {&c, &b}, {"g", "g"}, "c"},
      {"the middle never comes, a branch beside", {&c, &a, &d}, {"g", "a", "d"}, "c"},
  };
  for (const auto &cs : cases) {
    Peer p;
    p.store->set_verifier(verifier_);
    ASSERT_EQ(describe(p.inject(g)), "Applied") << cs.name;
    for (size_t i = 0; i < cs.order.size(); ++i) {
      EXPECT_EQ(describe(p.inject(*cs.order[i])), "Applied") << cs.name << " " << i;
      ASSERT_TRUE(p.row(g.hash)) << cs.name;
      EXPECT_EQ(get_field(p.row(g.hash)->doc, "title")->as_text(), cs.titles[i]) << cs.name << " " << i;
    }
    auto placed = rt::block_on(p.store->place_waiting());
    ASSERT_TRUE(placed.ok()) << cs.name << ": " << placed.error().to_string();
    EXPECT_EQ(get_field(p.row(g.hash)->doc, "title")->as_text(), cs.placed) << cs.name;
    // What the whole log replays to, as a reader of its history sees it.
    auto versions = rt::block_on(p.store->inspect_versions(g.hash, 1, 0));
    ASSERT_TRUE(versions.ok() && *versions && !(*versions)->states.empty() && (*versions)->states[0]) << cs.name;
    EXPECT_EQ(unsigned_text(p.row(g.hash)->doc), unsigned_text(*(*versions)->states[0])) << cs.name;
    // A store taking the same changes in another order ends alike, rendered row too.
    Peer q;
    q.store->set_verifier(verifier_);
    std::vector<const SignedEdit *> by_time = cs.order;
    std::sort(by_time.begin(), by_time.end(), [](auto *x, auto *y) { return x->hash < y->hash; });
    for (const SignedEdit *e : {&g}) ASSERT_EQ(describe(q.inject(*e)), "Applied");
    for (const SignedEdit *e : by_time) EXPECT_EQ(describe(q.inject(*e)), "Applied") << cs.name;
    ASSERT_TRUE(rt::block_on(q.store->place_waiting()).ok());
    EXPECT_EQ(q.view(g.hash), p.view(g.hash)) << cs.name;
  }
}

// A change continuing one not held, taken in just before the store stopped, waits apart in
// the log. After the reopen it takes its place as before the stop: when the store places what
// waits, or with the change it continues when that arrives; a user's edit made meanwhile is
// placed with it. Each row is what comes after the reopen, and the title and tags the row then
// holds, which is what the whole log replays to.
TEST_F(Apply, AChangeWaitingApartWhenTheStoreStopsTakesItsPlaceAfterTheReopen) {
  const int64_t t = 1'700'000'000'000;
  const SignedEdit g = w_.board("g", t);
  const SignedEdit a = w_.edit(g.hash, g.hash, t + 100, set_op("title", T("a")));
  const SignedEdit b = y_.edit(g.hash, a.hash, t + 200, set_op("title", T("b")));
  const SignedEdit c = w_.edit(g.hash, b.hash, t + 300, M({{"$push", M({{"tags", tag("c")}})}}));
  enum class Then { PlaceWaiting, PrevArrives, EditThenPlaceWaiting };
  struct Case {
    const char *name;
    std::vector<const SignedEdit *> before;  // taken in before the stop, after the genesis
    Then then;
    const char *title;
    std::vector<std::string> tags;
  };
  const std::vector<Case> cases = {
      {"the store places what waits", {&c}, Then::PlaceWaiting, "g", {"c"}},
      {"the change it continues arrives", {&a, &c}, Then::PrevArrives, "b", {"c"}},
      {"the user edits, then the store places what waits", {&c}, Then::EditThenPlaceWaiting, "mine", {"c"}},
  };
  for (const auto &cs : cases) {
    Peer p(w_.signer);
    p.store->set_verifier(verifier_);
    ASSERT_EQ(describe(p.inject(g)), "Applied") << cs.name;
    for (const SignedEdit *e : cs.before) ASSERT_EQ(describe(p.inject(*e)), "Applied") << cs.name;
    ASSERT_FALSE(get_field(p.row(g.hash)->doc, "tags")) << cs.name << ": placed before the stop";
    p.reopen(verifier_);
    switch (cs.then) {
      case Then::PlaceWaiting: break;
      case Then::PrevArrives: ASSERT_EQ(describe(p.inject(b)), "Applied") << cs.name; break;
      case Then::EditThenPlaceWaiting: {
        auto mine = rt::block_on(p.store->edit_document(W, by_hash(g.hash), parsed(set_op("title", T("mine")))));
        ASSERT_TRUE(mine.ok()) << cs.name << ": " << mine.error().to_string();
        break;
      }
    }
    if (cs.then != Then::PrevArrives) {
      auto placed = rt::block_on(p.store->place_waiting());
      ASSERT_TRUE(placed.ok()) << cs.name << ": " << placed.error().to_string();
    }
    const auto row = p.row(g.hash);
    ASSERT_TRUE(row) << cs.name;
    EXPECT_EQ(get_field(row->doc, "title")->as_text(), cs.title) << cs.name;
    std::vector<std::string> tags;
    if (const CborItem *held = get_field(row->doc, "tags"))
      for (const CborItem &x : held->as_array()) tags.push_back(x.as_map()[0].value.as_text());
    EXPECT_EQ(tags, cs.tags) << cs.name;
    auto versions = rt::block_on(p.store->inspect_versions(g.hash, 1, 0));
    ASSERT_TRUE(versions.ok() && *versions && !(*versions)->states.empty() && (*versions)->states[0]) << cs.name;
    EXPECT_EQ(unsigned_text(row->doc), unsigned_text(*(*versions)->states[0])) << cs.name;
  }
}

// Changes arriving newest first wait for the ones they continue: the chain is replayed once,
// when its first change comes, not once per arrival; the store then holds what a store that
// took them in order holds.
TEST_F(Apply, ChangesArrivingNewestFirstAreReplayedOnce) {
  const int64_t t = 1'700'000'000'000;
  constexpr int kChanges = 100;
  const SignedEdit g = w_.board("g", t);
  std::vector<SignedEdit> chain;
  Hash prev = g.hash;
  for (int i = 1; i <= kChanges; ++i) {
    chain.push_back((i % 3 ? w_ : y_).edit(g.hash, prev, t + i, set_op("title", T("t" + std::to_string(i)))));
    prev = chain.back().hash;
  }
  Peer in_order, reversed;
  for (Peer *p : {&in_order, &reversed}) {
    p->store->set_verifier(verifier_);
    ASSERT_EQ(describe(p->inject(g)), "Applied");
  }
  for (const SignedEdit &e : chain) ASSERT_EQ(describe(in_order.inject(e)), "Applied");
  const uint64_t before = reversed.store->replayed_changes();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) ASSERT_EQ(describe(reversed.inject(*it)), "Applied");
  const uint64_t replayed = reversed.store->replayed_changes() - before;
  // Once each, with room for a replay kept point's worth; one replay per arrival is 5,050.
  EXPECT_LE(replayed, 2u * kChanges);
  EXPECT_EQ(reversed.view(g.hash), in_order.view(g.hash));
  EXPECT_EQ(reversed.row(g.hash)->prev_edit, chain.back().hash);
}

// A long log with branches, changes continuing one no store holds, and verdicts that hang on
// who holds a role at a change's place, arriving in several orders: after every arrival, once
// the store places what waits (a change continuing one it lacks waits for it till then), the
// row is what the whole log held then replays to, so a change placed among those taken
// before it, or before the ones that continue it, ends where the replay does; and every
// order ends in the same document.
TEST_F(Apply, ALongLogEndsWhereItsReplayDoesAfterEveryArrival) {
  const int64_t t = static_cast<int64_t>(now_millis()) - 100'000;
  const SignedEdit g = editor_board(t, "v0", W);
  std::mt19937 rng(93);
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const SignedEdit elsewhere = w_.edit(g.hash, g.hash, t + 1, set_op("title", T("never sent")));
  std::vector<SignedEdit> made{g};
  for (int i = 1; i <= 48; ++i) {
    const Author &by = pick(2) ? w_ : y_;
    // Mostly the newest change, else an older one (a branch) or one never sent here.
    const size_t k = pick(10);
    const Hash prev = k < 6 ? made.back().hash : k < 9 ? made[pick(made.size())].hash : elsewhere.hash;
    const int64_t time = t + i * 10 + static_cast<int64_t>(pick(61)) - 30;
    CborItem update = pick(4) == 0 ? set_op("editor", B(pick(2) ? W : Y))
                      : pick(3) == 0 ? M({{"$push", M({{"tags", tag(std::to_string(i))}})}})
                                     : set_op("title", T("t" + std::to_string(i)));
    made.push_back(by.edit(g.hash, prev, time, std::move(update)));
  }
  std::vector<std::pair<std::string, std::vector<SignedEdit>>> orders{{"as made", made}};
  orders.push_back({"reversed", {made.rbegin(), made.rend()}});
  for (int n = 0; n < 2; ++n) {
    std::vector<SignedEdit> shuffled = made;
    std::shuffle(shuffled.begin() + 1, shuffled.end(), rng);
    orders.push_back({"shuffled " + std::to_string(n), std::move(shuffled)});
  }
  std::optional<Peer::View> first;
  for (auto &[name, order] : orders) {
    // The genesis comes first: without it no change is taken.
    std::stable_partition(order.begin(), order.end(), [&](const SignedEdit &e) { return e.hash == g.hash; });
    Peer p;
    p.store->set_verifier(verifier_);
    for (size_t i = 0; i < order.size(); ++i) {
      const auto taken = p.inject(order[i]);
      ASSERT_TRUE(taken && taken->kind == InjectOutcome::Kind::Applied) << name << " #" << i << ": " << describe(taken);
      ASSERT_TRUE(rt::block_on(p.store->place_waiting()).ok()) << name << " #" << i;
      auto versions = rt::block_on(p.store->inspect_versions(g.hash, 1, 0));
      ASSERT_TRUE(versions.ok() && *versions && !(*versions)->states.empty() && (*versions)->states[0]) << name;
      ASSERT_TRUE(p.row(g.hash)) << name << " #" << i;
      ASSERT_EQ(unsigned_text(p.row(g.hash)->doc), unsigned_text(*(*versions)->states[0])) << name << " #" << i;
    }
    const Peer::View v = p.view(g.hash);
    if (!first) first = v;
    EXPECT_EQ(v, *first) << name;
  }
}

// A change placed before a document's newest replays what follows its place, not the whole
// log: the replay kept of the document starts at its genesis and follows the changes taken in
// order and those made here, so no change placed after them reads the whole log.
TEST_F(Apply, AChangePlacedBeforeTheNewestReadsNoWholeLogAfterChangesInOrderOrMadeHere) {
  const int64_t t = static_cast<int64_t>(now_millis()) - 100'000;
  Peer p(w_.signer);
  p.store->set_verifier(verifier_);
  const SignedEdit g = w_.board("b", t);
  ASSERT_EQ(describe(p.inject(g)), "Applied");
  Hash prev = g.hash;
  for (int i = 1; i <= 40; ++i) {
    const SignedEdit e = w_.edit(g.hash, prev, t + 10 * i, set_op("title", T("w" + std::to_string(i))));
    ASSERT_EQ(describe(p.inject(e)), "Applied");
    prev = e.hash;
  }
  int apart = 0;
  const auto place_apart = [&] {
    ++apart;
    const SignedEdit e = y_.edit(g.hash, g.hash, t + apart, set_op("title", T("y" + std::to_string(apart))));
    EXPECT_EQ(describe(p.inject(e)), "Applied") << apart;
  };
  const int reads = p.db->log_reads;
  place_apart();
  auto mine = rt::block_on(p.store->edit_document(W, by_hash(g.hash), parsed(set_op("title", T("mine")))));
  ASSERT_TRUE(mine.ok()) << mine.error().to_string();
  place_apart();
  const int64_t later = static_cast<int64_t>(now_millis()) + 1000;
  const SignedEdit next = w_.edit(g.hash, mine->hash, later, set_op("title", T("next")));
  ASSERT_EQ(describe(p.inject(next)), "Applied");
  place_apart();
  EXPECT_EQ(p.db->log_reads, reads);
  EXPECT_EQ(get_field(p.row(g.hash)->doc, "title")->as_text(), "next");
  auto versions = rt::block_on(p.store->inspect_versions(g.hash, 1, 0));
  ASSERT_TRUE(versions.ok() && *versions && (*versions)->states[0]);
  EXPECT_EQ(unsigned_text(p.row(g.hash)->doc), unsigned_text(*(*versions)->states[0]));
}

// After a reopen no replay is kept: a change made apart, placed amid a long log, replays the
// whole of it. Its document's user edits meanwhile and is answered while that replay stands
// still; the change then applies, and the row is what the log replays to.
TEST_F(Apply, AfterAReopenAChangePlacedAmidTheLogMakesNoEditOfItsDocumentWait) {
  const int64_t t = static_cast<int64_t>(now_millis()) - 1'000'000;
  Reopened r = reopened_board(t);
  const SignedEdit apart = y_.edit(r.g.hash, r.g.hash, t + 10 * 60 + 5, set_op("title", T("apart")));
  std::optional<Result<InjectOutcome, StoreError>> taken;
  auto [answered, mine] = edit_while_replay_stands(r, [&] { taken = r.p->inject(apart); }, std::chrono::seconds(20));
  EXPECT_TRUE(answered) << "the user's edit waited for the replay";
  ASSERT_TRUE(mine.ok()) << mine.error().to_string();
  ASSERT_TRUE(taken && taken->ok());
  EXPECT_EQ(describe(*taken), "Applied");

  EXPECT_EQ(get_field(r.p->row(r.g.hash)->doc, "title")->as_text(), "mine");
  auto versions = rt::block_on(r.p->store->inspect_versions(r.g.hash, 1, 0));
  ASSERT_TRUE(versions.ok() && *versions && (*versions)->states[0]);
  EXPECT_EQ(unsigned_text(r.p->row(r.g.hash)->doc), unsigned_text(*(*versions)->states[0]));
  EXPECT_EQ(*rt::block_on(r.p->db->log_count(r.g.hash)), 123u);
}

// After a reopen, a batch whose first change of a document goes last and whose next one is made
// apart, amid the log: that one replays the whole log too, and the document's user edits
// meanwhile and is answered while that replay stands still; both changes then apply, and the
// row is what the log replays to.
TEST_F(Apply, AfterAReopenALaterChangeOfABatchPlacedAmidTheLogMakesNoEditOfItsDocumentWait) {
  const int64_t t = static_cast<int64_t>(now_millis()) - 1'000'000;
  Reopened r = reopened_board(t);
  const std::vector<SignedEdit> batch = {
      w_.edit(r.g.hash, r.last, t + 10 * 121, M({{"$push", M({{"tags", tag("last")}})}})),
      y_.edit(r.g.hash, r.g.hash, t + 10 * 60 + 5, M({{"$push", M({{"tags", tag("apart")}})}})),
  };
  std::optional<std::vector<Result<InjectOutcome, StoreError>>> taken;
  auto [answered, mine] = edit_while_replay_stands(
      r, [&] { taken = rt::block_on(r.p->store->inject_all(batch, W)); }, std::chrono::seconds(10));
  EXPECT_TRUE(answered) << "the user's edit waited for the replay";
  ASSERT_TRUE(mine.ok()) << mine.error().to_string();
  ASSERT_TRUE(taken);
  for (const auto &res : *taken) EXPECT_EQ(describe(res), "Applied");

  const auto row = r.p->row(r.g.hash);
  ASSERT_TRUE(row);
  EXPECT_EQ(get_field(row->doc, "title")->as_text(), "mine");
  ASSERT_TRUE(get_field(row->doc, "tags"));
  EXPECT_EQ(get_field(row->doc, "tags")->as_array().size(), 2u);
  auto versions = rt::block_on(r.p->store->inspect_versions(r.g.hash, 1, 0));
  ASSERT_TRUE(versions.ok() && *versions && (*versions)->states[0]);
  EXPECT_EQ(unsigned_text(row->doc), unsigned_text(*(*versions)->states[0]));
  EXPECT_EQ(*rt::block_on(r.p->db->log_count(r.g.hash)), 124u);
}

// After a reopen, placing a change that waited apart when the store stopped replays the whole
// log, as nothing of it is kept: its document's user edits meanwhile and is answered while that
// replay stands still, and the row then holds both, as the log replays.
TEST_F(Apply, AfterAReopenPlacingWhatWaitsMakesNoEditOfItsDocumentWait) {
  const int64_t t = static_cast<int64_t>(now_millis()) - 1'000'000;
  Reopened r = reopened_board(t, [&](const Hash &root) {
    const SignedEdit never = y_.edit(root, root, t + 5, set_op("title", T("never sent")));
    return std::vector<SignedEdit>{y_.edit(root, never.hash, t + 10 * 60 + 5, M({{"$push", M({{"tags", tag("apart")}})}}))};
  });
  std::optional<Result<std::vector<Hash>, StoreError>> placed;
  auto [answered, mine] =
      edit_while_replay_stands(r, [&] { placed = rt::block_on(r.p->store->place_waiting()); }, std::chrono::seconds(10));
  EXPECT_TRUE(answered) << "the user's edit waited for the replay";
  ASSERT_TRUE(mine.ok()) << mine.error().to_string();
  ASSERT_TRUE(placed && placed->ok());

  const auto row = r.p->row(r.g.hash);
  ASSERT_TRUE(row);
  EXPECT_EQ(get_field(row->doc, "title")->as_text(), "mine");
  ASSERT_TRUE(get_field(row->doc, "tags"));
  auto versions = rt::block_on(r.p->store->inspect_versions(r.g.hash, 1, 0));
  ASSERT_TRUE(versions.ok() && *versions && (*versions)->states[0]);
  EXPECT_EQ(unsigned_text(row->doc), unsigned_text(*(*versions)->states[0]));
}

// A change refused at its place changes nothing there, yet the changes continuing it that came
// first, taken at once then, now follow it: where the log ends moves, and the row, or the copy
// in the trash, follows it whatever order the changes arrive in. Here Y's title, refused as W
// holds the role, is timed last, and F, continuing it though timed before H, now ends the log.
TEST_F(Apply, AChangeRefusedAtItsPlaceStillMovesTheChangesContinuingIt) {
  const int64_t t = static_cast<int64_t>(now_millis()) - 10'000;
  const SignedEdit g = editor_board(t, "g", W);
  const SignedEdit x = y_.edit(g.hash, g.hash, t + 30, set_op("title", T("x")));
  const SignedEdit f = w_.edit(g.hash, x.hash, t + 10, set_op("title", T("f")));
  const SignedEdit d = w_.edit(g.hash, g.hash, t + 5, delete_op());
  struct Case {
    const char *name;
    std::vector<SignedEdit> before;  // besides the genesis, x and f
    bool trashed;
  };
  const std::vector<Case> cases = {
      {"live", {w_.edit(g.hash, g.hash, t + 20, set_op("title", T("h")))}, false},
      {"in the trash", {d, w_.edit(g.hash, d.hash, t + 20, set_op("title", T("h")))}, true},
  };
  for (const auto &c : cases) {
    std::vector<const SignedEdit *> log{&g, &x, &f};
    for (const SignedEdit &e : c.before) log.push_back(&e);
    Peer in_order;
    in_order.store->set_verifier(verifier_);
    for (const SignedEdit *e : log) EXPECT_TRUE(in_order.inject(*e).ok()) << c.name;
    std::sort(log.begin() + 1, log.end());
    do {
      Peer p;
      p.store->set_verifier(verifier_);
      std::string name = c.name;
      for (const SignedEdit *e : log) {
        name += " " + e->hash.to_hex().substr(0, 6);
        EXPECT_EQ(describe(p.inject(*e)), e == &x ? "Inert: edit validation failed: 1 error(s)" : "Applied") << name;
      }
      const auto trashed = rt::block_on(p.db->get_trash(g.hash));
      ASSERT_TRUE(trashed.ok()) << name;
      ASSERT_EQ(trashed->has_value(), c.trashed) << name;
      ASSERT_EQ(p.row(g.hash).has_value(), !c.trashed) << name;
      EXPECT_EQ(get_field(c.trashed ? (**trashed).doc : p.row(g.hash)->doc, "title")->as_text(), "f") << name;
      if (!c.trashed) {
        EXPECT_EQ(p.row(g.hash)->prev_edit, f.hash) << name;
      }
      EXPECT_EQ(p.view(g.hash), in_order.view(g.hash)) << name;
    } while (std::next_permutation(log.begin() + 1, log.end()));
  }
}

// What a store keeps of a document's replay is bounded in bytes: a writer the rules refuse,
// whose changes leave the state as it was, makes it hold no further copy of that state, at
// any step, whether its changes continue the row or are placed before the newest change.
TEST_F(Apply, AKeptReplayHoldsNoStateForAWriterTheRulesRefuse) {
  const int64_t t = static_cast<int64_t>(now_millis()) - 100'000;
  constexpr size_t kBody = 32 << 10;
  for (const bool before_the_newest : {false, true}) {
    const char *name = before_the_newest ? "before the newest" : "in order";
    Peer p;
    p.store->set_verifier(verifier_);
    const SignedEdit g = w_.sign(D({{"uid", B(W)}, {"title", T("g")}, {"body", T(std::string(kBody, 'b'))},
                                    {"time", I(t)}, {"_type", T("board")}, {"write", owner_rules()}}),
                                 *intent_bytes(CreateIntent{"board", t}));
    ASSERT_EQ(describe(p.inject(g)), "Applied") << name;
    if (before_the_newest) {
      ASSERT_EQ(describe(p.inject(w_.edit(g.hash, g.hash, t + 50'000, set_op("title", T("newest"))))), "Applied");
    }
    size_t most = 0;
    for (int i = 1; i <= 64; ++i) {
      const SignedEdit e = y_.edit(g.hash, g.hash, t + i, set_op("title", T("t" + std::to_string(i))));
      ASSERT_EQ(describe(p.inject(e)), "Inert: edit validation failed: 1 error(s)") << name << " " << i;
      most = std::max(most, p.store->kept_replay_bytes());
    }
    EXPECT_GT(p.store->kept_replay_bytes(), kBody) << name;
    // The genesis's state and the newest change's.
    EXPECT_LE(most, 3 * kBody) << name;
    EXPECT_EQ(get_field(p.row(g.hash)->doc, "title")->as_text(), before_the_newest ? "newest" : "g") << name;
  }
}

// Many changes of one document taken in together are committed with one state of it and one
// rendered row, not one of each per change, and end where taking them one by one does.
TEST_F(Apply, ChangesTakenInTogetherCommitOneStateOfTheirDocument) {
  const int64_t t = static_cast<int64_t>(now_millis()) - 100'000;
  const SignedEdit g = w_.board("g", t);
  std::vector<SignedEdit> edits;
  Hash prev = g.hash;
  for (int i = 1; i <= 100; ++i) {
    edits.push_back(w_.edit(g.hash, prev, t + i,
                            i % 3 ? set_op("title", T("t" + std::to_string(i)))
                                  : M({{"$push", M({{"tags", tag(std::to_string(i))}})}})));
    prev = edits.back().hash;
  }
  Peer one_by_one, together;
  for (Peer *p : {&one_by_one, &together}) {
    p->store->set_verifier(verifier_);
    ASSERT_EQ(describe(p->inject(g)), "Applied");
  }
  for (const SignedEdit &e : edits) ASSERT_EQ(describe(one_by_one.inject(e)), "Applied");
  together.db->most_rows_written = 0;
  together.renderer->most_rows_rendered = 0;
  const auto taken = rt::block_on(together.store->inject_all(edits, W));
  for (const auto &r : taken) ASSERT_EQ(describe(r), "Applied");
  EXPECT_EQ(together.db->most_rows_written, 1u);
  EXPECT_EQ(together.renderer->most_rows_rendered, 1u);
  EXPECT_EQ(together.view(g.hash), one_by_one.view(g.hash));
  EXPECT_EQ(rows_text(together.rendered_path(), "SELECT * FROM board_tags"),
            rows_text(one_by_one.rendered_path(), "SELECT * FROM board_tags"));
}

// A change made here after this store took in one stamped ahead of its clock (its author's
// clock runs fast) is stamped after it, so it replays last on every store: the restorer, and
// a store that takes the same log in any order, show the same document and row.
TEST_F(Apply, AChangeMadeAfterOneStampedAheadReplaysLastEverywhere) {
  const auto ahead = static_cast<int64_t>(now_millis()) + 15'000;
  struct Case {
    const char *name;
    CborItem elsewhere;  // made by Y with a clock 15 s ahead, beside this store's deletion
    std::vector<CborItem> after;  // made here after the restore
    const char *title;
  };
  const std::vector<Case> cases = {
      {"two deletions made apart, then a restore", delete_op(), {}, "made"},
      {"an edit while deleted, a restore, then an edit", set_op("title", T("from-y")),
       {set_op("title", T("from-w"))}, "from-w"},
  };
  for (const auto &c : cases) {
    Peer here(w_.signer);
    here.store->set_verifier(verifier_);
    auto root = rt::block_on(here.store->create_document(
        D({{"uid", B(W)}, {"title", T("made")}, {"write", M({{"*", T("any")}, {"$delete", T("any")}})}}), "board", W));
    ASSERT_TRUE(root.ok()) << root.error().to_string();
    std::vector<Hash> made{*root};
    auto act = [&](CborItem update) {
      auto e = rt::block_on(here.store->edit_document(W, by_hash(*root), parsed(std::move(update))));
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.error().to_string();
      if (e.ok()) made.push_back(e->hash);
    };
    act(delete_op());
    const SignedEdit theirs = y_.edit(*root, *root, ahead, c.elsewhere);
    ASSERT_EQ(describe(here.inject(theirs)), "Applied") << c.name;
    act(restore_op());
    for (const auto &u : c.after) act(u);
    ASSERT_TRUE(here.row(*root)) << c.name << ": the restorer keeps it deleted";
    EXPECT_EQ(get_field(here.row(*root)->doc, "title")->as_text(), c.title) << c.name;
    for (size_t i = 2; i < made.size(); ++i)
      EXPECT_GT((*rt::block_on(here.db->get_log_entry(made[i])))->time, ahead) << c.name;

    std::vector<SignedEdit> log = changes_of(here, made);
    log.push_back(theirs);
    std::sort(log.begin() + 1, log.end(), [](const SignedEdit &x, const SignedEdit &y) { return x.hash < y.hash; });
    const auto at = [&](const Hash &h) {
      return std::find_if(log.begin(), log.end(), [&](const SignedEdit &e) { return e.hash == h; });
    };
    // The restore names the deletion its document lay under here: the later of the two.
    const auto restored = *rt::block_on(here.db->get_log_entry(made[2]));
    ASSERT_TRUE(restored && restored->prev) << c.name;
    const Hash named = *restored->prev;
    do {
      // A restore reaches a store after the deletion it names, as its author held it.
      if (at(made[2]) < at(named)) continue;
      Peer other;
      other.store->set_verifier(verifier_);
      for (const auto &e : log) EXPECT_EQ(describe(other.inject(e)), "Applied") << c.name;
      EXPECT_EQ(other.view(*root), here.view(*root)) << c.name;
    } while (std::next_permutation(log.begin() + 1, log.end(),
                                   [](const SignedEdit &x, const SignedEdit &y) { return x.hash < y.hash; }));
  }
}

// An edit timed where the log cannot keep it, or far ahead of every clock, is taken by no
// store: each ends with the same log and document, and later edits, made here or elsewhere,
// are stamped within the range and near the clock, and taken everywhere.
TEST_F(Apply, AnEditTimedOutOfReachIsTakenByNoStoreAndLaterEditsGoOn) {
  const int64_t now = static_cast<int64_t>(now_millis());
  const Int128 two63 = Int128(1) << 63;
  struct Case {
    const char *name;
    CborItem time;
    int64_t claimed;  // the time its signature names
    const char *want;
  };
  const std::vector<Case> cases = {
      {"2^63 - 2", I(INT64_MAX - 1), INT64_MAX - 1, "Waiting: change time *"},
      {"2^63 - 1", I(INT64_MAX), INT64_MAX, "Waiting: change time *"},
      {"2^63", CborItem::integer(two63), 0, "Rejected: change time is not within 0 to 2^63 - 1 ms"},
      {"-5", I(-5), 0, "Rejected: change time is not within 0 to 2^63 - 1 ms"},
      {"year 9999", I(253'402'300'799'000), 253'402'300'799'000, "Waiting: change time *"},
      {"within the bound", I(now + MAX_CHANGE_AHEAD_MS - 60'000), now + MAX_CHANGE_AHEAD_MS - 60'000, "Applied"},
  };
  for (const auto &c : cases) {
    Peer b(w_.signer), d;
    for (Peer *p : {&b, &d}) p->store->set_verifier(verifier_);
    const SignedEdit g = w_.board("made", now - 1000);
    const SignedEdit odd = y_.sign(D({{"root", g.hash.to_cbor()},
                                      {"prev", g.hash.to_cbor()},
                                      {"uid", B(Y)},
                                      {"time", c.time},
                                      {"_type", T("board")},
                                      {"update", set_op("title", T("odd"))}}),
                                   *intent_bytes(EditIntent{g.hash, c.claimed}));
    for (Peer *p : {&b, &d}) {
      ASSERT_EQ(describe(p->inject(g)), "Applied") << c.name;
      expect_text(describe(p->inject(odd)), c.want, c.name);
    }
    // An edit made at b after it, and one of Y's made apart at its own clock.
    auto mine = rt::block_on(b.store->edit_document(W, by_hash(g.hash), parsed(set_op("title", T("b")))));
    ASSERT_TRUE(mine.ok()) << c.name << ": " << mine.error().to_string();
    const LogEntry made = **rt::block_on(b.db->get_log_entry(mine->hash));
    EXPECT_GE(made.time, now) << c.name;
    EXPECT_LE(made.time, static_cast<int64_t>(now_millis()) + MAX_CHANGE_AHEAD_MS) << c.name;
    const SignedEdit theirs = y_.edit(g.hash, g.hash, static_cast<int64_t>(now_millis()), M({{"$push", M({{"tags", tag("y")}})}}));
    for (Peer *p : {&b, &d}) EXPECT_EQ(describe(p->inject(theirs)), "Applied") << c.name;
    EXPECT_EQ(describe(d.inject(clone_log_entry(made))), "Applied") << c.name;
    EXPECT_EQ(rows_text(b.ds_path(), "SELECT hash, time FROM _ds_log"), rows_text(d.ds_path(), "SELECT hash, time FROM _ds_log"))
        << c.name;
    EXPECT_EQ(b.view(g.hash), d.view(g.hash)) << c.name;
  }
}

// A change the rules refuse, stamped far ahead of every clock, is logged inert and sets no
// clock: an edit or a restore made here after it is stamped by this store's clock and what
// the log takes, and every store holding the three ends alike. Each row takes the refused
// change in differently: continuing the row, or placed beside a change it did not see.
TEST_F(Apply, ARefusedChangeStampedAheadMovesNoLaterStamp) {
  const int64_t now = static_cast<int64_t>(now_millis());
  const int64_t far = now + MAX_CHANGE_AHEAD_MS - 60'000;
  struct Case {
    const char *name;
    bool continues_row;  // the refused change continues the row, else the genesis beside an edit
    CborItem after;      // made here after it
  };
  const std::vector<Case> cases = {
      {"an edit after one continuing the row", true, set_op("title", T("b"))},
      {"an edit after one placed beside an edit", false, set_op("title", T("b"))},
      {"a deletion after one continuing the row", true, delete_op()},
  };
  for (const auto &c : cases) {
    Peer b(w_.signer), d;
    for (Peer *p : {&b, &d}) p->store->set_verifier(verifier_);
    const SignedEdit g = w_.board("made", now - 5'000, owner_rules());
    const SignedEdit first = w_.edit(g.hash, g.hash, now - 4'000, set_op("title", T("first")));
    const Hash refused_prev = c.continues_row ? first.hash : g.hash;
    const SignedEdit refused = y_.edit(g.hash, refused_prev, far, set_op("title", T("y")));
    for (Peer *p : {&b, &d}) {
      ASSERT_EQ(describe(p->inject(g)), "Applied") << c.name;
      ASSERT_EQ(describe(p->inject(first)), "Applied") << c.name;
    }
    EXPECT_EQ(describe(b.inject(refused)), "Inert: edit validation failed: 1 error(s)") << c.name;
    auto mine = rt::block_on(b.store->edit_document(W, by_hash(g.hash), parsed(c.after)));
    ASSERT_TRUE(mine.ok()) << c.name << ": " << mine.error().to_string();
    const LogEntry made = **rt::block_on(b.db->get_log_entry(mine->hash));
    EXPECT_GE(made.time, now) << c.name;
    EXPECT_LT(made.time, static_cast<int64_t>(now_millis()) + 1'000) << c.name << ": stamped after the refused change";
    std::vector<Hash> logged{mine->hash};
    if (made.time < far && c.after == delete_op()) {
      auto back = rt::block_on(b.store->edit_document(W, by_hash(g.hash), parsed(restore_op())));
      ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().to_string();
      EXPECT_LT((**rt::block_on(b.db->get_log_entry(back->hash))).time, static_cast<int64_t>(now_millis()) + 1'000)
          << c.name << ": the restore stamped after the refused change";
      logged.push_back(back->hash);
    }
    for (const SignedEdit &e : changes_of(b, logged)) EXPECT_EQ(describe(d.inject(e)), "Applied") << c.name;
    EXPECT_EQ(describe(d.inject(refused)), "Inert: edit validation failed: 1 error(s)") << c.name;
    EXPECT_EQ(b.view(g.hash), d.view(g.hash)) << c.name;
  }
}

// A change made here is stamped before an inert change stamped far ahead, so the order puts it
// first: the row it leaves is what the whole log replays to at once, not only at the next
// ingest. Each row's change here is judged, and may make the inert one taken, as a store that
// receives both finds.
TEST_F(Apply, AChangeMadeHereBeforeAnInertOneStampedAheadLeavesWhatTheLogReplays) {
  const int64_t now = static_cast<int64_t>(now_millis());
  const int64_t far = now + MAX_CHANGE_AHEAD_MS - 60'000;
  struct Case {
    const char *name;
    CborItem here;       // made here after the inert change
    const char *title;   // of the row then, none when deleted
  };
  const std::vector<Case> cases = {
      {"rules that let the inert change's writer edit", set_op("write", open_rules()), "y"},
      {"an edit the inert change stays refused after", set_op("title", T("b")), "b"},
      {"a deletion", delete_op(), nullptr},
  };
  for (const auto &c : cases) {
    Peer b(w_.signer), d;
    for (Peer *p : {&b, &d}) p->store->set_verifier(verifier_);
    const SignedEdit g = w_.board("made", now - 5'000, owner_rules());
    const SignedEdit first = w_.edit(g.hash, g.hash, now - 4'000, set_op("title", T("first")));
    const SignedEdit inert = y_.edit(g.hash, first.hash, far, set_op("title", T("y")));
    for (const SignedEdit *e : {&g, &first}) ASSERT_EQ(describe(b.inject(*e)), "Applied") << c.name;
    ASSERT_EQ(describe(b.inject(inert)), "Inert: edit validation failed: 1 error(s)") << c.name;
    auto mine = rt::block_on(b.store->edit_document(W, by_hash(g.hash), parsed(c.here)));
    ASSERT_TRUE(mine.ok()) << c.name << ": " << mine.error().to_string();
    EXPECT_LT((**rt::block_on(b.db->get_log_entry(mine->hash))).time, far) << c.name;
    if (c.title) {
      ASSERT_TRUE(b.row(g.hash)) << c.name;
      EXPECT_EQ(get_field(b.row(g.hash)->doc, "title")->as_text(), c.title) << c.name;
    } else {
      EXPECT_FALSE(b.row(g.hash)) << c.name;
      EXPECT_TRUE(*rt::block_on(b.db->get_trash(g.hash))) << c.name;
    }
    for (const SignedEdit &e : changes_of(b, {g.hash, first.hash, inert.hash, mine->hash})) (void)d.inject(e);
    EXPECT_EQ(b.view(g.hash), d.view(g.hash)) << c.name;
  }
}

// A rule field changed beside an edit it governs: W hands the editor's role from Y to another
// while Y, apart, edits under it. Every store judges Y's edit against the state its place in
// the order gives, whichever came first to it and whether it made the edit itself: all end
// alike, with the edit where it came first and without it where the hand-over did, and all
// log it, inert where it is refused.
TEST_F(Apply, AnEditIsJudgedByTheRulesAtItsPlaceInTheOrderOnEveryStore) {
  const Bytes other(32, 0xcc);
  const int64_t now = static_cast<int64_t>(now_millis());
  const SignedEdit g = editor_board(now - 10'000, "v0", Y);
  struct Case {
    const char *name;
    int64_t handed_over_at;
    const char *title;
  };
  const Case cases[] = {
      {"the hand-over first", now - 5'000, "v0"},
      {"the edit first", now + 60'000, "from-y"},
  };
  for (const auto &c : cases) {
    const SignedEdit handover = w_.edit(g.hash, g.hash, c.handed_over_at, set_op("editor", B(other)));
    // Y makes its edit in its own store, which then hears of the hand-over.
    Peer maker(y_.signer), first, second;
    for (Peer *p : {&maker, &first, &second}) {
      p->store->set_verifier(verifier_);
      ASSERT_EQ(describe(p->inject(g)), "Applied") << c.name;
    }
    auto made = rt::block_on(maker.store->edit_document(Y, by_hash(g.hash), parsed(set_op("title", T("from-y")))));
    ASSERT_TRUE(made.ok()) << c.name << ": " << made.error().to_string();
    const SignedEdit edit = clone_log_entry(**rt::block_on(maker.db->get_log_entry(made->hash)));
    const std::string kept = std::string(c.title) == "from-y" ? "Applied" : "Inert: edit validation failed: 1 error(s)";
    EXPECT_EQ(describe(maker.inject(handover)), "Applied") << c.name;
    EXPECT_EQ(describe(first.inject(handover)), "Applied") << c.name;
    EXPECT_EQ(describe(first.inject(edit)), kept) << c.name;
    EXPECT_EQ(describe(second.inject(edit)), "Applied") << c.name;
    EXPECT_EQ(describe(second.inject(handover)), "Applied") << c.name;
    for (Peer *p : {&maker, &first, &second}) {
      ASSERT_TRUE(p->row(g.hash)) << c.name;
      EXPECT_EQ(get_field(p->row(g.hash)->doc, "title")->as_text(), c.title) << c.name;
      EXPECT_EQ(*get_field(p->row(g.hash)->doc, "editor"), B(other)) << c.name;
    }
    EXPECT_EQ(first.view(g.hash), maker.view(g.hash)) << c.name;
    EXPECT_EQ(second.view(g.hash), maker.view(g.hash)) << c.name;
    const std::string log = "SELECT hex(hash), time FROM _ds_log ORDER BY hash";
    EXPECT_EQ(rows_text(first.ds_path(), log), rows_text(maker.ds_path(), log)) << c.name;
    EXPECT_EQ(rows_text(second.ds_path(), log), rows_text(maker.ds_path(), log)) << c.name;
  }
}

// An edit timed like a change already held that it does not follow is placed by the replay,
// not stacked on the stored row: here Y's edit, refused at its place since W's hand-over came
// before it, is taken after all once W hands the role back at the same time, which orders
// first by hash; also where the hand-back arrives after the edit was refused.
TEST_F(Apply, AnEditTimedLikeAHeldChangeIsPlacedByTheReplay) {
  const Bytes other(32, 0xcc);
  const int64_t t = static_cast<int64_t>(now_millis()) - 5'000;
  const CborItem rules = M({{"editor", T("uid")}, {"*", T("editor")}, {"$delete", T("uid")}});
  const SignedEdit g = w_.sign(D({{"uid", B(W)}, {"title", T("v0")}, {"editor", B(Y)}, {"time", I(t - 5'000)},
                                  {"_type", T("board")}, {"write", rules}}),
                               *intent_bytes(CreateIntent{"board", t - 5'000}));
  const SignedEdit edit = y_.edit(g.hash, g.hash, t, set_op("title", T("from-y")));
  const SignedEdit handover = w_.edit(g.hash, g.hash, t - 1, set_op("editor", B(other)));
  SignedEdit back;
  for (int n = 0;; ++n) {
    // Unsetting an absent field changes nothing: only the hash moves.
    back = w_.edit(g.hash, handover.hash, t,
                   M({{"$set", M({{"editor", B(Y)}})}, {"$unset", M({{"absent" + std::to_string(n), T("")}})}}));
    if (back.hash < edit.hash) break;
  }
  const std::vector<std::pair<const char *, std::vector<const SignedEdit *>>> orders = {
      {"the edit before the hand-over", {&g, &edit, &handover, &back}},
      {"the edit last", {&g, &handover, &back, &edit}},
      {"the hand-back last", {&g, &handover, &edit, &back}},
  };
  std::optional<Peer::View> first;
  for (const auto &[name, order] : orders) {
    Peer p;
    p.store->set_verifier(verifier_);
    for (const SignedEdit *c : order) {
      const auto taken = p.inject(*c);
      EXPECT_TRUE(taken && taken->kind == InjectOutcome::Kind::Applied) << name << ": " << describe(taken);
    }
    ASSERT_TRUE(p.row(g.hash)) << name;
    EXPECT_EQ(get_field(p.row(g.hash)->doc, "title")->as_text(), "from-y") << name;
    EXPECT_EQ(p.row(g.hash)->prev_edit, edit.hash) << name;
    if (!first) first = p.view(g.hash);
    EXPECT_EQ(p.view(g.hash), *first) << name;
  }
}

// A child's edit or deletion made on one store while its parent was deleted on another: every
// store takes it, judged by the parent's rules as its log left them, so each holds the same
// trash while the parent is deleted, and the same child once the parent is restored.
TEST_F(Apply, AChildChangedApartFromItsParentsDeletionEndsAlikeEverywhere) {
  const CborItem rules = M({{"*", T("uid")},
                            {"$delete", T("uid")},
                            {"$child", M({{"card", M({{"$create", T("any")}, {"title", T("any")}, {"$delete", T("any")}})}})}});
  struct Case {
    const char *name;
    CborItem change;
    bool card_live;  // once the parent is restored
  };
  const Case cases[] = {
      {"edit", set_op("title", T("edited-by-maker")), true},
      {"deletion", delete_op(), false},
  };
  for (const auto &c : cases) {
    Peer deleter(w_.signer), maker(w_.signer), third;
    for (Peer *p : {&deleter, &maker, &third}) p->store->set_verifier(verifier_);
    auto board = rt::block_on(
        deleter.store->create_document(D({{"uid", B(W)}, {"title", T("b")}, {"write", rules}}), "board", W));
    ASSERT_TRUE(board.ok()) << board.error().to_string();
    auto card = rt::block_on(deleter.store->create_document(
        D({{"uid", B(W)}, {"parent", board->to_cbor()}, {"title", T("c")}}), "card", W));
    ASSERT_TRUE(card.ok()) << card.error().to_string();
    for (const auto &e : changes_of(deleter, {*board, *card}))
      for (Peer *p : {&maker, &third}) ASSERT_EQ(describe(p->inject(e)), "Applied") << c.name;

    auto changed = rt::block_on(maker.store->edit_document(W, by_hash(*card), parsed(c.change)));
    ASSERT_TRUE(changed.ok()) << c.name << ": " << changed.error().to_string();
    auto gone = rt::block_on(deleter.store->edit_document(W, by_hash(*board), parsed(delete_op())));
    ASSERT_TRUE(gone.ok()) << c.name << ": " << gone.error().to_string();
    const SignedEdit child_change = changes_of(maker, {changed->hash})[0];
    const SignedEdit deletion = changes_of(deleter, {gone->hash})[0];
    EXPECT_EQ(describe(maker.inject(deletion)), "Applied") << c.name;
    EXPECT_EQ(describe(deleter.inject(child_change)), "Applied") << c.name;
    EXPECT_EQ(describe(third.inject(deletion)), "Applied") << c.name;
    EXPECT_EQ(describe(third.inject(child_change)), "Applied") << c.name;
    const auto trash = [](Peer &p) { return rows_text(p.ds_path(), "SELECT root, grp, doc FROM _ds_trash"); };
    EXPECT_EQ(trash(maker), trash(deleter)) << c.name;
    EXPECT_EQ(trash(third), trash(deleter)) << c.name;

    auto back = rt::block_on(deleter.store->edit_document(W, by_hash(*board), parsed(restore_op())));
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().to_string();
    const SignedEdit restore = changes_of(deleter, {back->hash})[0];
    for (Peer *p : {&maker, &third}) EXPECT_EQ(describe(p->inject(restore)), "Applied") << c.name;
    for (Peer *p : {&deleter, &maker, &third}) {
      ASSERT_TRUE(p->row(*board)) << c.name;
      EXPECT_EQ(p->row(*card).has_value(), c.card_live) << c.name;
      EXPECT_EQ(p->view(*board), deleter.view(*board)) << c.name;
      EXPECT_EQ(p->view(*card), deleter.view(*card)) << c.name;
      EXPECT_EQ(trash(*p), trash(deleter)) << c.name;
      EXPECT_EQ(rows_text(p->rendered_path(), "SELECT hash, content FROM card"),
                rows_text(deleter.rendered_path(), "SELECT hash, content FROM card"))
          << c.name;
    }
    if (c.card_live) {
      EXPECT_EQ(get_field(deleter.row(*card)->doc, "title")->as_text(), "edited-by-maker");
    }
  }
}

// A child's creation and edit by Y, made while W's rules let anyone make and retitle cards,
// arrive after W's change, stamped later, that keeps both to W: each is judged by its parent as
// it stood at the child's place in the order, not as it stands now, and is taken.
TEST_F(Apply, AChildsChangeIsJudgedByItsParentAsItStoodAtItsPlace) {
  const int64_t t = static_cast<int64_t>(now_millis()) - 60'000;
  const auto rules = [](const char *who) {
    return M({{"*", T("uid")}, {"$delete", T("uid")}, {"$child", M({{"card", M({{"$create", T(who)}, {"title", T(who)}})}})}});
  };
  const SignedEdit board = w_.board("b", t, rules("any"));  // then "^uid": W, the board's owner
  const auto card = [&](const std::string &title, int64_t time) {
    return y_.sign(D({{"uid", B(Y)}, {"parent", board.hash.to_cbor()}, {"title", T(title)}, {"time", I(time)},
                      {"_type", T("card")}}),
                   *intent_bytes(CreateIntent{"card", time}));
  };
  const SignedEdit early = card("early", t + 1);
  const SignedEdit kept_to_w = w_.edit(board.hash, board.hash, t + 10, set_op("write", rules("^uid")));
  const SignedEdit made = card("made", t + 5);
  const SignedEdit retitled = y_.edit(early.hash, early.hash, t + 6, set_op("title", T("retitled")));
  for (const SignedEdit *c : {&board, &early, &kept_to_w, &made, &retitled})
    EXPECT_EQ(describe(inject(*c)), "Applied") << c->hash.to_hex();
  ASSERT_TRUE(row(made.hash));
  EXPECT_EQ(get_field(row(early.hash)->doc, "title")->as_text(), "retitled");
  // Stamped after the change that keeps cards to W, Y's next ones are refused.
  const SignedEdit late = card("late", t + 20);
  EXPECT_EQ(describe(inject(late)), "Waiting: child-doc validation failed: 1 error(s)");
  EXPECT_EQ(describe(inject(y_.edit(early.hash, retitled.hash, t + 21, set_op("title", T("late"))))),
            "Inert: edit validation failed: 1 error(s)");
  EXPECT_EQ(get_field(row(early.hash)->doc, "title")->as_text(), "retitled");
}

// A child's standing is a function of its parent's log and its own: changes of a parent and of
// its child made apart end alike on every store whatever order they arrive in. The stores
// compared hold every change of the case; the reference took them in the order they were made.
TEST_F(Apply, AChildEndsWhereItsParentsLogAndItsOwnPutItInEveryArrivalOrder) {
  const int64_t t = static_cast<int64_t>(now_millis()) - 60'000;
  const auto rules = [](const char *who) {
    return M({{"*", T("uid")},
              {"$delete", T("uid")},
              {"$child", M({{"card", M({{"$create", T(who)}, {"title", T(who)}, {"$delete", T(who)}})}})}});
  };
  const auto card = [&](const Author &by, const Hash &parent, const std::string &title, int64_t time) {
    return by.sign(D({{"uid", B(by.uid)}, {"parent", parent.to_cbor()}, {"title", T(title)}, {"time", I(time)},
                      {"_type", T("card")}}),
                   *intent_bytes(CreateIntent{"card", time}));
  };
  struct Case {
    std::string name;
    std::vector<SignedEdit> before;  // taken by every store first, in this order
    std::vector<SignedEdit> apart;   // every order of these; none names one after it
    Hash child;
    bool child_live;
    bool child_trashed;
  };
  std::vector<Case> cases;
  // The child deleted on its own, then restored on one store while another deletes its parent:
  // the parent's deletion takes it along, whichever is stamped first.
  for (const int64_t parent_gone_at : {t + 9, t + 11}) {
    const SignedEdit board = w_.board("b", t, rules("any"));
    const SignedEdit c = card(w_, board.hash, "c", t + 1);
    const SignedEdit c_gone = w_.edit(c.hash, c.hash, t + 2, delete_op());
    const SignedEdit c_back = w_.edit(c.hash, c_gone.hash, t + 10, restore_op());
    const SignedEdit board_gone = w_.edit(board.hash, board.hash, parent_gone_at, delete_op());
    const std::string when = parent_gone_at < t + 10 ? "before" : "after";
    cases.push_back({"child restored apart from its parent's deletion stamped " + when + " it",
                     {board, c, c_gone}, {c_back, board_gone}, c.hash, false, true});
    // And back with its parent's restore, which every store takes after the deletion it names.
    const SignedEdit board_back = w_.edit(board.hash, board_gone.hash, t + 20, restore_op());
    cases.push_back({"child restored apart from its parent's deletion stamped " + when + " it, parent restored",
                     {board, c, c_gone, board_gone}, {c_back, board_back}, c.hash, true, false});
  }
  // A change of the parent's rules, stamped before Y's child and Y's edit of an earlier card,
  // refuses both at their place: a store that took them first judges them again.
  {
    const SignedEdit board = w_.board("b", t, rules("any"));
    const SignedEdit early = card(y_, board.hash, "early", t + 1);
    const SignedEdit kept_to_w = w_.edit(board.hash, board.hash, t + 2, set_op("write", rules("^uid")));
    const SignedEdit late = card(y_, board.hash, "late", t + 5);
    const SignedEdit retitled = y_.edit(early.hash, early.hash, t + 6, set_op("title", T("retitled")));
    cases.push_back({"child made after a rule change stamped before it", {board, early}, {kept_to_w, late, retitled},
                     late.hash, false, false});
    cases.push_back({"child's edit made after a rule change stamped before it", {board, early},
                     {kept_to_w, late, retitled}, early.hash, true, false});
  }
  // Y's refused edit of the parent, stamped before Y's child, moves W's rule change that
  // continues it after W's other one: the child, taken under the rules that other one gave,
  // is refused at its place once that refused edit is held, though it changed nothing itself.
  {
    const SignedEdit board = w_.board("b", t, rules("any"));
    const SignedEdit refused = y_.edit(board.hash, board.hash, t + 5, set_op("title", T("y's")));
    const SignedEdit closes = w_.edit(board.hash, refused.hash, t + 1, set_op("write", rules("^uid")));
    const SignedEdit opens = w_.edit(board.hash, board.hash, t + 3, set_op("write", rules("any")));
    const SignedEdit late = card(y_, board.hash, "late", t + 6);
    cases.push_back({"child made after a rule change that follows a refused change", {board},
                     {refused, closes, opens, late}, late.hash, false, false});
  }

  const auto state = [](Peer &p) {
    std::vector<std::string> out;
    for (const char *q : {"SELECT hex(hash), doc, hex(prev_edit) FROM _ds_documents ORDER BY hash",
                          "SELECT hex(root), hex(grp), doc, deleted_at FROM _ds_trash ORDER BY root",
                          "SELECT hex(hash) FROM _ds_log ORDER BY hash"})
      for (auto &r : rows_text(p.ds_path(), q)) out.push_back(r);
    // No card table where no card was ever taken.
    if (!rows_text(p.rendered_path(), "SELECT 1 FROM sqlite_master WHERE name = 'card'").empty())
      for (auto &r : rows_text(p.rendered_path(), "SELECT hash, content FROM card ORDER BY hash")) out.push_back(r);
    return out;
  };
  for (auto &c : cases) {
    std::vector<size_t> order(c.apart.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::optional<std::vector<std::string>> want;
    do {
      std::string named = c.name + ", arriving";
      for (size_t i : order) named += " " + std::to_string(i);
      Peer p;
      p.store->set_verifier(verifier_);
      for (const auto &e : c.before) ASSERT_EQ(describe(p.inject(e)), "Applied") << named;
      for (size_t i : order) {
        const auto got = p.inject(c.apart[i]);
        EXPECT_TRUE(got.ok()) << named << ": " << describe(got);
      }
      EXPECT_EQ(p.row(c.child).has_value(), c.child_live) << named;
      EXPECT_EQ(rt::block_on(p.db->get_trash(c.child))->has_value(), c.child_trashed) << named;
      if (!want) want = state(p);
      EXPECT_EQ(state(p), *want) << named;
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// A local change of a parent's rules, stamped after its log yet before a child's change taken
// in, refuses that change at its place here as on the store that takes the rule change in.
TEST_F(Apply, AChildIsJudgedAgainAfterItsParentsRulesChangeHereAsWhereTheChangeIsTakenIn) {
  const int64_t t = static_cast<int64_t>(now_millis()) - 60'000;
  const int64_t ahead = static_cast<int64_t>(now_millis()) + 3'600'000;
  const auto rules = [](const char *who) {
    return M({{"*", T("uid")}, {"$delete", T("uid")}, {"$child", M({{"card", M({{"$create", T(who)}, {"title", T(who)}})}})}});
  };
  const SignedEdit board = w_.board("b", t, rules("any"));
  const auto card = [&](const std::string &title, int64_t time) {
    return y_.sign(D({{"uid", B(Y)}, {"parent", board.hash.to_cbor()}, {"title", T(title)}, {"time", I(time)},
                      {"_type", T("card")}}),
                   *intent_bytes(CreateIntent{"card", time}));
  };
  const SignedEdit early = card("early", t + 1);
  const SignedEdit made_ahead = card("ahead", ahead);
  struct Case {
    const char *name;
    std::vector<SignedEdit> child;  // Y's, the last stamped an hour ahead
    Hash root;
    bool live;
    const char *title;
  };
  const Case cases[] = {
      {"a child made ahead", {made_ahead}, made_ahead.hash, false, nullptr},
      {"a child's edit made ahead",
       {early, y_.edit(early.hash, early.hash, ahead, set_op("title", T("retitled")))},
       early.hash,
       true,
       "early"},
  };
  for (const auto &c : cases) {
    Peer here(w_.signer), there;
    for (Peer *p : {&here, &there}) {
      p->store->set_verifier(verifier_);
      ASSERT_EQ(describe(p->inject(board)), "Applied") << c.name;
      for (const auto &e : c.child) ASSERT_EQ(describe(p->inject(e)), "Applied") << c.name;
    }
    auto closed = rt::block_on(here.store->edit_document(W, by_hash(board.hash), parsed(set_op("write", rules("^uid")))));
    ASSERT_TRUE(closed.ok()) << c.name << ": " << closed.error().to_string();
    ASSERT_EQ(describe(there.inject(changes_of(here, {closed->hash})[0])), "Applied") << c.name;
    for (Peer *p : {&here, &there}) {
      const auto row = p->row(c.root);
      ASSERT_EQ(row.has_value(), c.live) << c.name << (p == &here ? " here" : " there");
      if (c.title) {
        EXPECT_EQ(get_field(row->doc, "title")->as_text(), c.title) << c.name;
      }
    }
    EXPECT_EQ(here.view(c.root), there.view(c.root)) << c.name;
  }
}

// A trashed copy stands at the last change its log takes, as a live row does: the deletion, or
// an edit ordered after it that the copy took, whatever order they came in and whether the
// deletion was made here or taken in.
TEST_F(Apply, ATrashedCopyStandsAtTheLastChangeItsLogTakesInEveryArrivalOrder) {
  const SignedEdit g = w_.board("b", 1000);
  const SignedEdit before = y_.edit(g.hash, g.hash, 1500, set_op("title", T("before")));
  const SignedEdit deletion = w_.edit(g.hash, g.hash, 2000, delete_op());
  const SignedEdit after = y_.edit(g.hash, g.hash, 3000, set_op("title", T("after")));
  struct Case {
    const char *name;
    std::vector<const SignedEdit *> apart;
    Hash last;
  };
  const Case cases[] = {
      {"an edit ordered before the deletion", {&before, &deletion}, deletion.hash},
      {"an edit ordered after the deletion", {&deletion, &after}, after.hash},
      {"edits on both sides", {&before, &deletion, &after}, after.hash},
  };
  const auto trashed = [&g](Peer &p) {
    const Bytes key = g.hash.to_bytes();
    return rows_text(p.ds_path(),
                     "SELECT hex(grp), doc, hex(prev_edit), deleted_at, hex(deleted_by) FROM _ds_trash WHERE root = ?1",
                     &key);
  };
  for (const auto &c : cases) {
    std::vector<const SignedEdit *> order = c.apart;
    std::sort(order.begin(), order.end());
    std::optional<std::vector<std::string>> want;
    do {
      std::string named = c.name;
      for (const SignedEdit *e : order) named += e == &deletion ? " deletion" : e == &before ? " before" : " after";
      Peer p;
      p.store->set_verifier(verifier_);
      ASSERT_EQ(describe(p.inject(g)), "Applied");
      for (const SignedEdit *e : order) ASSERT_EQ(describe(p.inject(*e)), "Applied") << named;
      auto copy = rt::block_on(p.db->get_trash(g.hash));
      ASSERT_TRUE(copy.ok() && *copy) << named;
      EXPECT_EQ((*copy)->prev_edit, c.last) << named;
      if (!want) want = trashed(p);
      EXPECT_EQ(trashed(p), *want) << named;
    } while (std::next_permutation(order.begin(), order.end()));
  }
  // A deletion made here stands at itself too.
  Peer here(w_.signer);
  here.store->set_verifier(verifier_);
  ASSERT_EQ(describe(here.inject(g)), "Applied");
  auto gone = rt::block_on(here.store->edit_document(W, by_hash(g.hash), parsed(delete_op())));
  ASSERT_TRUE(gone.ok()) << gone.error().to_string();
  auto copy = rt::block_on(here.db->get_trash(g.hash));
  ASSERT_TRUE(copy.ok() && *copy);
  EXPECT_EQ((*copy)->prev_edit, gone->hash);
}

TEST_F(Apply, RefusalsWriteNothing) {
  // A board of W's that only W may change, one put in the trash here, and a board with a card
  // that W deleted together.
  const SignedEdit owned = w_.board("owned", 1000, owner_rules());
  const SignedEdit trashed = w_.board("trashed", 1000);
  const CborItem cards_by_anyone = M({{"*", T("uid")}, {"$delete", T("uid")}, {"$child", M({{"card", M({{"$create", T("any")}, {"title", T("any")}})}})}});
  const SignedEdit parent = w_.board("parent", 1000, cards_by_anyone);
  ASSERT_EQ(describe(inject(owned)), "Applied");
  ASSERT_EQ(describe(inject(trashed)), "Applied");
  ASSERT_EQ(describe(inject(parent)), "Applied");
  ASSERT_TRUE(rt::block_on(store().trash_subtree(trashed.hash, trashed.hash, W, 1)).ok());
  auto card = create(D({{"uid", B(W)}, {"parent", parent.hash.to_cbor()}, {"title", T("c")}}), "card", W);
  ASSERT_TRUE(card.ok()) << card.error().to_string();
  const SignedEdit tombstone = w_.edit(parent.hash, parent.hash, 1100, delete_op());
  ASSERT_EQ(describe(inject(tombstone)), "Applied");
  ASSERT_TRUE(trash_of(*card));

  const Hash nowhere = sha256_digest(ByteView(Bytes{'n'}));
  const Hash h = owned.hash;
  // Ten levels of path and 250 of value: the envelope decodes, the document it makes would not.
  std::string path = "p";
  for (int i = 0; i < 9; ++i) path += ".p";
  CborItem deep = T("bottom");
  for (int i = 0; i < 250; ++i) deep = A({deep});
  // Y signs an envelope that says it is W's.
  Author y_as_w{W, y_.signer};
  const SignedEdit no_update = w_.sign(
      D({{"root", h.to_cbor()}, {"prev", h.to_cbor()}, {"uid", B(W)}, {"time", I(1200)}, {"_type", T("board")}}),
      *intent_bytes(EditIntent{h, 1200}));

  struct Case {
    const char *name;
    SignedEdit change;
    std::string want;
  };
  const Case cases[] = {
      {"edit of an unknown root", w_.edit(nowhere, nowhere, 1200, set_op("title", T("x"))),
       "Rejected: edit references unknown root " + nowhere.to_hex()},
      {"owner's uid signed by another identity", y_as_w.edit(h, h, 1200, set_op("title", T("forged"))),
       "Rejected: invalid signature"},
      {"state nested past the decode depth", w_.edit(h, h, 1200, set_op(path, deep)),
       "Rejected: the edited document would nest deeper than 256 levels"},
      {"state that would not read back", w_.edit(h, h, 1200, set_op("x", M({{"__buf", T("00")}}))),
       "Rejected: document cannot be stored faithfully: *"},
      {"restore of a root neither live nor trashed", w_.edit(nowhere, nowhere, 1200, restore_op()),
       "Rejected: restore references unknown root " + nowhere.to_hex()},
      {"a child's restore naming its parent's tombstone", w_.edit(*card, tombstone.hash, 1200, restore_op()),
       "Rejected: restore envelope does not match the deletion of " + card->to_hex()},
      {"restore of a live root", w_.edit(h, h, 1200, restore_op()),
       "Rejected: restore envelope does not match the deletion of " + h.to_hex()},
      {"restore naming its genesis as the tombstone", w_.edit(trashed.hash, trashed.hash, 1200, restore_op()),
       "Rejected: restore envelope does not match the deletion of " + trashed.hash.to_hex()},
      {"no update", no_update, "error: operator: invalid update shape: edit envelope missing `update`"},
  };
  for (const auto &c : cases) {
    const auto before = all_counts();
    expect_text(describe(inject(c.change)), c.want, c.name);
    EXPECT_EQ(all_counts(), before) << c.name;
    EXPECT_FALSE(*rt::block_on(db_->get_log_entry(c.change.hash))) << c.name;
  }
  EXPECT_EQ(row(h)->prev_edit, h);

  // Refused by the state at its place, which a change ordered ahead of it may yet alter: logged,
  // and nothing else is written.
  const Case inert[] = {
      {"schema failure", w_.edit(h, h, 1200, set_op("title", T("a title far longer than twenty"))),
       "Inert: inbound edit schema validation failed: 1 error(s)"},
      {"write rules refuse another writer", y_.edit(h, h, 1200, set_op("title", T("mine now"))),
       "Inert: edit validation failed: 1 error(s)"},
      {"write rules refuse another writer's deletion", y_.edit(h, h, 1201, delete_op()),
       "Inert: edit validation failed: 1 error(s)"},
      {"an update that does not apply there", w_.edit(h, h, 1202, M({{"$inc", M({{"title", I(1)}})}})), "Inert: *"},
      {"restore the rules refuse", y_.edit(parent.hash, tombstone.hash, 1200, restore_op()),
       "Inert: restore validation failed: 1 error(s)"},
  };
  for (const auto &c : inert) {
    auto before = all_counts();
    ++before["_ds_log"];
    expect_text(describe(inject(c.change)), c.want, c.name);
    EXPECT_EQ(all_counts(), before) << c.name;
    EXPECT_TRUE(*rt::block_on(db_->get_log_entry(c.change.hash))) << c.name;
  }
  EXPECT_EQ(row(h)->prev_edit, h);
  EXPECT_EQ(get_field(row(h)->doc, "title")->as_text(), "owned");
  EXPECT_TRUE(trash_of(parent.hash));
}

// A deletion made elsewhere takes the document and its descendants to the trash under the
// tombstone; the restore made there brings them back, continuing from the restore, so the next
// edit made there moves the row on without a replay.
TEST_F(Apply, AForeignDeletionAndItsRestoreMoveTheWholeGroup) {
  Peer a(w_.signer);
  auto board = rt::block_on(a.store->create_document(
      D({{"uid", B(W)}, {"title", T("b")}, {"tags", A({tag("a")})}, {"editors", A({B(W)})}, {"write", owner_rules()}}),
      "board", W));
  ASSERT_TRUE(board.ok()) << board.error().to_string();
  auto card = rt::block_on(
      a.store->create_document(D({{"uid", B(W)}, {"parent", board->to_cbor()}, {"title", T("c")}}), "card", W));
  ASSERT_TRUE(card.ok()) << card.error().to_string();
  auto act = [&](CborItem update) {
    auto e = rt::block_on(a.store->edit_document(W, by_hash(*board), parsed(std::move(update))));
    EXPECT_TRUE(e.ok()) << e.error().to_string();
    auto entry = rt::block_on(a.db->get_log_entry(e.ok() ? e->hash : Hash{}));
    return clone_log_entry(**entry);
  };
  for (const auto &c : changes_of(a, {*board, *card})) ASSERT_EQ(describe(inject(c)), "Applied");

  const SignedEdit tombstone = act(delete_op());
  EXPECT_EQ(describe(inject(tombstone)), "Applied");
  for (const Hash &root : {*board, *card}) {
    EXPECT_FALSE(row(root)) << root.to_hex();
    auto t = trash_of(root);
    ASSERT_TRUE(t) << root.to_hex();
    EXPECT_EQ(t->grp, tombstone.hash);
  }
  EXPECT_EQ(rows_text(ds_path_, "SELECT * FROM _ds_trash"), rows_text(a.ds_path(), "SELECT * FROM _ds_trash"));
  EXPECT_EQ(rendered_count("board"), 0);
  EXPECT_EQ(rendered_count("card"), 0);

  const SignedEdit restore = act(restore_op());
  EXPECT_EQ(describe(inject(restore)), "Applied");
  EXPECT_EQ(count("_ds_trash"), 0);
  ASSERT_TRUE(row(*board) && row(*card));
  EXPECT_EQ(row(*board)->prev_edit, restore.hash);
  EXPECT_EQ(rendered_count("board"), 1);
  EXPECT_EQ(rendered_count("card"), 1);

  const int reads = watched_->log_reads;
  const SignedEdit next = act(set_op("title", T("back")));
  EXPECT_EQ(describe(inject(next)), "Applied");
  EXPECT_EQ(watched_->log_reads, reads);
  EXPECT_EQ(row(*board)->prev_edit, next.hash);
  EXPECT_EQ(rows_text(ds_path_, "SELECT * FROM _ds_documents"), rows_text(a.ds_path(), "SELECT * FROM _ds_documents"));
  for (const char *table : {"board", "card", "board_tags"})
    EXPECT_EQ(rows_text(rendered_path_, std::string("SELECT * FROM ") + table),
              rows_text(a.rendered_path(), std::string("SELECT * FROM ") + table))
        << table;
}

// An edit of a child that reaches a store after its parent's deletion took the child along is
// kept in the child's trashed copy: only a restore of the parent's own deletion brings the
// group back.
TEST_F(Apply, ALateEditOfAChildTrashedWithItsParentLeavesTheGroupInTheTrash) {
  Peer a(w_.signer);
  auto board = rt::block_on(a.store->create_document(
      D({{"uid", B(W)}, {"title", T("b")}, {"editors", A({B(W)})}, {"write", owner_rules()}}), "board", W));
  ASSERT_TRUE(board.ok()) << board.error().to_string();
  auto card = rt::block_on(
      a.store->create_document(D({{"uid", B(W)}, {"parent", board->to_cbor()}, {"title", T("c")}}), "card", W));
  ASSERT_TRUE(card.ok()) << card.error().to_string();
  auto late = rt::block_on(a.store->edit_document(W, by_hash(*card), parsed(set_op("title", T("late")))));
  ASSERT_TRUE(late.ok()) << late.error().to_string();
  auto gone = rt::block_on(a.store->edit_document(W, by_hash(*board), parsed(delete_op())));
  ASSERT_TRUE(gone.ok()) << gone.error().to_string();

  // A child's edit is judged by its parent's rules, which a trashed parent no longer offers:
  // the rules are not what this store judges here.
  store().set_enforce_write_rules(false);
  for (const auto &c : changes_of(a, {*board, *card, gone->hash, late->hash}))
    EXPECT_EQ(describe(inject(c)), "Applied") << c.hash.to_hex();
  EXPECT_EQ(count("_ds_documents"), 0);
  ASSERT_TRUE(trash_of(*card));
  EXPECT_EQ(trash_of(*card)->grp, gone->hash);
  EXPECT_EQ(get_field(trash_of(*card)->doc, "title")->as_text(), "late");
  EXPECT_EQ(rendered_count("board"), 0);
  EXPECT_EQ(rendered_count("card"), 0);
  EXPECT_EQ(rows_text(ds_path_, "SELECT * FROM _ds_trash"), rows_text(a.ds_path(), "SELECT * FROM _ds_trash"));
}

// A deletion that arrives after a later edit of a branch beside it still deletes: the trash
// group is the tombstone's, timed and signed as the tombstone is, so its author's restore finds it.
TEST_F(Apply, AReplayEndingDeletedTrashesUnderItsTombstone) {
  const SignedEdit g = w_.board("b", 1000);
  const SignedEdit deletion = w_.edit(g.hash, g.hash, 2000, delete_op());
  const SignedEdit later = y_.edit(g.hash, g.hash, 3000, set_op("title", T("y's")));
  const SignedEdit restore = w_.edit(g.hash, deletion.hash, 4000, restore_op());
  for (const auto *e : {&g, &later, &deletion}) ASSERT_EQ(describe(inject(*e)), "Applied");
  EXPECT_FALSE(row(g.hash));
  auto t = trash_of(g.hash);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->grp, deletion.hash);
  EXPECT_EQ(t->deleted_at, 2000);
  EXPECT_EQ(t->deleted_by, W);

  EXPECT_EQ(describe(inject(restore)), "Applied");
  ASSERT_TRUE(row(g.hash));
  EXPECT_EQ(row(g.hash)->prev_edit, restore.hash);
  EXPECT_EQ(get_field(row(g.hash)->doc, "title")->as_text(), "y's");
}

// Whatever order the changes of one document arrive in, every store ends with the same
// document: an edit made beside a deletion is kept in the trashed copy, a deletion of a
// document already in the trash is logged, and a restore naming either tombstone brings back
// the document as its whole log replays.
TEST_F(Apply, EveryOrderOfEditsDeletionsAndARestoreEndsInOneDocument) {
  const SignedEdit g = w_.board("b", 1000);
  const SignedEdit d1 = w_.edit(g.hash, g.hash, 2000, delete_op());
  const SignedEdit d2 = w_.edit(g.hash, g.hash, 2100, delete_op());
  const SignedEdit e = y_.edit(g.hash, g.hash, 3000, set_op("title", T("y's")));
  const SignedEdit r = w_.edit(g.hash, d2.hash, 4000, restore_op());
  std::vector<const SignedEdit *> order{&d1, &d2, &e, &r};
  std::sort(order.begin(), order.end());
  std::optional<Peer::View> first;
  do {
    // The restore reaches a store after the deletion it names, as that store's author made it.
    if (std::find(order.begin(), order.end(), &r) < std::find(order.begin(), order.end(), &d2)) continue;
    std::string named;
    for (const SignedEdit *c : order) named += c == &d1 ? "d1 " : c == &d2 ? "d2 " : c == &e ? "e " : "r ";
    Peer p;
    ASSERT_EQ(describe(p.inject(g)), "Applied");
    for (const SignedEdit *c : order) EXPECT_EQ(describe(p.inject(*c)), "Applied") << named;
    EXPECT_EQ(rows_text(p.ds_path(), "SELECT count(*) FROM _ds_log"), std::vector<std::string>{"5|"}) << named;
    ASSERT_TRUE(p.row(g.hash)) << named << "stays deleted";
    EXPECT_EQ(get_field(p.row(g.hash)->doc, "title")->as_text(), "y's") << named;
    const Peer::View v = p.view(g.hash);
    if (!first) first = v;
    EXPECT_EQ(v, *first) << named;
  } while (std::next_permutation(order.begin(), order.end()));
}

// The change is logged only together with what it does: a refused commit leaves no log entry,
// and the same change offered again is applied, on every path a change takes.
TEST_F(Apply, AFailedCommitLogsNothingAndTheChangeAppliesLater) {
  struct Case {
    const char *name;
    std::vector<SignedEdit> before;  // the genesis first
    SignedEdit change;
    bool live_after;
  };
  std::vector<Case> cases;
  int n = 0;
  auto board = [&] { return w_.board(std::string("b") + std::to_string(n++), 1000); };
  {
    const SignedEdit g = board();
    cases.push_back({"continuing edit", {g}, w_.edit(g.hash, g.hash, 1100, set_op("title", T("x"))), true});
  }
  {
    const SignedEdit g = board();
    cases.push_back({"continuing deletion", {g}, w_.edit(g.hash, g.hash, 1100, delete_op()), false});
  }
  {
    const SignedEdit g = board();
    const SignedEdit e1 = w_.edit(g.hash, g.hash, 1100, set_op("title", T("x")));
    cases.push_back({"branch replayed", {g, e1}, y_.edit(g.hash, g.hash, 1200, set_op("title", T("y"))), true});
  }
  {
    const SignedEdit g = board();
    const SignedEdit e1 = w_.edit(g.hash, g.hash, 1100, set_op("title", T("x")));
    cases.push_back({"deletion replayed", {g, e1}, w_.edit(g.hash, g.hash, 1200, delete_op()), false});
  }
  {
    const SignedEdit g = board();
    const SignedEdit d = w_.edit(g.hash, g.hash, 1100, delete_op());
    cases.push_back({"restore", {g, d}, w_.edit(g.hash, d.hash, 1200, restore_op()), true});
  }
  for (const auto &c : cases) {
    for (const auto &e : c.before) ASSERT_EQ(describe(inject(e)), "Applied") << c.name;
    const auto before = all_counts();
    watched_->fail_batches = true;
    EXPECT_EQ(describe(inject(c.change)), "error: persistence: backend: sqlite: database or disk is full") << c.name;
    watched_->fail_batches = false;
    EXPECT_EQ(all_counts(), before) << c.name;
    EXPECT_FALSE(*rt::block_on(db_->get_log_entry(c.change.hash))) << c.name;

    EXPECT_EQ(describe(inject(c.change)), "Applied") << c.name;
    const Hash root = c.before[0].hash;
    EXPECT_EQ(row(root).has_value(), c.live_after) << c.name;
    if (c.live_after) {
      EXPECT_EQ(row(root)->prev_edit, c.change.hash) << c.name;
    }
  }
}

// What a store holds of every document, the trash's rows whole, as a reader of ds.db sees it;
// the maker's copy of what it signed keeps its signatures, which are left out.
std::vector<std::string> held(Peer &p) {
  std::vector<std::string> out;
  for (const char *q : {"SELECT hex(hash), json_remove(doc, '$.signed'), hex(prev_edit) FROM _ds_documents ORDER BY hash",
                        "SELECT hex(root), hex(grp), hex(deleted_by), deleted_at, hex(prev_edit), "
                        "json_remove(doc, '$.signed') FROM _ds_trash ORDER BY root",
                        "SELECT hex(hash), time FROM _ds_log ORDER BY hash"})
    for (auto &r : rows_text(p.ds_path(), q)) out.push_back(r);
  return out;
}

// W hands the board's "maker" role, which alone makes, retitles and deletes cards, to Y; Y's
// store, its clock behind W's, then makes a card, retitles or deletes one. Y saw the hand-over,
// so its change comes after it: taken by the store it goes to, both end alike.
TEST_F(Apply, AChildsChangeMadeAfterAHandOverOnAStoreWhoseClockIsBehindEndsAlikeEverywhere) {
  enum class Act { Create, Edit, Delete };
  struct Case {
    const char *name;
    Act act;
  };
  const Case acts[] = {{"creation", Act::Create}, {"edit", Act::Edit}, {"deletion", Act::Delete}};
  const CborItem rules = M({{"*", T("uid")},
                            {"$delete", T("uid")},
                            {"$child", M({{"card", M({{"$create", T("^maker")},
                                                      {"title", T("^maker")},
                                                      {"$delete", T("^maker")}})}})}});
  for (const int64_t behind_s : {0, 5, 30, 120}) {
    for (const Case &c : acts) {
      const std::string named = std::string(c.name) + ", clock " + std::to_string(behind_s) + " s behind";
      const int64_t now = static_cast<int64_t>(now_millis());
      const int64_t t = now - 300'000;
      // The hand-over as W's clock stamped it: ahead of Y's store by `behind_s`.
      const int64_t handed_at = behind_s == 0 ? now - 1000 : now + behind_s * 1000;
      const SignedEdit board =
          w_.sign(D({{"uid", B(W)}, {"title", T("b")}, {"maker", B(W)}, {"time", I(t)}, {"_type", T("board")},
                     {"write", rules}}),
                  *intent_bytes(CreateIntent{"board", t}));
      const SignedEdit early = w_.sign(D({{"uid", B(W)}, {"parent", board.hash.to_cbor()}, {"title", T("early")},
                                          {"time", I(t + 1)}, {"_type", T("card")}}),
                                       *intent_bytes(CreateIntent{"card", t + 1}));
      const SignedEdit handover = w_.edit(board.hash, board.hash, handed_at, set_op("maker", B(Y)));
      Peer here(y_.signer), there;
      for (Peer *p : {&here, &there}) {
        p->store->set_verifier(verifier_);
        for (const SignedEdit *e : {&board, &early, &handover}) ASSERT_EQ(describe(p->inject(*e)), "Applied") << named;
      }
      Hash made{};
      switch (c.act) {
        case Act::Create: {
          auto h = rt::block_on(here.store->create_document(
              D({{"uid", B(Y)}, {"parent", board.hash.to_cbor()}, {"title", T("made")}}), "card", Y));
          ASSERT_TRUE(h.ok()) << named << ": " << h.error().to_string();
          made = *h;
          break;
        }
        case Act::Edit:
        case Act::Delete: {
          auto e = rt::block_on(here.store->edit_document(
              Y, by_hash(early.hash), parsed(c.act == Act::Edit ? set_op("title", T("retitled")) : delete_op())));
          ASSERT_TRUE(e.ok()) << named << ": " << e.error().to_string();
          made = e->hash;
          break;
        }
      }
      const SignedEdit change = changes_of(here, {made})[0];
      EXPECT_EQ(describe(there.inject(change)), "Applied") << named;
      EXPECT_GT(rt::block_on(here.db->get_log_entry(made))->value().time, handed_at) << named;
      EXPECT_EQ(held(there), held(here)) << named;
      EXPECT_EQ(there.row(c.act == Act::Create ? made : early.hash).has_value(), c.act != Act::Delete) << named;
    }
  }
}

// The stores that delete one document apart, and any store that takes both deletions in
// whatever order, keep the same trash rows: the document and its card lie under the deletion
// its log ends at, with that deletion's author and time.
TEST_F(Apply, TwoDeletionsMadeApartLeaveTheSameTrashRowsEverywhere) {
  const CborItem rules = M({{"*", T("any")},
                            {"$delete", T("any")},
                            {"$child", M({{"card", M({{"$create", T("any")}, {"$delete", T("any")}, {"*", T("any")}})}})}});
  for (const bool w_first : {true, false}) {
    const std::string named = w_first ? "W's deletion first" : "Y's deletion first";
    Peer w(w_.signer), y(y_.signer), third, fourth;
    for (Peer *p : {&w, &y, &third, &fourth}) p->store->set_verifier(verifier_);
    auto board = rt::block_on(w.store->create_document(D({{"uid", B(W)}, {"title", T("b")}, {"write", rules}}), "board", W));
    ASSERT_TRUE(board.ok()) << board.error().to_string();
    auto card = rt::block_on(
        w.store->create_document(D({{"uid", B(W)}, {"parent", board->to_cbor()}, {"title", T("c")}}), "card", W));
    ASSERT_TRUE(card.ok()) << card.error().to_string();
    for (const auto &e : changes_of(w, {*board, *card}))
      for (Peer *p : {&y, &third, &fourth}) ASSERT_EQ(describe(p->inject(e)), "Applied") << named;

    const auto remove = [&](Peer &p, const Bytes &uid) {
      auto gone = rt::block_on(p.store->edit_document(uid, by_hash(*board), parsed(delete_op())));
      EXPECT_TRUE(gone.ok()) << named << ": " << gone.error().to_string();
      return gone.ok() ? changes_of(p, {gone->hash})[0] : SignedEdit{};
    };
    SignedEdit by_w, by_y;
    if (w_first) {
      by_w = remove(w, W);
      by_y = remove(y, Y);
    } else {
      by_y = remove(y, Y);
      by_w = remove(w, W);
    }
    EXPECT_EQ(describe(w.inject(by_y)), "Applied") << named;
    EXPECT_EQ(describe(y.inject(by_w)), "Applied") << named;
    for (const SignedEdit *e : {&by_w, &by_y}) EXPECT_EQ(describe(third.inject(*e)), "Applied") << named;
    for (const SignedEdit *e : {&by_y, &by_w}) EXPECT_EQ(describe(fourth.inject(*e)), "Applied") << named;
    const auto rows = held(w);
    EXPECT_EQ(held(y), rows) << named;
    EXPECT_EQ(held(third), rows) << named;
    EXPECT_EQ(held(fourth), rows) << named;
    // Under the later deletion, the card with the board.
    const int64_t at_w = rt::block_on(w.db->get_log_entry(by_w.hash))->value().time;
    const int64_t at_y = rt::block_on(y.db->get_log_entry(by_y.hash))->value().time;
    const Hash want = std::tie(at_w, by_w.hash) < std::tie(at_y, by_y.hash) ? by_y.hash : by_w.hash;
    for (const Hash &root : {*board, *card}) {
      auto t = rt::block_on(w.db->get_trash(root));
      ASSERT_TRUE(t.ok() && *t) << named;
      EXPECT_EQ((*t)->grp, want) << named;
    }
  }
}

}  // namespace store_apply_test
