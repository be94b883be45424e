// Writes staged over "ds.db": read back before they are committed, a batch whose condition
// fails staging nothing, and the file untouched until the whole stage lands in one commit.
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "document-store/persistence/staged.hpp"
#include "document-store/persistence/tests/support/ds_fixture.hpp"
#include "document-store/persistence/tests/support/forwarding_persistence.hpp"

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


// Reads asked together answer as each asked alone, on the file and on a stage over it, whether
// the stage or the file holds what they ask for; and a read that fails fails them all alike.
TEST_F(Staged, ReadsAskedTogetherAnswerAsEachAskedAlone) {
  WriteBatch base;
  base.put_document(hash_of(1), stored("one", std::nullopt, 1)).append_log(logged(1, 1, 10));
  base.put_document(hash_of(2), stored("two", std::nullopt, 2)).append_log(logged(2, 2, 10));
  base.put_document(hash_of(5), stored("child of two", 2, 5)).append_log(logged(5, 5, 11));
  base.append_log(logged(6, 1, 12)).ban_root(hash_of(7));
  base.put_trash(TrashEntry{hash_of(8), stored("trashed child", 2).doc, {}, hash_of(8), "note", {}, 3, hash_of(8)});
  ASSERT_TRUE(run(db_->write_batch(std::move(base))).ok());

  auto stage = std::make_shared<StagedPersistence>(db_);
  WriteBatch staged;
  staged.append_log(logged(3, 1, 15)).put_document(hash_of(1), stored("one'", std::nullopt, 3));
  staged.put_document(hash_of(4), stored("new child", 2, 4)).append_log(logged(4, 4, 16));
  staged.delete_document(hash_of(5)).delete_log(hash_of(5)).append_log(logged(12, 5, 20));
  staged.ban_root(hash_of(9)).unban_root(hash_of(7));
  staged.put_trash(TrashEntry{hash_of(10), stored("staged trash", 2).doc, {}, hash_of(10), "note", {}, 4, hash_of(10)});
  ASSERT_TRUE(run(stage->write_batch(std::move(staged))).ok());

  ReadBatch reads;
  for (uint8_t h : {1, 2, 4, 5, 11}) {
    reads.get_document(hash_of(h));
    reads.get_trash(hash_of(h));
    reads.get_log_entry(hash_of(h));
    reads.log_tail(hash_of(h), hash_of(1));
    reads.log_count(hash_of(h));
  }
  for (uint8_t h : {3, 6, 8, 10}) reads.get_log_entry(hash_of(h)), reads.get_trash(hash_of(h));
  for (uint8_t h : {7, 9, 1}) reads.is_banned(hash_of(h));
  reads.query_documents({FilterPredicate::eq("parent", hash_of(2).to_cbor())});
  reads.query_documents({});
  reads.trash_children(hash_of(2));

  struct Case {
    const char *what;
    std::shared_ptr<Persistence> db;
  } cases[] = {{"the file", db_}, {"the stage", stage}};
  for (const Case &c : cases) {
    ForwardingPersistence alone(c.db);  // asks each through the single operations
    auto together = run(c.db->read_batch(reads));
    auto each = run(alone.read_batch(reads));
    ASSERT_TRUE(together.ok()) << c.what << ": " << together.error().message;
    ASSERT_TRUE(each.ok()) << c.what;
    EXPECT_EQ(together->size(), reads.size()) << c.what;
    EXPECT_TRUE(*together == *each) << c.what;
  }
  // The stage's own answers, that the file alone would not give.
  auto answers = *run(stage->read_batch(reads));
  EXPECT_EQ(answers.document(0)->prev_edit, hash_of(3));
  EXPECT_EQ(answers.log_count(4), 3u);
  EXPECT_FALSE(answers.document(15).has_value());
  EXPECT_EQ(answers.log_count(19), 1u);
  EXPECT_EQ(answers.log_tail(18).latest, 20);

  plain().exec("UPDATE _ds_documents SET doc = '[1]' WHERE hash = x'" + hash_of(2).to_hex() + "'");
  auto single = run(db_->get_document(hash_of(2)));
  ASSERT_FALSE(single.ok());
  for (const Case &c : cases) {
    auto together = run(c.db->read_batch(reads));
    ASSERT_FALSE(together.ok()) << c.what;
    EXPECT_EQ(together.error().message, single.error().message) << c.what;
  }
}

}  // namespace

}  // namespace staged_test
