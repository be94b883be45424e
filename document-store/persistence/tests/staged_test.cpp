// Writes staged over "ds.db": read back before they are committed, a batch whose condition
// fails staging nothing, and the file untouched until the whole stage lands in one commit.
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "document-store/persistence/staged.hpp"
#include "document-store/persistence/tests/support/ds_fixture.hpp"

namespace staged_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

CborItem txt(const char *s) { return CborItem::text(s); }

StoredDocument stored(const char *title, std::optional<uint8_t> parent = std::nullopt, uint8_t prev = 0) {
  CborMap m{{txt("title"), txt(title)}};
  if (parent) m.push_back({txt("parent"), hash_of(*parent).to_cbor()});
  return StoredDocument{doc_of(CborItem::map(std::move(m))), {}, hash_of(prev)};
}

LogEntry logged(uint8_t h, uint8_t root, int64_t time) {
  LogEntry e;
  e.hash = hash_of(h);
  if (h != root) e.prev = hash_of(root);
  e.root = hash_of(root);
  e.time = time;
  e.received_at = time;
  e.cbor = {0xa0, h};
  return e;
}

using Staged = DsTest;

TEST_F(Staged, ReadsSeeTheStageOverTheFileWhichOnlyTheCommitChanges) {
  WriteBatch base;
  base.put_document(hash_of(1), stored("one", std::nullopt, 1)).append_log(logged(1, 1, 10));
  base.put_document(hash_of(2), stored("two", std::nullopt, 2)).append_log(logged(2, 2, 10));
  ASSERT_TRUE(run(db_->write_batch(std::move(base))).ok());

  StagedPersistence stage(db_);
  WriteBatch edit;
  edit.expect_document(hash_of(1), hash_of(1)).append_log(logged(3, 1, 5)).put_document(hash_of(1), stored("one'", std::nullopt, 3));
  ASSERT_TRUE(run(stage.write_batch(std::move(edit))).ok());
  ASSERT_TRUE(run(stage.put_document(hash_of(4), stored("child", 2, 4))).ok());
  ASSERT_TRUE(run(stage.delete_document(hash_of(2))).ok());

  auto one = run(stage.get_document(hash_of(1)));
  ASSERT_TRUE(one.ok() && *one);
  EXPECT_EQ((*one)->prev_edit, hash_of(3));
  EXPECT_FALSE(*run(stage.get_document(hash_of(2))));
  // The root's log in the file's order: by time, whatever order it was staged in.
  auto log = run(stage.log_for_root(hash_of(1)));
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ(log->at(0).hash, hash_of(3));
  EXPECT_TRUE(*run(stage.get_log_entry(hash_of(3))));
  // Queries see staged rows and miss the ones the stage deleted.
  std::vector<FilterPredicate> children{FilterPredicate::eq("parent", hash_of(2).to_cbor())};
  auto kids = run(stage.query_documents(children));
  ASSERT_TRUE(kids.ok());
  ASSERT_EQ(kids->size(), 1u);
  EXPECT_EQ(kids->at(0).first, hash_of(4));
  EXPECT_EQ(run(stage.query_documents({}))->size(), 2u);

  EXPECT_EQ(plain().count("SELECT COUNT(*) FROM _ds_log"), 2);
  ASSERT_TRUE(run(db_->write_batch(stage.take())).ok());
  EXPECT_EQ(plain().count("SELECT COUNT(*) FROM _ds_log"), 3);
  EXPECT_EQ(plain().count("SELECT COUNT(*) FROM _ds_documents"), 2);
  EXPECT_TRUE(stage.empty());
}

TEST_F(Staged, ABatchWhoseConditionFailsStagesNothing) {
  struct Case {
    const char *name;
    std::function<void(WriteBatch &)> condition;
  } cases[] = {
      {"document moved on", [](WriteBatch &b) { b.expect_document(hash_of(1), hash_of(9)); }},
      {"parent trashed", [](WriteBatch &b) { b.expect_not_trashed(hash_of(7)); }},
      // The child the same batch wrote before the condition counts.
      {"children", [](WriteBatch &b) { b.expect_no_children(hash_of(1)); }},
  };
  ASSERT_TRUE(run(db_->put_document(hash_of(1), stored("one", std::nullopt, 1))).ok());
  for (auto &c : cases) {
    StagedPersistence stage(db_);
    TrashEntry t;
    t.root = hash_of(7);
    t.doc = stored("gone").doc;
    t.grp = hash_of(7);
    ASSERT_TRUE(run(stage.put_trash(t)).ok()) << c.name;
    WriteBatch b;
    b.put_document(hash_of(5), stored("child", 1, 5)).append_log(logged(5, 5, 1)).delete_trash(hash_of(8));
    c.condition(b);
    auto r = run(stage.write_batch(std::move(b)));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, PersistenceError::Kind::NotFound) << c.name;
    EXPECT_FALSE(*run(stage.get_document(hash_of(5)))) << c.name;
    EXPECT_FALSE(*run(stage.get_log_entry(hash_of(5)))) << c.name;
    EXPECT_EQ(stage.take().size(), 1u) << c.name;  // the trash row alone
  }
}

// A row the stage writes again and again goes to the commit once, with its last state; the
// condition on what the file held goes with it, so a file moved under the stage still fails
// the commit, and one that did not moves to the last state.
TEST_F(Staged, ARowWrittenAgainCommitsItsLastStateAndTheFilesCondition) {
  for (const bool moved : {false, true}) {
    ASSERT_TRUE(run(db_->put_document(hash_of(1), stored("one", std::nullopt, 1))).ok());
    StagedPersistence stage(db_);
    uint8_t prev = 1;
    const uint8_t first = moved ? 40 : 10;
    for (uint8_t h = first; h < first + 10; ++h) {
      WriteBatch b;
      b.expect_document(hash_of(1), hash_of(prev)).append_log(logged(h, 1, h));
      b.put_document(hash_of(1), stored("again", std::nullopt, h));
      ASSERT_TRUE(run(stage.write_batch(std::move(b))).ok());
      prev = h;
    }
    WriteBatch commit = stage.take();
    size_t puts = 0;
    for (const auto &op : commit.ops()) puts += std::holds_alternative<WriteBatch::PutDocument>(op);
    EXPECT_EQ(puts, 1u) << moved;
    if (moved) {
      ASSERT_TRUE(run(db_->put_document(hash_of(1), stored("moved", std::nullopt, 2))).ok());
    }
    const auto logged_before = plain().count("SELECT COUNT(*) FROM _ds_log");
    auto r = run(db_->write_batch(std::move(commit)));
    ASSERT_EQ(r.ok(), !moved) << moved;
    auto row = run(db_->get_document(hash_of(1)));
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ((*row)->prev_edit, moved ? hash_of(2) : hash_of(prev)) << moved;
    EXPECT_EQ(plain().count("SELECT COUNT(*) FROM _ds_log"), logged_before + (moved ? 0 : 10)) << moved;
  }
}

}  // namespace

}  // namespace staged_test
