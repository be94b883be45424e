// Faults in the middle of an edit, through wrappers around the real storage and renderer: the
// caller gets the error, and the document, its log and its rendered rows are as they were.
#include <gtest/gtest.h>

#include <algorithm>

#include "document-store/engine/tests/support/store_fixture.hpp"
#include "document-store/persistence/tests/support/forwarding_persistence.hpp"
#include "document-store/persistence/tests/support/switched_renderer.hpp"

namespace store_edit_fault_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

const Bytes W(32, 0xaa);

// The store's storage, failing every call of one operation as a full disk would.
class FaultyPersistence final : public ForwardingPersistence {
 public:
  enum class Op { None, GetDocument, GetLogEntry, QueryDocuments, WriteBatch };
  using ForwardingPersistence::ForwardingPersistence;
  Op failing = Op::None;

  rt::Task<PersistResult<std::optional<StoredDocument>>> get_document(Hash h) override {
    if (failing == Op::GetDocument) return refused<std::optional<StoredDocument>>();
    return in_->get_document(h);
  }
  rt::Task<PersistResult<std::optional<LogEntry>>> get_log_entry(Hash h) override {
    if (failing == Op::GetLogEntry) return refused<std::optional<LogEntry>>();
    return in_->get_log_entry(h);
  }
  rt::Task<PersistResult<QueryRows>> query_documents(std::vector<FilterPredicate> p) override {
    if (failing == Op::QueryDocuments) return refused<QueryRows>();
    return in_->query_documents(std::move(p));
  }
  rt::Task<PersistResult<void>> write_batch(WriteBatch b) override {
    if (failing == Op::WriteBatch) return refused<void>();
    return in_->write_batch(std::move(b));
  }

 private:
  template <class T>
  static rt::Task<PersistResult<T>> refused() {
    co_return fail(PersistenceError::backend("sqlite: database or disk is full"));
  }
};

// A crew lists its members, and each member renders as one row of "crew_members".
TypeSchema crew_schema() {
  TypeSchema s;
  s.name = "crew";
  s.fields["title"] = field(FieldSpec::string(std::nullopt, 40));
  FieldSpec members = FieldSpec::array_of(FieldSpec::of(FieldKind::Object));
  members.temporal = TemporalSpec{"crew_members", "id"};
  s.fields["members"] = field(members);
  return s;
}

EditFilter by_hash(const Hash &h) { return {FilterPredicate::eq("hash", h.to_cbor())}; }

class EditFault : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    faulty_ = std::make_shared<FaultyPersistence>(db_);
    store_.emplace(DocumentStore::create(faulty_));
    auto opened = rt::block_on(open_render_db(rendered_path_));
    ASSERT_TRUE(opened.ok()) << opened.error();
    renderer_ = std::make_shared<SwitchedRenderer>(opened->renderer);
    store().set_render_handler(renderer_);
    ASSERT_TRUE(store().register_type(crew_schema()).ok());
    store().set_enforce_write_rules(false);
  }

  // Everything a crew document has in both databases.
  struct State {
    std::optional<StoredDocument> row;
    std::vector<LogEntry> log;
    std::map<std::string, int64_t> counts;
    std::vector<std::string> rendered_row;  // content of its type row
    std::vector<std::string> member_rows;   // row, removed_at of its temporal rows
    bool operator==(const State &) const = default;
  };
  State state_of(const Hash &root) {
    State s{row(root), log_for(root), all_counts(), {}, {}};
    const Bytes key = root.to_bytes();
    for (const auto &r : rendered("SELECT content FROM crew WHERE hash = ?1", &key)) s.rendered_row.push_back(r[0].s);
    for (const auto &r : rendered("SELECT row, coalesce(removed_at, -1) FROM crew_members WHERE doc_hash = ?1 "
                                  "ORDER BY rowid",
                                  &key))
      s.member_rows.push_back(r[0].s + " " + std::to_string(r[1].i));
    return s;
  }

  std::shared_ptr<FaultyPersistence> faulty_;
  std::shared_ptr<SwitchedRenderer> renderer_;
};

}  // namespace

TEST_F(EditFault, TheCallerGetsTheErrorAndNothingIsHalfDone) {
  using Op = FaultyPersistence::Op;
  const std::string disk_full = "persistence: backend: sqlite: database or disk is full";
  Update change;
  change.set["title"] = T("renamed");
  change.push["members"] = M({{"id", T("cy")}});
  Update deletion;
  deletion.delete_ = true;

  struct Case {
    const char *name;
    bool by_older_edit;  // select the document by its first edit's hash rather than its root
    Update update;
    Op storage_fault;
    bool render_fault;
    ExpectedError error;
  };
  const Case cases[] = {
      {"row read fails", false, change, Op::GetDocument, false, {StoreError::Kind::Persistence, disk_full}},
      {"log read fails locating an older edit", true, change, Op::GetLogEntry, false,
       {StoreError::Kind::Persistence, disk_full}},
      {"commit fails", false, change, Op::WriteBatch, false, {StoreError::Kind::Persistence, disk_full}},
      {"commit of an edit found by an older one fails", true, change, Op::WriteBatch, false,
       {StoreError::Kind::Persistence, disk_full}},
      {"walk under a deletion fails", false, deletion, Op::QueryDocuments, false,
       {StoreError::Kind::Persistence, disk_full}},
      {"commit of a deletion fails", false, deletion, Op::WriteBatch, false, {StoreError::Kind::Persistence, disk_full}},
      {"renderer fails", false, change, Op::None, true, {StoreError::Kind::RenderHandler, "render handler: disk full"}},
      {"renderer fails on a deletion", false, deletion, Op::None, true,
       {StoreError::Kind::RenderHandler, "render handler: disk full"}},
  };
  int n = 0;
  for (const auto &c : cases) {
    // A crew of its own per case, edited once already, so that it has an older edit.
    const int i = n++;
    auto root = create(D({{"uid", B(W)},
                          {"title", T("crew " + std::to_string(i))},
                          {"time", I(1000 + i)},
                          {"members", A({M({{"id", T("ann")}}), M({{"id", T("bo")}})})}}),
                       "crew");
    ASSERT_TRUE(root.ok()) << c.name << ": " << root.error().to_string();
    Update first;
    first.set["title"] = T("first");
    auto e1 = rt::block_on(store().edit_document(W, by_hash(*root), first));
    ASSERT_TRUE(e1.ok()) << c.name << ": " << e1.error().to_string();
    const State before = state_of(*root);
    ASSERT_EQ(before.rendered_row.size(), 1u) << c.name;
    ASSERT_EQ(before.member_rows.size(), 2u) << c.name;

    faulty_->failing = c.storage_fault;
    renderer_->broken = c.render_fault;
    auto r = rt::block_on(store().edit_document(W, by_hash(c.by_older_edit ? e1->hash : *root), c.update));
    faulty_->failing = Op::None;
    renderer_->broken = false;

    ASSERT_FALSE(r.ok()) << c.name;
    expect_error(r.error(), c.error, c.name);
    const State after = state_of(*root);
    // The rendered database never shows a change the caller was told failed.
    EXPECT_EQ(after.rendered_row, before.rendered_row) << c.name;
    EXPECT_EQ(after.member_rows, before.member_rows) << c.name;
    if (!c.render_fault) {
      EXPECT_EQ(after, before) << c.name;
      continue;
    }
    // A render runs after the commit: the edit itself stands, logged once, and only the
    // rendered database lags behind it.
    ASSERT_EQ(after.log.size(), before.log.size() + 1) << c.name;
    LogEntry logged;
    for (const auto &e : after.log)
      if (std::find(before.log.begin(), before.log.end(), e) == before.log.end()) logged = e;
    EXPECT_EQ(logged.prev, e1->hash) << c.name;
    if (c.update.delete_) {
      EXPECT_FALSE(after.row) << c.name;
      EXPECT_EQ(after.counts.at("_ds_trash"), before.counts.at("_ds_trash") + 1) << c.name;
    } else {
      ASSERT_TRUE(after.row) << c.name;
      EXPECT_EQ(after.row->prev_edit, logged.hash) << c.name;
      EXPECT_EQ(get_field(after.row->doc, "title")->as_text(), "renamed") << c.name;
    }
  }
}

}  // namespace store_edit_fault_test
