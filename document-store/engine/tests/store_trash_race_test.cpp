// A deletion does not lock the descendants it moves, so a write under the deleted document
// can land between the walk and its commit, in either order. Each case runs one pipeline up to
// its commit, lets the other run to its own commit there, and then commits: no document may end up
// both live and trashed, nor live under a trashed parent. A long reply taken in likewise lets
// an edit in between its parts.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

#include "document-store/engine/tests/support/store_fixture.hpp"
#include "document-store/persistence/tests/support/forwarding_persistence.hpp"
#include "runtime/async_mutex.hpp"

namespace store_trash_race_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

const Bytes W(32, 0xaa);

// The store's storage, with one-shot hooks run just before the next batch commits and just
// after the next batch committed.
class PausingPersistence final : public ForwardingPersistence {
 public:
  using ForwardingPersistence::ForwardingPersistence;
  std::function<rt::Task<void>()> before_next_batch;
  std::function<void()> after_next_batch;

  rt::Task<PersistResult<void>> write_batch(WriteBatch batch) override {
    if (auto hook = std::exchange(before_next_batch, nullptr)) co_await hook();
    auto written = co_await in_->write_batch(std::move(batch));
    if (auto hook = std::exchange(after_next_batch, nullptr)) hook();
    co_return written;
  }
};

template <class T>
rt::Task<void> record(rt::Task<T> task, std::optional<T> *out) {
  out->emplace(co_await std::move(task));
}

// Held closed until opened once, from any thread.
struct Gate {
  rt::AsyncMutex mu;
  std::mutex held_mu;
  rt::AsyncMutex::Guard held;
  void open() {
    std::lock_guard l(held_mu);
    held.release();
  }
};

template <class T>
rt::Task<void> record_then_open(rt::Task<T> task, std::optional<T> *out, std::shared_ptr<Gate> gate) {
  out->emplace(co_await std::move(task));
  gate->open();
}

EditFilter by_hash(const Hash &h) { return {FilterPredicate::eq("hash", h.to_cbor())}; }
Update set(const std::string &path, CborItem v) {
  Update u;
  u.set[path] = std::move(v);
  return u;
}
Update deletion() {
  Update u;
  u.delete_ = true;
  return u;
}

class TrashRace : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    paused_ = std::make_shared<PausingPersistence>(db_);
    store_.emplace(DocumentStore::create(paused_));
    ASSERT_TRUE(store().register_type(note_schema()).ok());
    store().set_enforce_write_rules(false);
    a_ = make("a");
    b_ = make("b", a_);
    r_ = make("r");
    moved_ = make("moved", r_);
  }
  void TearDown() override {
    // The per-root mutexes went away with their last user.
    EXPECT_EQ(store().root_queue_count(), 0u);
    StoreFixture::TearDown();
  }

  Document note_doc(const std::string &title, std::optional<Hash> parent) {
    std::vector<std::pair<std::string, CborItem>> e{{"uid", B(W)}, {"title", T(title)}, {"time", I(1000)}};
    if (parent) e.push_back({"parent", parent->to_cbor()});
    return D(std::move(e));
  }
  Hash make(const std::string &title, std::optional<Hash> parent = std::nullopt) {
    auto h = create(note_doc(title, parent), "note");
    EXPECT_TRUE(h.ok()) << h.error().to_string();
    return h.ok() ? *h : Hash{};
  }

  rt::Task<Result<EditOutcome, StoreError>> edit(Hash h, Update u) {
    return store().edit_document(W, by_hash(h), std::move(u));
  }

  // Runs `first` up to its commit and `meanwhile` up to its own commit (its end, when it commits
  // nothing), then lets `first` commit while `meanwhile` goes on: its children follow it after
  // its commit, and may wait for the root `first` holds.
  template <class A, class B>
  void interleave(rt::Task<A> first, std::optional<A> &first_out, rt::Task<B> meanwhile,
                  std::optional<B> &meanwhile_out) {
    auto gate = std::make_shared<Gate>();
    auto pending = std::make_shared<std::optional<rt::Task<void>>>(
        record_then_open(std::move(meanwhile), &meanwhile_out, gate));
    std::optional<rt::JoinHandle<void>> rest;
    bool ran = false;
    paused_->before_next_batch = [this, pending, gate, &rest, &ran]() -> rt::Task<void> {
      ran = true;
      gate->held = co_await gate->mu.lock();
      paused_->after_next_batch = [gate] { gate->open(); };
      rest.emplace(rt::spawn(std::move(**pending)));
      auto opened = co_await gate->mu.lock();
    };
    rt::block_on(record(std::move(first), &first_out));
    ASSERT_TRUE(ran) << "the first pipeline never committed";
    rt::block_on(rest->join());
    ASSERT_TRUE(first_out && meanwhile_out);
  }

  std::vector<Hash> group(const Hash &tombstone) {
    std::vector<Hash> out;
    auto entries = rt::block_on(db_->trash_group(tombstone));
    EXPECT_TRUE(entries.ok());
    if (entries.ok())
      for (const auto &e : *entries) out.push_back(e.root);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<Hash> sorted(std::vector<Hash> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  void expect_consistent() {
    EXPECT_EQ(ds("SELECT COUNT(*) FROM _ds_documents d JOIN _ds_trash t ON d.hash = t.root")[0][0].i, 0)
        << "a document both live and trashed";
    EXPECT_EQ(ds("SELECT COUNT(*) FROM _ds_documents WHERE json_extract(doc, '$.parent.__buf') IN "
                 "(SELECT lower(hex(root)) FROM _ds_trash)")[0][0].i,
              0)
        << "a live document under a trashed parent";
  }

  std::shared_ptr<PausingPersistence> paused_;
  Hash a_, b_, r_, moved_;
};

}  // namespace

// ---- an edit of a child ----------------------------------------------------------------------

TEST_F(TrashRace, ChildEditCommittingAfterTheDeletionIsNotFound) {
  std::optional<Result<EditOutcome, StoreError>> edited, deleted;
  interleave(edit(b_, set("title", T("late"))), edited, edit(a_, deletion()), deleted);
  ASSERT_TRUE(deleted->ok()) << deleted->error().to_string();
  ASSERT_FALSE(edited->ok());
  EXPECT_EQ(edited->error().kind(), StoreError::Kind::NotFound);
  EXPECT_EQ(group((*deleted)->hash), sorted({a_, b_}));
  EXPECT_EQ(log_for(b_).size(), 1u) << "the lost edit was logged";
  expect_consistent();
}

TEST_F(TrashRace, DeletionCommittingAfterAChildEditTrashesTheEditedState) {
  std::optional<Result<EditOutcome, StoreError>> deleted, edited;
  interleave(edit(a_, deletion()), deleted, edit(b_, set("title", T("late"))), edited);
  ASSERT_TRUE(edited->ok()) << edited->error().to_string();
  ASSERT_TRUE(deleted->ok()) << deleted->error().to_string();
  EXPECT_EQ(group((*deleted)->hash), sorted({a_, b_}));
  auto read = rt::block_on(db_->get_trash(b_));
  ASSERT_TRUE(read.ok() && *read);
  const TrashEntry &trashed = **read;
  EXPECT_EQ(trashed.prev_edit, (*edited)->hash);
  EXPECT_EQ(*get_field(trashed.doc, "title"), T("late"));
  expect_consistent();
}

// ---- a child created under the deleted document ------------------------------------------------

TEST_F(TrashRace, ChildCreateCommittingAfterTheDeletionIsRefused) {
  std::optional<Result<Hash, StoreError>> created;
  std::optional<Result<EditOutcome, StoreError>> deleted;
  interleave(store().create_document(note_doc("c", a_), "note", Bytes(32, 0x4c)), created, edit(a_, deletion()),
             deleted);
  ASSERT_TRUE(deleted->ok()) << deleted->error().to_string();
  ASSERT_FALSE(created->ok());
  EXPECT_EQ(created->error().kind(), StoreError::Kind::Validation);
  EXPECT_EQ(created->error().validation_errors(),
            (std::vector<ValidationError>{{"parent", "Parent document not found: " + a_.to_hex()}}));
  EXPECT_EQ(count("_ds_documents"), 2);  // r and the child moved under it
  EXPECT_EQ(count("_ds_log"), 5);        // four genesis entries and the tombstone
  expect_consistent();
}

TEST_F(TrashRace, DeletionCommittingAfterAChildCreateTrashesTheChild) {
  std::optional<Result<EditOutcome, StoreError>> deleted;
  std::optional<Result<Hash, StoreError>> created;
  interleave(edit(a_, deletion()), deleted, store().create_document(note_doc("c", a_), "note", Bytes(32, 0x4c)),
             created);
  ASSERT_TRUE(created->ok()) << created->error().to_string();
  ASSERT_TRUE(deleted->ok()) << deleted->error().to_string();
  EXPECT_EQ(group((*deleted)->hash), sorted({a_, b_, **created}));
  expect_consistent();
}

// ---- a document moved under the deleted one ----------------------------------------------------

TEST_F(TrashRace, MoveCommittingAfterTheDeletionIsRefused) {
  std::optional<Result<EditOutcome, StoreError>> moved, deleted;
  interleave(edit(moved_, set("parent", a_.to_cbor())), moved, edit(a_, deletion()), deleted);
  ASSERT_TRUE(deleted->ok()) << deleted->error().to_string();
  ASSERT_FALSE(moved->ok());
  EXPECT_EQ(moved->error().kind(), StoreError::Kind::Validation);
  EXPECT_EQ(doc_parent(row(moved_)->doc), r_);
  EXPECT_EQ(log_for(moved_).size(), 1u);
  expect_consistent();
}

TEST_F(TrashRace, DeletionCommittingAfterAMoveTrashesTheMovedDocument) {
  std::optional<Result<EditOutcome, StoreError>> deleted, moved;
  interleave(edit(a_, deletion()), deleted, edit(moved_, set("parent", a_.to_cbor())), moved);
  ASSERT_TRUE(moved->ok()) << moved->error().to_string();
  ASSERT_TRUE(deleted->ok()) << deleted->error().to_string();
  EXPECT_EQ(group((*deleted)->hash), sorted({a_, b_, moved_}));
  expect_consistent();
}

// The public trash_subtree retries the same way, and a root gone before it commits is no error.
TEST_F(TrashRace, TrashSubtreeWalksAgainAndAcceptsARootAlreadyGone) {
  Hash grp;
  grp.bytes.fill(0x61);
  std::optional<Result<TrashMove, StoreError>> moved;
  std::optional<Result<Hash, StoreError>> created;
  interleave(store().trash_subtree(a_, grp, W, 5), moved,
             store().create_document(note_doc("c", a_), "note", Bytes(32, 0x4c)), created);
  ASSERT_TRUE(moved->ok()) << moved->error().to_string();
  EXPECT_EQ(group(grp), sorted({a_, b_, **created}));
  EXPECT_EQ((*moved)->roots.size(), 3u);
  expect_consistent();

  Hash other;
  other.bytes.fill(0x62);
  std::optional<Result<TrashMove, StoreError>> again;
  std::optional<Result<EditOutcome, StoreError>> deleted;
  interleave(store().trash_subtree(moved_, other, W, 6), again, edit(r_, deletion()), deleted);
  ASSERT_TRUE(again->ok()) << again->error().to_string();
  EXPECT_TRUE((*again)->roots.empty());
  EXPECT_TRUE((*again)->render.empty());
  EXPECT_TRUE(group(other).empty());
  EXPECT_EQ(group((*deleted)->hash), sorted({r_, moved_}));
  expect_consistent();
}

}  // namespace store_trash_race_test

namespace store_trash_race_test {

namespace {

rt::Task<void> start_edit(DocumentStore store, Hash root, std::optional<rt::JoinHandle<Result<EditOutcome, StoreError>>> *out) {
  out->emplace(rt::spawn(store.edit_document(W, by_hash(root), set("title", T("mine")))));
  co_return;
}

}  // namespace

// A long reply of one document's changes is taken in a part at a time: an edit made here while
// it is taken in waits for one part, not the whole reply, and the document ends as its log
// replays, with the reply's later part placed before the edit.
TEST_F(TrashRace, AnEditWaitsForOnePartOfALongReplyNotAllOfIt) {
  std::vector<SignedEdit> reply;
  Hash prev = r_;
  for (int i = 0; i < 600; ++i) {
    const CborItem envelope = cbor_text_map({{"root", r_.to_cbor()},
                                             {"prev", prev.to_cbor()},
                                             {"uid", B(W)},
                                             {"time", I(2000 + i)},
                                             {"_type", T("note")},
                                             {"update", M({{"$set", M({{"title", T("reply " + std::to_string(i))}})}})}});
    SignedEdit e;
    e.data = *to_canonical_cbor(envelope);
    e.hash = sha256_digest(ByteView(e.data.data(), e.data.size()));
    prev = e.hash;
    reply.push_back(std::move(e));
  }
  std::optional<rt::JoinHandle<Result<EditOutcome, StoreError>>> mine;
  paused_->before_next_batch = [this, &mine] { return start_edit(store(), r_, &mine); };
  auto taken = rt::block_on(store().inject_all(reply, W));
  for (size_t i = 0; i < taken.size(); ++i)
    ASSERT_TRUE(taken[i].ok() && taken[i]->kind == InjectOutcome::Kind::Applied && taken[i]->reason.empty()) << i;
  ASSERT_TRUE(mine) << "the reply never committed";
  auto made = rt::block_on(mine->join());
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  const auto logged = [&](const Hash &h) { return (**rt::block_on(db_->get_log_entry(h))).received_at; };
  EXPECT_LT(logged(made->hash), logged(reply.back().hash)) << "the edit waited for the whole reply";
  auto row = rt::block_on(db_->get_document(r_));
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(get_field((**row).doc, "title")->as_text(), "mine");
  EXPECT_EQ((**row).prev_edit, made->hash);
}

}  // namespace store_trash_race_test
