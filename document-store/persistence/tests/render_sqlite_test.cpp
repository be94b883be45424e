// "rendered.db" on a real file: opening, the tables and rows each operation leaves, failing
// batches, table names and their collisions, and archives that find the rows they must close.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "document-store/model/json.hpp"
#include "document-store/model/tests/support/item_notation.hpp"
#include "document-store/persistence/render_notifier.hpp"
#include "document-store/persistence/render_sqlite.hpp"
#include "document-store/persistence/tests/support/ds_fixture.hpp"

namespace vorn {
namespace render_sqlite_test {

namespace {

using testing::hash_of;
using testing::N;
using testing::PlainDb;
using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

Document D(std::string_view notation) { return *Document::from_item(N(notation)); }

// The small number picks the document hash, so two calls with the same number and type address the
// same row.
render_op::Upsert upsert(std::string type, uint8_t h, std::string_view row) { return {std::move(type), hash_of(h), D(row)}; }

// Tests write through the renderer, driven to completion by block_on, and read the file back
// through a separate PlainDb. What they assert is therefore what reached the database file, not
// what the renderer holds in memory.
class RenderDbTest : public ::testing::Test {
 protected:
  // The path and the runtime must be set before reopen(), which uses both to open the database.
  void SetUp() override {
    path_ = dir_.path() + "/rendered.db";
    runtime_ = std::make_unique<rt::Runtime>(rt::Runtime::Options{2, 64, std::chrono::milliseconds(2000)});
    reopen();
  }
  // The renderer and the database are released while the runtime still exists, and the reader is
  // closed as well before dir_ goes away with the fixture.
  void TearDown() override {
    renderer_.reset();
    db_.reset();
    plain_.reset();
    runtime_.reset();
  }

  // A new connection and renderer over the same file, as after a restart.
  void reopen() {
    // The old renderer and connection are let go first, so nothing the renderer remembered about
    // tables carries over and it must learn the file's state anew.
    renderer_.reset();
    db_.reset();
    auto opened = runtime_->block_on(open_render_db(path_));
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_ = opened->db;
    renderer_ = opened->renderer;
  }

  // Sends the batch through the given handler, or through the fixture's renderer when there is
  // none. The batch is passed by reference, which holds because block_on returns only once the
  // task is done.
  Result<void, std::string> render(const RenderBatch &batch, RenderHandler *h = nullptr) {
    return runtime_->block_on((h ? h : renderer_.get())->render(batch));
  }
  // The fatal assertion ends this helper, not the test that called it, so a test continues after a
  // failed render.
  void render_ok(const RenderBatch &batch) {
    auto r = render(batch);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  PlainDb &plain() {
    // Opened on first use and then kept, also across reopen(), so one test reads through a single
    // reader.
    if (!plain_) plain_ = std::make_unique<PlainDb>(path_);
    return *plain_;
  }
  // Indexes are left out by the type filter, so expected lists name tables alone, sorted by name.
  Rows tables() { return plain().rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"); }

  // Declared first and so destroyed last, after the members that work on files inside it.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<RenderDb> db_;
  std::shared_ptr<SqliteRenderer> renderer_;
  std::unique_ptr<PlainDb> plain_;
};

TEST_F(RenderDbTest, FreshFileIsInWalModeWithNoTables) {
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_EQ(plain().rows("PRAGMA journal_mode"), Rows{{"wal"}});
  // Opening creates no table or index; they appear when an operation first needs them.
  EXPECT_EQ(plain().count("SELECT count(*) FROM sqlite_master"), 0);
  // synchronous is per connection: ask the renderer's own.
  auto sync = runtime_->block_on(RenderDb::run(db_, [](sqlite3 *c) {
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(c, "PRAGMA synchronous", -1, &st, nullptr);
    sqlite3_step(st);
    int v = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return v;
  }));
  ASSERT_TRUE(sync.ok());
  EXPECT_EQ(*sync, 1);  // NORMAL
}

TEST_F(RenderDbTest, OpenReportsWhatFailed) {
  // SQLite creates a missing file but not the directories above it, so this open has to fail.
  auto r = runtime_->block_on(open_render_db(dir_.path() + "/missing/dir/rendered.db"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("open rendered db: ", 0), 0u) << r.error();
}

TEST_F(RenderDbTest, UriNamesOpenTheFileTheyName) {
  const std::string file = dir_.path() + "/by-uri.db";
  auto r = runtime_->block_on(open_render_db("file:" + file + "?cache=private"));
  ASSERT_TRUE(r.ok()) << r.error();
  // Looking for the plain path shows that the name was parsed as a URI; taken literally, the
  // scheme and the query would have become part of a file name.
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(PlainDb(file).rows("PRAGMA journal_mode"), Rows{{"wal"}});
}

// Follows one document through a whole batch: a flat row, two list items added at time 100 by aa,
// then an archive of k1 at time 200 by bb. It pins the column layout, the index and the stored
// values, so a change to the schema shows up here.
TEST_F(RenderDbTest, NoteWithTemporalListCreatesTablesAndClosesOnlyTheArchivedItem) {
  const TemporalField items{"items", "note_items", "id"};
  const Hash doc = hash_of(0x11);
  const CborItem list = N("[{id: k1, n: a}, {id: k2, n: b}]");
  auto inserts = temporal_items(items, doc, nullptr, &list, 100, Bytes{0xaa});
  ASSERT_TRUE(inserts.ok());
  ASSERT_EQ(inserts->size(), 2u);
  RenderBatch batch;
  batch.push_back(render_op::Upsert{"note", doc,
                                    render_flat(D("{_type: note, time: 5, title: x, uid: h'0102', parent: h'03'}"),
                                                TimestampKey::standard(), TimestampKey::standard(), 9, Bytes{0x04})});
  batch.push_back((*inserts)[0]);
  batch.push_back((*inserts)[1]);
  // Built by hand instead of through temporal_items, to put the insert and the archive of k1 into
  // the same batch. The archive must find a row that was written a moment before in that batch.
  batch.push_back(render_op::TemporalArchive{"note_items", doc, "id", N("k1"), 200, Bytes{0xbb}});
  render_ok(batch);

  EXPECT_EQ(tables(), (Rows{{"note"}, {"note_items"}}));
  // The columns read are name, type, NOT NULL flag and primary key position. The hash shows 0 for
  // NOT NULL although it is the key, since SQLite does not imply the one from the other here.
  EXPECT_EQ(plain().rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('note')"),
            (Rows{{"hash", "BLOB", "0", "1"},
                  {"uid", "BLOB", "0", "0"},
                  {"luid", "BLOB", "0", "0"},
                  {"parent", "BLOB", "0", "0"},
                  {"createdAt", "INTEGER", "0", "0"},
                  {"updatedAt", "INTEGER", "0", "0"},
                  {"content", "TEXT", "1", "0"}}));
  EXPECT_EQ(plain().rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('note_items')"),
            (Rows{{"doc_hash", "BLOB", "1", "0"},
                  {"key", "TEXT", "1", "0"},
                  {"added_at", "INTEGER", "1", "0"},
                  {"added_by", "BLOB", "0", "0"},
                  {"removed_at", "INTEGER", "0", "0"},
                  {"removed_by", "BLOB", "0", "0"},
                  {"row", "TEXT", "1", "0"}}));
  EXPECT_EQ(plain().rows("SELECT name FROM pragma_index_info('idx_note_items_active')"),
            (Rows{{"doc_hash"}, {"key"}, {"removed_at"}}));
  // The archive left an index over the open rows by document and item key, so the next one
  // goes straight to its rows, past the other items and the closed history.
  for (const char *match : {"= 'k2'", "IS NULL"}) {
    // SQLite uses an index on an expression only when the query spells that expression the same
    // way, so the quoted path in this query has to match the one the renderer indexes. Both forms
    // of the condition are tried because a null key is looked up with IS NULL and other keys by
    // equality.
    const Rows plan = plain().rows("EXPLAIN QUERY PLAN UPDATE note_items SET removed_at = 1 WHERE doc_hash = x'" +
                                   doc.to_hex() + "' AND removed_at IS NULL AND json_extract(row, '$.\"id\"') " + match);
    ASSERT_EQ(plan.size(), 1u);
    // This text means that both the document hash and the item key narrow the search. A plan
    // naming doc_hash alone would walk all open items of the document.
    EXPECT_NE(plan[0].back().find("(doc_hash=? AND <expr>=?)"), std::string::npos) << match << ": " << plan[0].back();
  }

  // Bytes entries are stored twice: as raw blobs in their columns, shown here as hex, and inside
  // the JSON content as an object with a "__buf" entry. The content has its keys in sorted order,
  // not in the order of the row, and the document's time of 5 arrives as createdAt.
  EXPECT_EQ(plain().rows("SELECT hash, uid, luid, parent, createdAt, updatedAt, content FROM note"),
            (Rows{{doc.to_hex(), "0102", "04", "03", "5", "9",
                   "{\"createdAt\":5,\"luid\":{\"__buf\":\"04\"},\"parent\":{\"__buf\":\"03\"},\"title\":\"x\","
                   "\"uid\":{\"__buf\":\"0102\"},\"updatedAt\":9}"}}));
  // The key column holds the JSON text "null" because it is filled from an entry named "key",
  // which these items lack. The item's real key stays inside row, under "id", and that is where an
  // archive looks for it.
  EXPECT_EQ(plain().rows("SELECT json_extract(row, '$.id'), key, added_at, added_by, removed_at, removed_by "
                         "FROM note_items ORDER BY added_at, json_extract(row, '$.id')"),
            (Rows{{"k1", "null", "100", "aa", "200", "bb"}, {"k2", "null", "100", "aa", "NULL", "NULL"}}));
}

TEST_F(RenderDbTest, FailingThirdOperationKeepsTheFirstTwoSkipsTheRestAndPublishesNothing) {
  std::atomic<int> published{0};
  // The notifier wraps the renderer: it passes the batch on and calls this function when the batch
  // has succeeded.
  RenderNotifier notifier(renderer_, [&](const std::string &name, const std::vector<CborItem> &args) {
    EXPECT_EQ(name, "document.changed");
    EXPECT_TRUE(args.empty());
    ++published;
  });
  // The third operation fails because its docHash is text, not bytes. The last one would delete
  // the first row, so finding that row afterwards proves that the rest of the batch was skipped.
  RenderBatch batch{upsert("note", 1, "{n: 1}"), upsert("note", 2, "{n: 2}"),
                    render_op::TemporalInsert{"note_items", D("{docHash: notbytes, id: k1}")},
                    upsert("note", 3, "{n: 3}"), render_op::Delete{"note", hash_of(1)}};
  auto r = render(batch, &notifier);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "temporal row missing docHash");
  EXPECT_EQ(plain().rows("SELECT json_extract(content, '$.n') FROM note ORDER BY hash"), (Rows{{"1"}, {"2"}}));
  EXPECT_EQ(plain().count("SELECT count(*) FROM note_items"), 0);
  EXPECT_EQ(published.load(), 0);

  // An empty batch succeeds, touches nothing and is not announced; a good one is, once.
  ASSERT_TRUE(render({}, &notifier).ok());
  EXPECT_EQ(published.load(), 0);
  // Two rows were left by the failed batch, so deleting one leaves a single row and brings the
  // first announcement.
  ASSERT_TRUE(render({render_op::Delete{"note", hash_of(1)}}, &notifier).ok());
  EXPECT_EQ(published.load(), 1);
  EXPECT_EQ(plain().count("SELECT count(*) FROM note"), 1);
}

// Counts the transactions committed on the renderer's connection from here on.
class CommitCount {
 public:
  // SQLite keeps the raw pointer passed here, so the destructor must unhook it before this object
  // goes away. An instance must not outlive the runtime it was given, since unhooking runs a task
  // on it.
  CommitCount(rt::Runtime &runtime, const std::shared_ptr<RenderDb> &db) : runtime_(runtime), db_(db) { hook(this); }
  ~CommitCount() { hook(nullptr); }
  int count() const { return n_.load(); }
  void reset() { n_ = 0; }

 private:
  void hook(CommitCount *to) {
    // A commit hook belongs to one connection, so it is set by a function run on the renderer's
    // own. The previous hook's pointer is ignored, and the 0 only gives run a value to return.
    auto set = [to](sqlite3 *c) {
      sqlite3_commit_hook(c, to ? &CommitCount::on_commit : nullptr, to);
      return 0;
    };
    EXPECT_TRUE(runtime_.block_on(RenderDb::run(db_, set)).ok());
  }
  static int on_commit(void *self) {
    ++static_cast<CommitCount *>(self)->n_;
    // Zero lets the commit go ahead; any other value would make SQLite turn it into a rollback.
    return 0;
  }
  rt::Runtime &runtime_;
  std::shared_ptr<RenderDb> db_;
  // Atomic because the hook fires on whatever thread performs the commit, while the test reads the
  // count from its own.
  std::atomic<int> n_{0};
};

// A commit of many changes renders all its rows in one transaction, the tables it makes on
// their first use included, not one journal write per row.
TEST_F(RenderDbTest, ABatchIsOneTransactionWhateverItsLength) {
  CommitCount commits(*runtime_, db_);
  constexpr uint8_t kDocs = 40;
  // Each pass makes 120 operations, three for each of the 40 documents: an upsert, an insert of
  // item k and an archive of it. The archive time is 10 plus the pass, so the rows of pass one and
  // pass two can be told apart as 11 and 12.
  auto batch = [](int pass) {
    RenderBatch b;
    for (uint8_t h = 1; h <= kDocs; ++h) {
      b.push_back(upsert("note", h, "{n: " + std::to_string(pass) + "}"));
      b.push_back(render_op::TemporalInsert{
          "note_items", *Document::from_item(cbor_text_map({{"docHash", hash_of(h).to_cbor()}, {"id", N("k")}}))});
      b.push_back(render_op::TemporalArchive{"note_items", hash_of(h), "id", N("k"), 10 + pass, std::nullopt});
    }
    return b;
  };
  render_ok(batch(1));
  // This batch also creates both tables and the index, and all of it must still fit in the one
  // commit.
  EXPECT_EQ(commits.count(), 1);
  commits.reset();
  render_ok(batch(2));
  EXPECT_EQ(commits.count(), 1);
  // The upserts of the second pass replaced the rows with the same hashes, so there are 40 rows
  // with the value 2 and not 80 rows in all.
  EXPECT_EQ(plain().count("SELECT count(*) FROM note WHERE json_extract(content, '$.n') = 2"), kDocs);
  // The second pass inserted item k again and archived it at 12. The rows closed at 11 are still
  // there unchanged, because an archive touches only rows that are open.
  EXPECT_EQ(plain().count("SELECT count(*) FROM note_items WHERE removed_at = 11"), kDocs);
  EXPECT_EQ(plain().count("SELECT count(*) FROM note_items WHERE removed_at = 12"), kDocs);
}

// A statement refused midway leaves what the batch did before it, however SQLite undoes the
// refused one: the statement alone, or the whole transaction around it.
TEST_F(RenderDbTest, AStatementRefusedMidwayKeepsTheRowsBeforeIt) {
  // ABORT undoes the refused statement, FAIL leaves what that statement had already done, and
  // ROLLBACK ends the surrounding transaction and takes the earlier rows with it. The caller must
  // see the same outcome in all three: rows 1 and 2 present, nothing after them.
  for (const char *how : {"ABORT", "FAIL", "ROLLBACK"}) {
    SCOPED_TRACE(how);
    // This row with the value 0 predates the batch, so the checks below also show that older data
    // survives. It is the row each round leaves behind for the next.
    render_ok({upsert("note", 9, "{n: 0}")});
    // The trigger is planted from the other connection and fires for hash 3 alone, which makes the
    // third upsert the one refused.
    plain().exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON note WHEN NEW.hash = x'") + hash_of(3).to_hex() +
                 "' BEGIN SELECT RAISE(" + how + ", 'no third'); END");
    CommitCount commits(*runtime_, db_);
    auto r = render({upsert("note", 1, "{n: 1}"), upsert("note", 2, "{n: 2}"), upsert("note", 3, "{n: 3}"),
                     upsert("note", 4, "{n: 4}"),
                     render_op::TemporalInsert{"note_items", *Document::from_item(cbor_text_map(
                                                                 {{"docHash", hash_of(1).to_cbor()}, {"id", N("k")}}))}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "upsert: no third");
    EXPECT_EQ(plain().rows("SELECT json_extract(content, '$.n') FROM note ORDER BY hash"),
              (Rows{{"1"}, {"2"}, {"0"}}));
    // The table of the temporal insert is missing, which shows that operations after the refused
    // one did not even create their tables.
    EXPECT_EQ(tables(), Rows{{"note"}});
    // The rows that were kept may take one commit, but must not have been written one by one.
    EXPECT_LE(commits.count(), 1);
    // The connection is left with no transaction open: the next batch lands.
    plain().exec("DROP TRIGGER refuse");
    // Upserting and deleting hash 4, then deleting 1 and 2, returns the table to the single row
    // with the value 0. The next round can then expect the same rows, and create its trigger under
    // the same name.
    render_ok({upsert("note", 4, "{n: 4}"), render_op::Delete{"note", hash_of(4)}, render_op::Delete{"note", hash_of(1)},
               render_op::Delete{"note", hash_of(2)}});
    EXPECT_EQ(plain().rows("SELECT json_extract(content, '$.n') FROM note ORDER BY hash"), (Rows{{"0"}}));
  }
}

TEST_F(RenderDbTest, UpsertColumnsTakeOnlyWellTypedValues) {
  // A value of the wrong type leaves its column NULL, while the content keeps it as it was:
  // createdAt "5" is text, so the column is NULL and the JSON still yields 5. The number
  // 9223372036854775808 is one above the largest signed 64-bit value and becomes NULL too; the
  // smallest, -9223372036854775808, fits.
  render_ok({upsert("t", 1, "{createdAt: \"5\", updatedAt: 9223372036854775808, uid: text, parent: h'01'}"),
             upsert("t", 2, "{createdAt: -5, updatedAt: -9223372036854775808, luid: h''}"),
             upsert("t", 3, "{uid: h'01', createdAt: 1}")});
  // PlainDb shows a missing value as NULL and an empty blob as an empty string, so the second row
  // proves that an empty luid is stored as a blob of no bytes and not dropped.
  EXPECT_EQ(plain().rows("SELECT uid, luid, parent, createdAt, updatedAt, json_extract(content, '$.createdAt') "
                         "FROM t ORDER BY hash"),
            (Rows{{"NULL", "NULL", "01", "NULL", "NULL", "5"},
                  {"NULL", "", "NULL", "-5", "-9223372036854775808", "-5"},
                  {"01", "NULL", "NULL", "1", "NULL", "1"}}));
  // The same hash again replaces all seven columns.
  render_ok({upsert("t", 3, "{luid: h'02', title: y}")});
  // The uid and createdAt written by the first upsert of this hash are gone: entries absent from
  // the new row reset their columns instead of keeping old values.
  EXPECT_EQ(plain().rows("SELECT uid, luid, parent, createdAt, updatedAt, content FROM t WHERE hash = x'" +
                         hash_of(3).to_hex() + "'"),
            (Rows{{"NULL", "02", "NULL", "NULL", "NULL", "{\"luid\":{\"__buf\":\"02\"},\"title\":\"y\"}"}}));
  // A row that has no JSON form ends the batch before any statement.
  RenderBatch tagged{render_op::Upsert{"t", hash_of(4), *Document::from_item(cbor_text_map({{"x", CborItem::tag(1, N("1"))}}))}};
  auto r = render(tagged);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("encode json: ", 0), 0u) << r.error();
}

TEST_F(RenderDbTest, TemporalInsertColumnsFollowTheRow) {
  const Hash h = hash_of(7);
  const std::string dh = "h'" + h.to_hex() + "'";
  render_ok({render_op::TemporalInsert{"tt", D("{docHash: " + dh + ", id: a}")},
             render_op::TemporalInsert{"tt", D("{docHash: " + dh + ", id: b, key: 5, addedAt: 18446744073709551615, "
                                                                    "addedBy: text}")},
             render_op::TemporalInsert{"tt", D("{docHash: " + dh + ", id: c, addedAt: -1, addedBy: h'0e'}")}});
  // Unlike the timestamps of a flat row, addedAt never ends up NULL: it is 0 when missing or
  // negative, and an unsigned value beyond 63 bits keeps its bits, so 18446744073709551615 reads
  // back as -1. An addedBy that is not bytes gives NULL, and a missing "key" entry gives the JSON
  // text null.
  EXPECT_EQ(plain().rows("SELECT doc_hash, key, added_at, added_by, removed_at FROM tt ORDER BY rowid"),
            (Rows{{h.to_hex(), "null", "0", "NULL", "NULL"},
                  {h.to_hex(), "5", "-1", "NULL", "NULL"},
                  {h.to_hex(), "null", "0", "0e", "NULL"}}));
}

// Rows of two documents, one item of each kind under "id" plus a neighbour that must stay open;
// removing the item must close exactly its row.
TEST_F(RenderDbTest, ArchiveClosesItemsWhateverTheKindOfTheirKey) {
  struct Case {
    const char *name;
    const char *key;
    // The plain field name serves the cases about kinds of keys; the later cases vary the name
    // instead, using characters that have a meaning in JSON paths or in SQL strings.
    const char *key_field = "id";
  } cases[] = {
      {"text", "k1"},
      {"bytes", "h'0a0b'"},
      {"integer", "5"},
      {"negative integer", "-12"},
      {"integer beyond 63 bits", "18446744073709551615"},
      {"null", "null"},
      {"bool", "true"},
      {"float", "1.5"},
      {"map", "{b: 1, a: [1, x]}"},
      {"array", "[1, h'00']"},
      {"dotted key field", "k1", "item.id"},
      {"key field with brackets", "7", "ids[0]"},
      {"key field with a quote", "k1", "say \"hi\""},
      {"key field with a backslash and a dot", "k1", "a\\b.c"},
      {"key field with a control character", "h'0a0b'", "tab\there"},
      {"key field with an apostrophe", "null", "it's"},
  };
  int n = 0;
  for (const auto &c : cases) {
    // Every case has its own table, so its rows and row ids start afresh.
    const std::string table = "hist" + std::to_string(n++);
    const TemporalField f{"items", table, c.key_field};
    const CborItem key = N(c.key);
    auto item = [&](const CborItem &k, const char *label) {
      return cbor_text_map({{c.key_field, k}, {"label", CborItem::text(label)}});
    };
    // The old list holds the target and the neighbour, the new one the neighbour alone, so
    // comparing them yields exactly one archive, for the target.
    const CborItem both = CborItem::array({item(key, "target"), item(N("other"), "neighbour")});
    const CborItem rest = CborItem::array({item(N("other"), "neighbour")});
    const Hash doc = hash_of(1), other_doc = hash_of(2);
    RenderBatch batch;
    // Gives rows 1 and 2 to the first document and rows 3 and 4 to the second, with equal items in
    // both. An archive that ignored the document hash would close row 3 as well.
    for (const Hash &d : {doc, other_doc}) {
      auto ins = temporal_items(f, d, nullptr, &both, 10, std::nullopt);
      ASSERT_TRUE(ins.ok()) << c.name;
      batch.insert(batch.end(), ins->begin(), ins->end());
    }
    // The same item twice in one document: both rows close together.
    auto dup = temporal_items(f, doc, nullptr, &both, 11, std::nullopt);
    // Only the target is added again, as row 5, so that two open rows share one document and one
    // key.
    batch.push_back(dup->front());
    render_ok(batch);

    auto removal = temporal_items(f, doc, &both, &rest, 20, Bytes{0xcc});
    ASSERT_TRUE(removal.ok()) << c.name;
    ASSERT_EQ(removal->size(), 1u) << c.name;
    render_ok(*removal);
    // Archiving again later leaves the first removal time.
    auto again = *removal;
    // By now no open row matches, so this archive must succeed without effect; a removal time of
    // 30 in the result would mean that closed rows had been rewritten.
    std::get<render_op::TemporalArchive>(again[0]).removed_at = 30;
    render_ok(again);

    // The first column is 1 for rows of the first document and 0 for the other. SQLite's hex()
    // writes capital letters, hence the comparison without regard to case.
    EXPECT_EQ(plain().rows("SELECT hex(doc_hash) = '" + to_hex(doc.view()) +
                           "' COLLATE NOCASE, json_extract(row, '$.label'), removed_at, removed_by FROM " + table +
                           " ORDER BY rowid"),
              (Rows{{"1", "target", "20", "cc"},
                    {"1", "neighbour", "NULL", "NULL"},
                    {"0", "target", "NULL", "NULL"},
                    {"0", "neighbour", "NULL", "NULL"},
                    {"1", "target", "20", "cc"}}))
        << c.name;
  }
}

// Two fields keep their items in one table under different key fields: closing the item whose
// key is null must leave the other field's rows, which have no such entry, open.
TEST_F(RenderDbTest, ANullKeyClosesOnlyRowsWhoseEntryIsNull) {
  // Both fields write to the table "hist", one finding its items by "id" and the other by "ref",
  // so rows of field b have no "id" entry at all.
  const TemporalField by_id{"a", "hist", "id"}, by_ref{"b", "hist", "ref"};
  const Hash doc = hash_of(1);
  const CborItem a = N("[{id: null, label: a-null}, {id: k, label: a-k}, {label: a-unkeyed}]");
  const CborItem b = N("[{ref: r1, label: b-r1}, {ref: null, label: b-null}]");
  RenderBatch batch;
  for (auto [field, list] : {std::pair{&by_id, &a}, std::pair{&by_ref, &b}}) {
    auto ins = temporal_items(*field, doc, nullptr, list, 10, std::nullopt);
    ASSERT_TRUE(ins.ok());
    batch.insert(batch.end(), ins->begin(), ins->end());
  }
  // The unkeyed item is not tracked; plant its row to show a missing entry is not a null key.
  batch.push_back(render_op::TemporalInsert{"hist", D("{label: a-unkeyed, docHash: h'" + doc.to_hex() + "'}")});
  render_ok(batch);

  // The unkeyed item vanishes from the list along with the one whose id is null, yet a single
  // archive is expected, because items without a key are not tracked.
  const CborItem a_after = N("[{id: k, label: a-k}]");
  auto removal = temporal_items(by_id, doc, &a, &a_after, 20, std::nullopt);
  ASSERT_TRUE(removal.ok());
  ASSERT_EQ(removal->size(), 1u);
  render_ok(*removal);
  // In SQLite json_extract gives NULL both for an entry that is null and for one that is missing.
  // Matching on that alone would also close b-r1, b-null and the planted row, so the lookup has to
  // tell the two apart; here a-null alone gets the removal time 20.
  EXPECT_EQ(plain().rows("SELECT json_extract(row, '$.label'), removed_at FROM hist ORDER BY rowid"),
            (Rows{{"a-null", "20"}, {"a-k", "NULL"}, {"b-r1", "NULL"}, {"b-null", "NULL"}, {"a-unkeyed", "NULL"}}));
}

TEST_F(RenderDbTest, ArchivesThatCannotMatchFailAndOneMatchingNothingSucceeds) {
  // A tagged item has no JSON form, so the key cannot be turned into something to look up and the
  // archive fails instead of matching nothing.
  auto r = render({render_op::TemporalArchive{"hist", hash_of(1), "id", CborItem::tag(1, N("1")), 1, std::nullopt}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("encode key: ", 0), 0u) << r.error();
  // No JSON path names an entry whose label holds a quote beside a dot or a bracket.
  for (const char *field : {"a\"b.c", "x\"[0]"}) {
    r = render({render_op::TemporalArchive{"hist", hash_of(1), field, N("k1"), 1, std::nullopt}});
    ASSERT_FALSE(r.ok()) << field;
    EXPECT_EQ(r.error().rfind("temporal archive: key field ", 0), 0u) << r.error();
  }
  // The table is still empty, so no row can match, and that counts as success: the count below
  // finds "hist" created with no rows.
  render_ok({render_op::TemporalArchive{"hist", hash_of(1), "id", N("nothing"), 1, std::nullopt}});
  EXPECT_EQ(plain().count("SELECT count(*) FROM hist"), 0);
}

// Letters, digits and underscores stay, and each other character becomes one underscore. Names
// such as select and Order are SQL keywords and work as tables only because they are quoted.
TEST_F(RenderDbTest, TypeNamesBecomeSeparateQuotedTablesOrFailClearly) {
  struct Case {
    const char *type;
    const char *table;  // nullptr: the batch fails with `error`
    const char *error = nullptr;
  } cases[] = {
      {"Identity-2", "Identity_2"},
      {"2fa", "2fa"},
      {"select", "select"},
      {"Order", "Order"},
      {"say \"hi\"", "say__hi_"},
      {"x); DROP TABLE note; --", "x___DROP_TABLE_note____"},
      {"h\xc3\xa9llo", "h_llo"},       // one "_" for the two-byte letter
      {"\xf0\x9f\x99\x82mile", "_mile"},  // and for a four-byte one
      {"", nullptr, "create doc table: empty table name"},
      {"sqlite_stat", nullptr, "create doc table: "},
  };
  uint8_t h = 1;
  for (const auto &c : cases) {
    auto r = render({upsert(c.type, h++, "{title: x}")});
    if (c.table == nullptr) {
      ASSERT_FALSE(r.ok()) << c.type;
      // Only the start of the message is compared. For "sqlite_stat" the rest is left open: SQLite
      // reserves names beginning with "sqlite_" and refuses the table itself.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      // Refused types skip the temporal table below, which matters for the total counted at the
      // end.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.type << ": " << r.error();
    EXPECT_EQ(sanitize_table_name(c.type), c.table);
    std::string quoted_table = std::string("\"") + c.table + "\"";
    EXPECT_EQ(plain().count("SELECT count(*) FROM " + quoted_table), 1) << c.type;
    // Temporal tables get the same quoting, the index name too.
    render_ok({render_op::TemporalArchive{std::string("t ") + c.type, hash_of(1), "id", N("k"), 1, std::nullopt}});
  }
  // Eight of the ten types are accepted, and each leaves a document table and a temporal table,
  // which makes 16.
  EXPECT_EQ(plain().count("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 16);
  EXPECT_EQ(plain().count("SELECT count(*) FROM sqlite_master WHERE name = 'note'"), 0);
  EXPECT_EQ(plain().count("SELECT count(*) FROM sqlite_master WHERE name = 'idx_t_select_active'"), 1);
}

TEST_F(RenderDbTest, NamesThatLandOnOneTableAreRefusedInsteadOfMixingRows) {
  // Sets up the three owners: type "note", type "a-b" in table a_b, and temporal table
  // "note-items" in note_items. The cases below then arrive with other names that lead to the same
  // tables.
  render_ok({upsert("note", 1, "{n: 1}"), upsert("a-b", 1, "{n: 1}"),
             render_op::TemporalInsert{"note-items", D("{docHash: h'01', id: k}")}});
  struct Case {
    const char *name;
    RenderOp op;
    const char *error;
  } cases[] = {
      {"letter case", upsert("Note", 2, "{n: 2}"),
       "create doc table: table \"Note\" is already used by type \"note\", not by type \"Note\""},
      {"punctuation", render_op::Delete{"a.b", hash_of(1)},
       "create doc table: table \"a_b\" is already used by type \"a-b\", not by type \"a.b\""},
      {"type named like a temporal table", upsert("note.items", 2, "{n: 2}"),
       "create doc table: table \"note_items\" is already used by temporal table \"note-items\""},
      {"temporal table named like a type", render_op::TemporalInsert{"NOTE", D("{docHash: h'01', id: k}")},
       "create temporal table: table \"NOTE\" is already used by type \"note\""},
      {"archive into a type's table",
       render_op::TemporalArchive{"note", hash_of(1), "id", N("k"), 1, std::nullopt},
       "create temporal table: table \"note\" is already used by type \"note\""},
  };
  // The first pass meets a renderer that created the tables itself, the second a reopened one. The
  // refusals must be identical, so who owns a table has to be recorded in the file.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto &c : cases) {
      auto r = render({c.op});
      ASSERT_FALSE(r.ok()) << c.name << " pass " << pass;
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.name << ": " << r.error();
    }
    // A refused name must leave no trace: no further table, and no row added to or removed from
    // the owners' tables.
    EXPECT_EQ(tables(), (Rows{{"a_b"}, {"note"}, {"note_items"}}));
    EXPECT_EQ(plain().count("SELECT count(*) FROM a_b"), 1);
    EXPECT_EQ(plain().count("SELECT count(*) FROM note"), 1);
    EXPECT_EQ(plain().count("SELECT count(*) FROM note_items"), 1);
    // The owners themselves go on working, before and after a restart.
    render_ok({upsert("note", 1, "{n: 1}"), upsert("a-b", 1, "{n: 1}"),
               render_op::TemporalInsert{"note-items", D("{docHash: h'01', id: k}")}});
    // Upserts replace their row, but a temporal insert adds another one each time. Trimming the
    // table back to its first row lets the next pass expect a count of 1 again.
    plain().exec("DELETE FROM note_items WHERE rowid > 1");
    reopen();  // the second pass finds the owners in the file, not in memory
  }
}

TEST_F(RenderDbTest, DeleteOfAnUnrenderedTypeCreatesItsEmptyTable) {
  // A delete prepares the table of its type just as an upsert does, so it succeeds with nothing to
  // remove.
  render_ok({render_op::Delete{"never", hash_of(1)}});
  EXPECT_EQ(tables(), Rows{{"never"}});
  EXPECT_EQ(plain().count("SELECT count(*) FROM never"), 0);
}

TEST_F(RenderDbTest, ConcurrentBatchesOnANewTableAllLand) {
  // The batch is a local of the coroutine and stays alive in its frame until render has finished.
  // The captured this belongs to the lambda object, which must therefore outlive the spawned
  // tasks; it does, because all of them are joined before block_on returns.
  auto one = [this](uint8_t h) -> rt::Task<Result<void, std::string>> {
    RenderBatch b{upsert("busy", h, "{n: 1}"),
                  render_op::TemporalInsert{"busy_hist", *Document::from_item(cbor_text_map(
                                                             {{"docHash", hash_of(h).to_cbor()}, {"id", N("k")}}))}};
    co_return co_await renderer_->render(b);
  };
  auto all = [&]() -> rt::Task<void> {
    std::vector<rt::JoinHandle<Result<void, std::string>>> hs;
    // All 16 tasks are spawned before the first join, so their batches can overlap while the two
    // tables do not exist yet. Each uses its own hash, so a missing row means a lost batch and not
    // a replaced one.
    for (uint8_t h = 1; h <= 16; ++h) hs.push_back(rt::spawn(one(h)));
    for (auto &jh : hs) {
      auto r = co_await jh.join();
      EXPECT_TRUE(r.ok()) << r.error();
    }
  };
  runtime_->block_on(all());
  EXPECT_EQ(plain().count("SELECT count(*) FROM busy"), 16);
  EXPECT_EQ(plain().count("SELECT count(*) FROM busy_hist"), 16);
}

}  // namespace
}  // namespace render_sqlite_test
}  // namespace vorn
