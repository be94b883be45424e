// "ds.db" as files on disk: schema and indexes, the stored forms of documents, log and trash,
// decoding failures, concurrent writers, and batches that land whole or not at all.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "document-store/model/cbor.hpp"
#include "document-store/persistence/query.hpp"
#include "document-store/persistence/tests/support/ds_fixture.hpp"
#include "document-store/persistence/tests/support/forwarding_persistence.hpp"

namespace sqlite_test {

using namespace vorn;
using namespace vorn::testing;
using rt::Task;

namespace {

CborItem txt(const char *s) { return CborItem::text(s); }
CborItem num(int64_t n) { return CborItem::integer(n); }
CborItem bin(std::initializer_list<uint8_t> b) { return CborItem::bytes(Bytes(b)); }

// Builds a log entry whose hashes can be read off at a glance: hash_of repeats one byte through
// all 32, so h, prev and root stand for whole hashes. The second cbor byte is h, which makes the
// stored bytes of two entries differ whenever their hashes do. signed_ is left unset, so the entry
// counts as having no signature list rather than an empty one.
LogEntry entry(uint8_t h, std::optional<uint8_t> prev, uint8_t root, int64_t time, int64_t received) {
  LogEntry e;
  e.hash = hash_of(h);
  if (prev) e.prev = hash_of(*prev);
  e.root = hash_of(root);
  e.doc_type = "note";
  e.time = time;
  e.received_at = received;
  e.cbor = {0xa0, h};
  return e;
}

// Reduces entries to one byte each, in the order given, so an expected order can be written as a
// short list. This identifies an entry as long as its hash came from hash_of, where every byte is
// the same.
std::vector<uint8_t> first_bytes(const std::vector<LogEntry> &es) {
  std::vector<uint8_t> out;
  for (const auto &e : es) out.push_back(e.hash.bytes[0]);
  return out;
}

using DsDb = DsTest;

TEST_F(DsDb, FreshFileHasTheSchemaAndQueriesUseTheExpressionIndexes) {
  // The name filter hides SQLite's own objects, such as the automatic indexes behind the BLOB
  // primary keys, so the list holds what the schema creates by name. Sorting by type first puts
  // the indexes before the tables.
  auto names = plain().rows(
      "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
  std::vector<std::vector<std::string>> want = {
      {"index", "idx_documents_parent"}, {"index", "idx_documents_type"}, {"index", "idx_log_received"},
      {"index", "idx_log_root_prev"},     {"index", "idx_log_root_received"}, {"index", "idx_log_root_time"},
      {"index", "idx_trash_group"},        {"index", "idx_trash_parent"},
      {"table", "_ds_bans"},              {"table", "_ds_documents"},     {"table", "_ds_log"},
      {"table", "_ds_trash"}};
  // The comparison is exact: a table or index added to the schema, renamed or dropped has to be
  // changed in this list too.
  EXPECT_EQ(names, want);

  // The plans of the statements the query builder really emits.
  struct Case {
    std::vector<FilterPredicate> preds;
    // Name that must appear somewhere in the plan text. SQLite uses an expression index when the
    // query spells the same expression as the index, so a change to the SQL text on one side alone
    // turns these lookups into full scans and fails here.
    const char *index;
  } cases[] = {
      {{FilterPredicate::eq("_type", txt("contact"))}, "idx_documents_type"},
      {{FilterPredicate::eq("parent", CborItem::bytes(hash_of(7).to_bytes()))}, "idx_documents_parent"},
      {{FilterPredicate::in("_type", {txt("contact"), txt("identity")})}, "idx_documents_type"},
  };
  for (const auto &c : cases) {
    auto q = build_document_query(c.preds);
    ASSERT_TRUE(q.ok());
    sqlite3_stmt *st = nullptr;
    // Explaining a plan needs no bound values, so the builder's SQL is prepared as it stands, with
    // its parameters left unbound.
    ASSERT_EQ(sqlite3_prepare_v2(plain().raw(), ("EXPLAIN QUERY PLAN " + q->sql).c_str(), -1, &st, nullptr), SQLITE_OK);
    // One row comes back per plan step, and column 3 holds its readable detail. The steps are
    // joined so that the index may be named in whichever step uses it.
    std::string plan;
    while (sqlite3_step(st) == SQLITE_ROW) plan += reinterpret_cast<const char *>(sqlite3_column_text(st, 3)) + std::string("\n");
    sqlite3_finalize(st);
    EXPECT_NE(plan.find(c.index), std::string::npos) << q->sql << "\n" << plan;
  }
}

// Returns the plan's detail lines, one per step. SQL that does not prepare yields "?", which
// contains no index name, so a caller searching for one fails instead of crashing on a null
// statement.
std::string query_plan(sqlite3 *db, const std::string &sql) {
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr) != SQLITE_OK) return "?";
  std::string plan;
  while (sqlite3_step(st) == SQLITE_ROW) plan += reinterpret_cast<const char *>(sqlite3_column_text(st, 3)) + std::string("\n");
  sqlite3_finalize(st);
  return plan;
}

// A file written by the version before the index on (root, prev): it opens with its rows, gains
// the index, and the statement ordering a change against its log searches by it, never
// scanning the document's whole log.
TEST(DsDbMigration, FileWithoutThePrevIndexGainsItAndKeepsItsRows) {
  TempDir dir;
  const std::string path = dir.path() + "/ds.db";
  {
    // The plain connection lives in its own scope, so it is gone before the store opens the file
    // and changes its schema.
    PlainDb old(path);
    // The trash table here has its group index but no index on the parent either, so opening has
    // two indexes to add. The single log row has time 5 and received_at 1, different on purpose:
    // the tail read below shows which of the two columns it reports.
    old.exec(
        "CREATE TABLE _ds_documents (hash BLOB PRIMARY KEY, doc TEXT NOT NULL, luid BLOB NOT NULL, prev_edit BLOB);"
        "CREATE INDEX idx_documents_type ON _ds_documents (json_extract(doc, '$._type'));"
        "CREATE INDEX idx_documents_parent ON _ds_documents (json_extract(doc, '$.parent.__buf'));"
        "CREATE TABLE _ds_log (hash BLOB PRIMARY KEY, prev BLOB, root BLOB NOT NULL, doc_type TEXT, "
        "time INTEGER NOT NULL, received_at INTEGER NOT NULL, cbor BLOB NOT NULL, signed BLOB);"
        "CREATE INDEX idx_log_root_time ON _ds_log (root, time);"
        "CREATE INDEX idx_log_root_received ON _ds_log (root, received_at);"
        "CREATE INDEX idx_log_received ON _ds_log (received_at);"
        "CREATE TABLE _ds_trash (root BLOB PRIMARY KEY, doc TEXT NOT NULL, luid BLOB NOT NULL, prev_edit BLOB, "
        "doc_type TEXT, deleted_by BLOB NOT NULL, deleted_at INTEGER NOT NULL, grp BLOB NOT NULL);"
        "CREATE INDEX idx_trash_group ON _ds_trash (grp);"
        "CREATE TABLE _ds_bans (root BLOB PRIMARY KEY);"
        "INSERT INTO _ds_log VALUES (zeroblob(32), NULL, zeroblob(32), 'note', 5, 1, x'a0', NULL);");
    // Confirms the starting point. Without this check the test would also pass on a file that had
    // the index from the beginning.
    EXPECT_EQ(old.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_log_root_prev'"), 0);
  }
  // There is no fixture here, so the test runs its own runtime. It is declared before the store
  // and therefore destroyed after it.
  rt::Runtime runtime;
  auto opened = runtime.block_on(SqlitePersistence::open(path));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  auto tail = runtime.block_on((*opened)->log_tail(Hash{}, Hash{}));
  ASSERT_TRUE(tail.ok());
  // The latest value is the row's time, 5, and not its received_at, 1. The row's prev is NULL, so
  // nothing continues an earlier change and continued is false.
  EXPECT_EQ(tail->latest, std::optional<int64_t>(5));
  EXPECT_FALSE(tail->continued);

  // Opened beside the store's own connection, to look at the file independently of the code under
  // test.
  PlainDb now(path);
  EXPECT_EQ(now.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_log_root_prev'"), 1);
  const std::string plan = query_plan(now.raw(), DS_LOG_TAIL_SQL);
  // The text in parentheses matters as much as the index name. SQLite lists there the columns it
  // searches by equality; with root alone it would still name the index but walk every log row of
  // the document.
  EXPECT_NE(plan.find("idx_log_root_prev (root=? AND prev=?)"), std::string::npos) << plan;
  EXPECT_NE(query_plan(now.raw(), DS_TRASH_CHILDREN_SQL).find("idx_trash_parent"), std::string::npos);
}

// A database holds its user's documents: new or left open to others by an earlier version, it and
// its journals end readable by its user alone.
TEST(DsDbFiles, NewAndEarlierDatabasesAreTheirUsersAlone) {
  for (bool earlier : {false, true}) {
    TempDir dir;
    const std::string path = dir.path() + "/ds.db";
    if (earlier) {
      { PlainDb old(path); }
      // The mode is set explicitly so that the umask of the process running the tests does not
      // decide whether the earlier file starts out readable by others.
      ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }
    rt::Runtime runtime;
    auto opened = runtime.block_on(SqlitePersistence::open(path));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    // A write, so that the journal files a write brings into being have had their chance to exist
    // before the modes are read.
    ASSERT_TRUE(runtime.block_on((*opened)->ban_root(hash_of(1))).ok());
    int seen = 0;
    for (const char *suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      // Which side files exist depends on the journal mode and the moment, so a missing one is
      // skipped rather than failed.
      if (stat((path + suffix).c_str(), &st) != 0) continue;
      seen++;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << (earlier ? "earlier " : "new ") << suffix;
    }
    // Since missing files are skipped, the loop could otherwise pass without having checked a
    // single mode.
    EXPECT_GE(seen, 1);
  }
}

TEST_F(DsDb, ReopeningKeepsRowsAndOpenFailuresAreReported) {
  ASSERT_TRUE(run(db_->ban_root(hash_of(1))).ok());
  // The store is let go before the file is opened again, so the ban must come back from disk and
  // not from anything the first instance held.
  db_.reset();
  auto again = run(SqlitePersistence::open(path_));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*run((*again)->is_banned(hash_of(1))));

  // Opening creates a missing database file but not missing directories, so this path has to fail.
  // The rfind with position 0 below is a prefix test: the rest of the message is left open.
  auto missing_dir = run(SqlitePersistence::open(dir_.path() + "/no/such/dir/ds.db"));
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().message.rfind("open: ", 0), 0u) << missing_dir.error().message;

  // The length 6 keeps the NUL inside the string: d, s, NUL, dot, d, b. Passed on as a C string,
  // the path would end after "ds" and a different file would be opened without any error.
  auto nul = run(SqlitePersistence::open(std::string("ds\0.db", 6)));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message.rfind("open: ", 0), 0u);
}

TEST_F(DsDb, DocumentIsStoredAsSortedJsonWithBufObjectsAndReadsBackEqual) {
  // Keys out of order at every level, byte strings nested in maps and arrays.
  CborItem original = cbor_text_map({
      {"zeta", bin({0xde, 0xad})},
      {"_type", txt("note")},
      {"inner", cbor_text_map({{"y", CborItem::array({bin({1}), num(-3)})}, {"b", CborItem::boolean(true)}})},
      {"parent", CborItem::bytes(hash_of(0xab).to_bytes())},
  });
  // The record is the document, its luid bytes and its prev_edit, matching the doc, luid and
  // prev_edit columns read back below.
  StoredDocument rec{doc_of(original), Bytes{9, 9}, hash_of(2)};
  ASSERT_TRUE(run(db_->put_document(hash_of(1), rec)).ok());

  auto row = plain().rows("SELECT doc, typeof(hash), length(hash), luid, prev_edit FROM _ds_documents");
  ASSERT_EQ(row.size(), 1u);
  // The exact text is compared, so this pins the storage format: keys sorted in nested maps too,
  // no spaces, and byte strings as an object holding lowercase hex. Files already on disk hold
  // this form, and the expression indexes reach into it.
  EXPECT_EQ(row[0][0], "{\"_type\":\"note\",\"inner\":{\"b\":true,\"y\":[{\"__buf\":\"01\"},-3]},\"parent\":{\"__buf\":\"" +
                           hash_of(0xab).to_hex() + "\"},\"zeta\":{\"__buf\":\"dead\"}}");
  EXPECT_EQ(row[0][1], "blob");
  EXPECT_EQ(row[0][2], "32");
  EXPECT_EQ(row[0][3], "0909");
  EXPECT_EQ(row[0][4], hash_of(2).to_hex());
  // Looks the parent up through the same JSON path the parent index is built on. It finds the row
  // because the byte string was stored as an object with its hex under __buf.
  EXPECT_EQ(plain().count("SELECT COUNT(*) FROM _ds_documents WHERE json_extract(doc, '$.parent.__buf') = '" +
                          hash_of(0xab).to_hex() + "'"),
            1);

  auto back = run(db_->get_document(hash_of(1)));
  ASSERT_TRUE(back.ok() && back->has_value());
  // Reading back yields the keys in their stored, sorted order, so the expected value is spelled
  // out in that order. The array keeps its own order, since position carries meaning there.
  CborItem sorted = cbor_text_map({
      {"_type", txt("note")},
      {"inner", cbor_text_map({{"b", CborItem::boolean(true)}, {"y", CborItem::array({bin({1}), num(-3)})}})},
      {"parent", CborItem::bytes(hash_of(0xab).to_bytes())},
      {"zeta", bin({0xde, 0xad})},
  });
  EXPECT_EQ((*back)->doc.item(), sorted);
  EXPECT_EQ((*back)->luid, (Bytes{9, 9}));
  EXPECT_EQ((*back)->prev_edit, hash_of(2));
  // What gets hashed is the same either way.
  EXPECT_EQ(*to_canonical_cbor((*back)->doc.item()), *to_canonical_cbor(original));

  // load_document returns the document alone, without luid and prev_edit, and must decode it to
  // the same value as get_document does.
  auto loaded = run(db_->load_document(hash_of(1)));
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->item(), sorted);
}

TEST_F(DsDb, PutReplacesInPlaceAndMissingRowsAreAbsent) {
  StoredDocument a{doc_of(cbor_text_map({{"v", num(1)}})), Bytes{}, std::nullopt};
  StoredDocument b{doc_of(cbor_text_map({{"v", num(2)}})), Bytes{1}, hash_of(5)};
  ASSERT_TRUE(run(db_->put_document(hash_of(1), a)).ok());
  // The first star opens the result, the second the optional inside it. Comparing the whole record
  // also covers the absent prev_edit, which must not come back as some default hash.
  EXPECT_EQ(**run(db_->get_document(hash_of(1))), a);  // empty luid stays an empty BLOB
  ASSERT_TRUE(run(db_->put_document(hash_of(1), b)).ok());
  EXPECT_EQ(plain().count("SELECT COUNT(*) FROM _ds_documents"), 1);
  EXPECT_EQ(**run(db_->get_document(hash_of(1))), b);

  // A missing row is a successful result with no value, not an error. Callers can therefore tell
  // an absent document from a read that failed.
  EXPECT_FALSE(run(db_->get_document(hash_of(2)))->has_value());
  EXPECT_FALSE(run(db_->load_document(hash_of(2)))->has_value());
  EXPECT_FALSE(run(db_->get_log_entry(hash_of(2)))->has_value());
  EXPECT_FALSE(run(db_->get_trash(hash_of(2)))->has_value());
  ASSERT_TRUE(run(db_->delete_document(hash_of(1))).ok());
  // Deleting what is already gone succeeds as well, so a delete may be repeated. The same goes for
  // deleting the log of a root that has none.
  ASSERT_TRUE(run(db_->delete_document(hash_of(1))).ok());
  ASSERT_TRUE(run(db_->delete_log(hash_of(1))).ok());
  EXPECT_FALSE(run(db_->get_document(hash_of(1)))->has_value());
}

TEST_F(DsDb, DocumentsThatWouldNotReadBackUnchangedAreRefused) {
  // The map is built by hand as a list of pairs, which can hold the same key twice. JSON storage
  // would have to give up one of the two values.
  CborMap dup;
  dup.push_back({txt("a"), num(1)});
  dup.push_back({txt("a"), num(2)});
  CborMap non_text_key;
  non_text_key.push_back({num(1), num(1)});
  const CborItem cases[] = {
      CborItem::map(dup),                                  // a repeated key would lose a value
      CborItem::map(non_text_key),                         // JSON has no such key
      cbor_text_map({{"t", CborItem::tag(1, num(5))}}),    // nor tags
      cbor_text_map({{"f", CborItem::floating(NAN)}}),     // nor NaN
  };
  for (const auto &c : cases) {
    auto put = run(db_->put_document(hash_of(1), StoredDocument{doc_of(c), {}, std::nullopt}));
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().message.rfind("doc to json: ", 0), 0u) << put.error().message;
    // The trash stores its document as JSON too, so the same values must be refused there, with
    // the same message prefix.
    auto trash = run(db_->put_trash(TrashEntry{hash_of(1), doc_of(c), {}, std::nullopt, std::nullopt, {}, 0, hash_of(2)}));
    ASSERT_FALSE(trash.ok());
    EXPECT_EQ(trash.error().message.rfind("doc to json: ", 0), 0u);
  }
  // Both tables are counted in one statement. A refused document must leave no row at all, not
  // even one with part of its columns filled.
  EXPECT_EQ(plain().count("SELECT (SELECT COUNT(*) FROM _ds_documents) + (SELECT COUNT(*) FROM _ds_trash)"), 0);
}

TEST_F(DsDb, LogKeepsFirstCopyOrdersByTimeAndReadsSinceStrictly) {
  const Hash root = hash_of(0x10);
  // Genesis and first edit share a time; the genesis must still come first.
  LogEntry edit1 = entry(0x12, 0x11, 0x10, 100, 1000);
  LogEntry genesis = entry(0x11, std::nullopt, 0x10, 100, 1001);
  LogEntry edit2 = entry(0x13, 0x12, 0x10, 200, 2000);
  LogEntry other_root = entry(0x21, std::nullopt, 0x20, 50, 2500);
  // The four are appended in rising order of receive time, 1000, 1001, 2000 and 2500, so each is
  // stored as given. The edit goes in before its genesis, so insertion order cannot explain the
  // order read back.
  for (const auto &e : {edit1, genesis, edit2, other_root}) ASSERT_TRUE(run(db_->append_log(e)).ok());

  LogEntry again = genesis;
  // The same hash with other contents: the append reports success but the stored row stays as it
  // was. An entry that arrives twice is thus harmless, and its second receive time is dropped.
  again.received_at = 9999;
  again.cbor = {1, 2, 3};
  ASSERT_TRUE(run(db_->append_log(again)).ok());
  EXPECT_EQ(**run(db_->get_log_entry(genesis.hash)), genesis);
  EXPECT_EQ(plain().count("SELECT COUNT(*) FROM _ds_log"), 4);

  // Both first entries have time 100, and the genesis was received later (1001 against 1000), so
  // neither column alone puts it first.
  EXPECT_EQ(first_bytes(*run(db_->log_for_root(root))), (std::vector<uint8_t>{0x11, 0x12, 0x13}));

  struct Case {
    // The bound is exclusive and the order is by receive time, unlike log_for_root. Since 1000
    // drops 0x12, received exactly then, and keeps 0x11 from 1001; since 999 returns both, with
    // 0x12 first.
    int64_t since;
    std::vector<uint8_t> want;
  } cases[] = {{0, {0x12, 0x11, 0x13}}, {999, {0x12, 0x11, 0x13}}, {1000, {0x11, 0x13}},
               {1001, {0x13}},           {1999, {0x13}},           {2000, {}}};
  for (const auto &c : cases) {
    auto got = run(db_->log_since(root, c.since));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(first_bytes(*got), c.want) << "since " << c.since;
  }

  // A receive time not above the log's latest is raised past it, so a reader's cursor past
  // the latest never skips what is appended later.
  struct Raise {
    uint8_t id;
    // The latest receive time so far is 2500, and it belongs to the other root, so the rule spans
    // the whole log and not one document. 5 becomes 2501; 2501 is then no longer above the latest
    // and becomes 2502; 9000 is above it and stays. Had the dropped duplicate's 9999 counted, the
    // first would have been stored as 10000.
    int64_t given, stored;
  } raises[] = {{0x14, 5, 2501}, {0x15, 2501, 2502}, {0x16, 9000, 9000}};
  for (const auto &r : raises) {
    ASSERT_TRUE(run(db_->append_log(entry(r.id, 0x13, 0x10, 300, r.given))).ok());
    EXPECT_EQ((**run(db_->get_log_entry(hash_of(r.id)))).received_at, r.stored) << int(r.id);
  }
  EXPECT_EQ(first_bytes(*run(db_->log_since(root, 2000))), (std::vector<uint8_t>{0x14, 0x15, 0x16}));
  EXPECT_TRUE(run(db_->log_for_root(hash_of(0x99)))->empty());

  ASSERT_TRUE(run(db_->delete_log(root)).ok());
  EXPECT_TRUE(run(db_->log_for_root(root))->empty());
  // The other root keeps its one entry: deleting a log is limited to the root given.
  EXPECT_EQ(run(db_->log_for_root(hash_of(0x20)))->size(), 1u);
}

// Many roots read together: the same entries, in the same order, as asking root by root (the
// interface's own loop over log_since), across the statements a long list is split into.
TEST_F(DsDb, LogSinceOfManyRootsMatchesAskingRootByRoot) {
  constexpr uint64_t kRoots = 1100;
  // Spreads the low 16 bits of n over two bytes, since hash_of can tell just 256 values apart.
  // Numbers are distinct as long as they do not differ by a multiple of 65536.
  auto root_n = [](uint64_t n) {
    Hash h{};
    h.bytes[0] = static_cast<uint8_t>(n);
    h.bytes[1] = static_cast<uint8_t>(n >> 8);
    h.bytes[31] = 0x77;
    return h;
  };
  // Two entries per root, the roots' receive times interleaved: root n at n + 1 and n + 5001.
  WriteBatch w;
  for (int64_t k = 0; k < 2; ++k)
    for (uint64_t n = 0; n < kRoots; ++n) {
      // The first round takes receive times 1 to 1100 and the second 5001 to 6100. The batch is
      // built in rising order, so no time needs raising and the counts below can be computed from
      // n.
      LogEntry e = entry(0, std::nullopt, 0, 1, static_cast<int64_t>(n) + 1 + k * 5000);
      e.root = root_n(n);
      // The entry hashes use numbers from 100000 to 102199, which stay distinct in 16 bits. Byte
      // 30 is set as well, which no root has, so an entry's hash never equals a root.
      e.hash = root_n(n * 2 + static_cast<uint64_t>(k) + 100000);
      e.hash.bytes[30] = 0x01;
      w.append_log(std::move(e));
    }
  ASSERT_TRUE(run(db_->write_batch(std::move(w))).ok());

  // Every root but one in a scrambled order, one twice, one that has no log.
  std::vector<Hash> roots;
  // 389 shares no factor with 1100, so multiplying by it modulo 1100 visits each root once, in the
  // order 0, 389, 778, 67 and so on. Root 7 is left out to show that a root not asked for does not
  // slip in.
  for (uint64_t n = 0; n < kRoots; ++n)
    if (const uint64_t m = (n * 389) % kRoots; m != 7) roots.push_back(root_n(m));
  // This is root 67 a second time. Its entries must still come once, even if the repeat lands in a
  // different statement than the first mention.
  roots.push_back(roots[3]);
  roots.push_back(root_n(kRoots + 1));

  ForwardingPersistence by_root(db_);
  const struct {
    int64_t since;
    // Root n passes in the first round when n + 1 > since, in the second when n + 5001 > since.
    // For 600 that gives roots 600 to 1099 from the first round, 500 entries, plus all 1099
    // asked-for roots from the second: 1599. For 5600 only the second round's 500 remain, and for
    // 6100 none, as the last entry was received exactly then.
    size_t want;
  } cases[] = {{0, 2 * (kRoots - 1)}, {600, kRoots - 1 + kRoots - 600}, {5000 + 600, kRoots - 600}, {5000 + kRoots, 0}};
  for (const auto &c : cases) {
    auto together = run(db_->log_since_roots(roots, c.since));
    auto one_by_one = run(by_root.log_since_roots(roots, c.since));
    ASSERT_TRUE(together.ok() && one_by_one.ok()) << "since " << c.since;
    EXPECT_EQ(together->size(), c.want) << "since " << c.since;
    EXPECT_EQ(*together, *one_by_one) << "since " << c.since;
    // Merging the results of several statements must restore one order over all roots; results
    // simply joined end to end would fail here.
    EXPECT_TRUE(std::is_sorted(together->begin(), together->end(),
                               [](const LogEntry &a, const LogEntry &b) { return a.received_at < b.received_at; }));
    EXPECT_TRUE(std::none_of(together->begin(), together->end(), [&](const LogEntry &e) { return e.root == root_n(7); }));
    // The heads of every root's entries, the left-out one's too, are those entries without bytes.
    std::vector<Hash> every = roots;
    every.push_back(root_n(7));
    auto entries = run(db_->log_since_roots(every, c.since));
    // SIZE_MAX asks for more entries than can exist, so the page is never cut and holds everything
    // after the point.
    auto heads = run(db_->log_heads_since(c.since, SIZE_MAX));
    ASSERT_TRUE(entries.ok() && heads.ok()) << "since " << c.since;
    std::vector<LogHead> want;
    // A head carries the size of the entry's cbor in place of the bytes. The lists can be compared
    // in order because all receive times in this log differ.
    for (const LogEntry &e : *entries) want.push_back(LogHead{e.hash, e.root, e.received_at, e.cbor.size()});
    EXPECT_EQ(*heads, want) << "since " << c.since;
  }
  // No roots means no entries, not every root's.
  EXPECT_TRUE(run(db_->log_since_roots({}, 0))->empty());
}

// A walk over the log a page at a time: a page ends with the whole of its last receive time
// (an older store's log may hold a run of them), so going on after it misses none; the storage's
// statements and the interface's own body agree, and the last entry is the latest received.
TEST_F(DsDb, HeadsSinceAPointComeInPagesThatNeverSplitAReceiveTime) {
  ForwardingPersistence plain_body(db_);
  EXPECT_EQ(run(db_->log_last())->has_value(), false);
  // The qualified call switches off virtual dispatch, so the interface's own body runs even if the
  // forwarding class overrides the method. The comparisons below depend on this form.
  EXPECT_EQ(run(plain_body.Persistence::log_last())->has_value(), false);
  WriteBatch w;
  const int64_t received[] = {10, 20, 21, 22, 30, 40};
  for (uint8_t i = 0; i < 6; ++i) w.append_log(entry(i + 1, std::nullopt, 0x30 + i, 1, received[i]));
  ASSERT_TRUE(run(db_->write_batch(std::move(w))).ok());
  // Appending raises a receive time that is not above the latest, so equal ones cannot be made
  // through the store. The update leaves 10, 20, 20, 20, 30, 40.
  plain().exec("UPDATE _ds_log SET received_at = 20 WHERE received_at IN (21, 22)");
  // The interface's body reads the logs of live and trashed roots.
  for (uint8_t i = 0; i < 6; ++i)
    ASSERT_TRUE(run(db_->put_document(hash_of(0x30 + i), StoredDocument{Document(), Bytes{1}, std::nullopt})).ok());

  const struct {
    int64_t since;
    // A lower limit on the page, not its size. Since 0 with at least 2, the second entry is
    // reached at time 20, and the other two received at 20 come along: four entries. From 10,
    // asking for 1 or for 3 gives the same page, and asking for 4 adds entry 5. Zero asks for
    // nothing and gets nothing.
    size_t at_least;
    std::vector<uint8_t> want;
  } cases[] = {
      {0, 1, {1}},        {0, 2, {1, 2, 3, 4}},  {10, 1, {2, 3, 4}}, {10, 3, {2, 3, 4}}, {10, 4, {2, 3, 4, 5}},
      {20, 1, {5}},       {0, SIZE_MAX, {1, 2, 3, 4, 5, 6}},      {40, 1, {}},        {0, 0, {}},
  };
  for (const auto &c : cases) {
    for (Persistence *p : {static_cast<Persistence *>(db_.get()), static_cast<Persistence *>(&plain_body)}) {
      auto heads = p == db_.get() ? run(db_->log_heads_since(c.since, c.at_least))
                                  : run(plain_body.Persistence::log_heads_since(c.since, c.at_least));
      ASSERT_TRUE(heads.ok());
      std::vector<uint8_t> got;
      for (const LogHead &h : *heads) got.push_back(h.hash.bytes[0]);
      // Sorted because the order among entries sharing a receive time is not part of what is
      // checked here; which entries a page holds is.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.want) << "since " << c.since << ", at least " << c.at_least
                             << (p == db_.get() ? "" : ", the interface's body");
    }
  }
  // The same answer is expected from the storage's statement and from the interface's body: entry
  // 6, received at 40.
  for (auto last : {run(db_->log_last()), run(plain_body.Persistence::log_last())}) {
    ASSERT_TRUE(last.ok() && *last);
    EXPECT_EQ((*last)->hash, hash_of(6));
    EXPECT_EQ((*last)->received_at, 40);
  }
}

// The roots whose log holds a change continuing one it does not hold (what a store stopped
// with changes waiting apart holds): the storage's statement and the interface's own body agree,
// for live and trashed roots, and a log of chains, branches and a genesis alone is not one.
TEST_F(DsDb, LooseRootsAreThoseWithAChangeContinuingOneNotLogged) {
  ForwardingPersistence plain_body(db_);
  WriteBatch w;
  // 0x40: a chain and a branch. 0x50: a change continuing 0x5f, not logged. 0x60: a genesis
  // alone. 0x70, in the trash: two changes continuing one not logged.
  for (LogEntry e : {entry(0x40, std::nullopt, 0x40, 1, 1), entry(0x41, 0x40, 0x40, 2, 2), entry(0x42, 0x41, 0x40, 3, 3),
                     entry(0x43, 0x40, 0x40, 4, 4), entry(0x50, std::nullopt, 0x50, 1, 5), entry(0x51, 0x5f, 0x50, 2, 6),
                     entry(0x60, std::nullopt, 0x60, 1, 7), entry(0x70, std::nullopt, 0x70, 1, 8),
                     entry(0x71, 0x7f, 0x70, 2, 9), entry(0x72, 0x71, 0x70, 3, 10), entry(0x73, 0x7e, 0x70, 4, 11)})
    w.append_log(std::move(e));
  ASSERT_TRUE(run(db_->write_batch(std::move(w))).ok());
  // The interface's body finds roots through the live documents and the trash, so each root needs
  // a row in one of them. 0x70 gets its row in the trash below and none among the documents.
  for (uint8_t r : {0x40, 0x50, 0x60})
    ASSERT_TRUE(run(db_->put_document(hash_of(r), StoredDocument{Document(), Bytes{1}, std::nullopt})).ok());
  TrashEntry trashed;
  trashed.root = hash_of(0x70);
  trashed.luid = Bytes{1};
  trashed.deleted_by = Bytes{2};
  trashed.grp = hash_of(0x70);
  WriteBatch t;
  t.put_trash(std::move(trashed));
  ASSERT_TRUE(run(db_->write_batch(std::move(t))).ok());
  for (Persistence *p : {static_cast<Persistence *>(db_.get()), static_cast<Persistence *>(&plain_body)}) {
    auto loose = p == db_.get() ? run(db_->loose_roots()) : run(plain_body.Persistence::loose_roots());
    ASSERT_TRUE(loose.ok());
    // The order of the roots is left open, their number is not: 0x70 has two changes whose
    // predecessor is not logged, 0x71 and 0x73, and must still be listed once. In 0x40 the
    // predecessors 0x40 and 0x41 are both logged, so it is not listed.
    std::sort(loose->begin(), loose->end());
    EXPECT_EQ(*loose, (std::vector<Hash>{hash_of(0x50), hash_of(0x70)})) << (p == db_.get() ? "" : "the interface's body");
  }
}

TEST_F(DsDb, SignatureListsRoundTripAndAbsentDiffersFromEmpty) {
  // One signature with both optional parts and one with neither, so the list checks that an absent
  // part comes back absent and not as empty bytes.
  Signature full{Bytes(32, 1), Bytes(32, 2), "ed25519", Bytes(64, 3), Bytes{4, 5}};
  Signature bare{Bytes(32, 6), std::nullopt, "ed25519", Bytes(64, 7), std::nullopt};
  struct Case {
    uint8_t id;
    std::optional<std::vector<Signature>> sigs;
    // An absent list is SQL NULL, and an empty one is 80, the CBOR encoding of an array with no
    // elements. Writing both the same way would lose the difference on reading. The third case has
    // no fixed text here, as its bytes are decoded further down.
    const char *column;  // hex of the stored BLOB, or NULL
  } cases[] = {{1, std::nullopt, "NULL"}, {2, std::vector<Signature>{}, "80"}, {3, std::vector<Signature>{full, bare}, nullptr}};
  for (const auto &c : cases) {
    LogEntry e = entry(c.id, std::nullopt, c.id, 1, c.id);
    e.signed_ = c.sigs;
    ASSERT_TRUE(run(db_->append_log(e)).ok());
    EXPECT_EQ(**run(db_->get_log_entry(e.hash)), e);
    if (c.column) {
      EXPECT_EQ(plain().rows("SELECT signed FROM _ds_log WHERE hash = x'" + e.hash.to_hex() + "'")[0][0], c.column);
    }
  }
  // Stored canonically: the map keys of the first signature in encoded-key order.
  auto stored = plain().rows("SELECT signed FROM _ds_log WHERE hash = x'" + hash_of(3).to_hex() + "'")[0][0];
  Bytes raw;
  // The plain reader hands BLOBs over as hex, so each pair of digits is turned back into one byte
  // before decoding.
  for (size_t i = 0; i < stored.size(); i += 2) raw.push_back(static_cast<uint8_t>(std::stoi(stored.substr(i, 2), nullptr, 16)));
  auto item = decode_cbor(ByteView(raw.data(), raw.size()));
  ASSERT_TRUE(item.ok());
  std::vector<std::string> keys;
  for (const auto &e : item->as_array()[0].as_map()) keys.push_back(e.key.as_text());
  // A short text key's first encoded byte holds its length, so shorter keys sort first: uid has 3
  // letters, algo and sign 4, claim 5, signerId 8. At equal length the letters decide, which puts
  // algo before sign.
  EXPECT_EQ(keys, (std::vector<std::string>{"uid", "algo", "sign", "claim", "signerId"}));

  // Foreign shapes: non-map elements are skipped, missing entries become empty.
  // [1, {"uid": h'01', "sign": h'02', "x": 5}]
  plain().exec("INSERT INTO _ds_log VALUES (x'" + hash_of(9).to_hex() + "', NULL, x'" + hash_of(9).to_hex() +
               "', NULL, 1, 1, x'a0', x'8201a3637569644101647369676e4102617805')");
  auto odd = run(db_->get_log_entry(hash_of(9)));
  ASSERT_TRUE(odd.ok()) << odd.error().to_string();
  ASSERT_TRUE((*odd)->signed_.has_value());
  ASSERT_EQ((*odd)->signed_->size(), 1u);
  EXPECT_EQ((*odd)->signed_->at(0), (Signature{Bytes{1}, std::nullopt, "", Bytes{2}, std::nullopt}));
}

TEST_F(DsDb, UndecodableRowsFailTheOperationAndTheNextOneSucceeds) {
  const std::string h = hash_of(1).to_hex();
  const std::string short_h = std::string(62, 'a');  // 31 bytes
  struct Case {
    const char *name;
    // SQL run through the plain connection, past the checks the store makes on writing, because
    // the store itself would not write such rows.
    std::string plant;
    // Runs one operation and returns its error message, or "ok" if it wrongly succeeds. The
    // lambdas capture nothing, so the coroutines hold no reference to a closure; the store they
    // take by reference outlives them.
    std::function<Task<std::string>(SqlitePersistence &)> op;
    // The whole message, or its opening part where the operation cuts it with substr because what
    // follows is the decoder's own wording. The lengths in those calls must match the text here:
    // "decode signed: " has 15 characters.
    std::string want;
  } cases[] = {
      {"log root of 31 bytes",
       "INSERT INTO _ds_log VALUES (x'" + h + "', NULL, x'" + short_h + "', NULL, 1, 1, x'a0', NULL)",
       [](SqlitePersistence &db) -> Task<std::string> {
         auto r = co_await db.get_log_entry(hash_of(1));
         co_return r.ok() ? "ok" : r.error().message;
       },
       "hash blob wrong length: 31"},
      {"signed not CBOR", "INSERT INTO _ds_log VALUES (x'" + h + "', NULL, x'" + h + "', NULL, 1, 1, x'a0', x'ff')",
       [](SqlitePersistence &db) -> Task<std::string> {
         // A lone ff is CBOR's break code and no value on its own, so decoding fails before the
         // shape of the list is looked at.
         auto r = co_await db.log_for_root(hash_of(1));
         co_return r.ok() ? "ok" : r.error().message.substr(0, 15);
       },
       "decode signed: "},
      {"signed not an array", "INSERT INTO _ds_log VALUES (x'" + h + "', NULL, x'" + h + "', NULL, 1, 1, x'a0', x'a0')",
       [](SqlitePersistence &db) -> Task<std::string> {
         // a0 is well-formed CBOR, an empty map, so this gets past the decoder and is turned down
         // for its shape. The row is valid in all other columns.
         auto r = co_await db.log_since(hash_of(1), 0);
         co_return r.ok() ? "ok" : r.error().message;
       },
       "signed not array"},
      {"document prev_edit of 31 bytes",
       "INSERT INTO _ds_documents VALUES (x'" + h + "', '{}', x'', x'" + short_h + "')",
       [](SqlitePersistence &db) -> Task<std::string> {
         auto r = co_await db.get_document(hash_of(1));
         co_return r.ok() ? "ok" : r.error().message;
       },
       "hash blob wrong length: 31"},
            // The expression indexes keep malformed JSON out, so plant JSON that does not convert.
      {"document JSON not convertible", "INSERT INTO _ds_documents VALUES (x'" + h + "', '{\"a\":{\"__buf\":\"zz\"}}', x'', NULL)",
       [](SqlitePersistence &db) -> Task<std::string> {
         // The text is valid JSON, which lets the index expressions evaluate, but "zz" is not hex
         // and so cannot become a byte string.
         auto r = co_await db.get_document(hash_of(1));
         co_return r.ok() ? "ok" : r.error().message.substr(0, 17);
       },
       "doc json decode: "},
      {"document not a map", "INSERT INTO _ds_documents VALUES (x'" + h + "', '[1]', x'', NULL)",
       [](SqlitePersistence &db) -> Task<std::string> {
         auto r = co_await db.get_document(hash_of(1));
         co_return r.ok() ? "ok" : r.error().message;
       },
       "doc: document must be a CBOR map at the top level"},
      {"document row met by a query", "INSERT INTO _ds_documents VALUES (x'" + h + "', '{\"a\":{\"__buf\":\"zz\"}}', x'', NULL)",
       [](SqlitePersistence &db) -> Task<std::string> {
         // The same row as in the get_document case, met by a query: the message starts
         // differently there, so each path has its own expectation.
         auto r = co_await db.query_documents({});
         co_return r.ok() ? "ok" : r.error().message.substr(0, 5);
       },
       "doc: "},
      // A query reads every row before it decodes any: a row that does not read wins over an
      // earlier one that does not decode.
      {"query meets a luid stored as TEXT after an undecodable row",
       "INSERT INTO _ds_documents VALUES (x'" + h + "', '{\"a\":{\"__buf\":\"zz\"}}', x'', NULL);"
       "INSERT INTO _ds_documents VALUES (x'" + hash_of(2).to_hex() + "', '{}', 'text', NULL)",
       [](SqlitePersistence &db) -> Task<std::string> {
         // Index 2 counts columns from zero and is the luid. The message is about the second row,
         // although the first, planted earlier, holds a document that cannot be decoded.
         auto r = co_await db.query_documents({});
         co_return r.ok() ? "ok" : r.error().message;
       },
       "sqlite: invalid column type TEXT at index 2, name \"luid\""},
      {"query meets a document that is not UTF-8",
       "INSERT INTO _ds_documents VALUES (x'" + h + "', CAST(x'7b2261223a22ff227d' AS TEXT), x'', NULL)",
       [](SqlitePersistence &db) -> Task<std::string> {
         // The cast stores raw bytes as TEXT without checking them, and ff does not occur in
         // UTF-8. SQLite accepts such a value, so the check has to happen on reading.
         auto r = co_await db.query_documents({});
         co_return r.ok() ? "ok" : r.error().message;
       },
       "sqlite: invalid UTF-8 in column doc"},
      {"query meets a hash of 31 bytes", "INSERT INTO _ds_documents VALUES (x'" + short_h + "', '{}', x'', NULL)",
       [](SqlitePersistence &db) -> Task<std::string> {
         auto r = co_await db.query_documents({});
         co_return r.ok() ? "ok" : r.error().message;
       },
       "hash blob wrong length: 31"},
      {"query meets a prev_edit of 31 bytes after a good row",
       "INSERT INTO _ds_documents VALUES (x'" + hash_of(2).to_hex() + "', '{}', x'01', NULL);"
       "INSERT INTO _ds_documents VALUES (x'" + h + "', '{}', x'', x'" + short_h + "')",
       [](SqlitePersistence &db) -> Task<std::string> {
         // One bad row fails the whole query. The good row before it is not handed out as a
         // partial result, which a caller could take for the complete set.
         auto r = co_await db.query_documents({});
         co_return r.ok() ? "ok" : r.error().message;
       },
       "hash blob wrong length: 31"},
      {"luid stored as TEXT", "INSERT INTO _ds_documents VALUES (x'" + h + "', '{}', 'text', NULL)",
       [](SqlitePersistence &db) -> Task<std::string> {
         auto r = co_await db.get_document(hash_of(1));
         co_return r.ok() ? "ok" : r.error().message.substr(0, 8);
       },
       "sqlite: "},
      {"ban of 31 bytes", "INSERT INTO _ds_bans VALUES (x'" + short_h + "')",
       [](SqlitePersistence &db) -> Task<std::string> {
         auto r = co_await db.list_bans();
         co_return r.ok() ? "ok" : r.error().message;
       },
       "hash blob wrong length: 31"},
      {"trash group of 31 bytes",
       "INSERT INTO _ds_trash VALUES (x'" + h + "', '{}', x'', NULL, NULL, x'', 1, x'" + short_h + "')",
       [](SqlitePersistence &db) -> Task<std::string> {
         auto r = co_await db.list_trash();
         co_return r.ok() ? "ok" : r.error().message;
       },
       "hash blob wrong length: 31"},
      {"trash doc an array", "INSERT INTO _ds_trash VALUES (x'" + h + "', '[1]', x'', NULL, NULL, x'', 1, x'" + h + "')",
       [](SqlitePersistence &db) -> Task<std::string> {
         auto r = co_await db.get_trash(hash_of(1));
         co_return r.ok() ? "ok" : r.error().message.substr(0, 11);
       },
       "trash doc: "},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from empty tables; a row left from the case before could fail the
    // operation first and give the wrong message.
    plain().exec("DELETE FROM _ds_log; DELETE FROM _ds_documents; DELETE FROM _ds_bans; DELETE FROM _ds_trash;");
    plain().exec(c.plant);
    EXPECT_EQ(run(c.op(*db_)), c.want);
    // The connection and its mutex survive: the next operation works.
    ASSERT_TRUE(run(db_->ban_root(hash_of(0x42))).ok());
    EXPECT_TRUE(*run(db_->is_banned(hash_of(0x42))));
  }
}

TEST_F(DsDb, TrashRowsReplaceWholeAndBansAreASet) {
  TrashEntry t{hash_of(1), doc_of(cbor_text_map({{"p", bin({7})}})), Bytes{1, 2, 3}, std::nullopt, std::nullopt,
               Bytes(5, 9), 77, hash_of(0xaa)};
  ASSERT_TRUE(run(db_->put_trash(t)).ok());
  // The two absent values must be stored as SQL NULL and not as an empty BLOB or empty text, which
  // would read back as present.
  EXPECT_EQ(plain().rows("SELECT prev_edit, doc_type FROM _ds_trash")[0], (std::vector<std::string>{"NULL", "NULL"}));
  EXPECT_EQ(**run(db_->get_trash(hash_of(1))), t);

  TrashEntry t2 = t;
  t2.grp = hash_of(0xbb);
  t2.prev_edit = hash_of(3);
  t2.doc_type = "note";
  t2.deleted_at = 78;
  // The same root again, now in another group. The row is replaced in full, so the old group must
  // come up empty and the new one must hold the entry.
  ASSERT_TRUE(run(db_->put_trash(t2)).ok());
  EXPECT_EQ(*run(db_->list_trash()), std::vector<TrashEntry>{t2});
  EXPECT_TRUE(run(db_->trash_group(hash_of(0xaa)))->empty());
  EXPECT_EQ(*run(db_->trash_group(hash_of(0xbb))), std::vector<TrashEntry>{t2});
  ASSERT_TRUE(run(db_->delete_trash(hash_of(1))).ok());
  ASSERT_TRUE(run(db_->delete_trash(hash_of(1))).ok());
  EXPECT_TRUE(run(db_->list_trash())->empty());

  EXPECT_TRUE(run(db_->list_bans())->empty());
  ASSERT_TRUE(run(db_->ban_root(hash_of(4))).ok());
  ASSERT_TRUE(run(db_->ban_root(hash_of(4))).ok());
  // Banning twice succeeds and leaves one row, and lifting a ban that is not there succeeds too.
  // Callers need not ask first.
  EXPECT_EQ(*run(db_->list_bans()), std::vector<Hash>{hash_of(4)});
  ASSERT_TRUE(run(db_->unban_root(hash_of(4))).ok());
  ASSERT_TRUE(run(db_->unban_root(hash_of(4))).ok());
  EXPECT_FALSE(*run(db_->is_banned(hash_of(4))));
}

// A parent's children in the trash are found by their "parent" byte string, through its index;
// one naming it as text, or naming another document, is not its child.
TEST_F(DsDb, TrashChildrenAreTheRowsNamingTheParentAsBytes) {
  const Hash parent = hash_of(0x70);
  // The three entries differ in root and parent value alone, so nothing but the parent can explain
  // which of them is found.
  const auto trashed = [](uint8_t root, CborItem parent_value) {
    return TrashEntry{hash_of(root), doc_of(cbor_text_map({{"parent", std::move(parent_value)}})), Bytes{1}, std::nullopt,
                      std::nullopt, Bytes{2}, 5, hash_of(0xaa)};
  };
  const TrashEntry child = trashed(1, parent.to_cbor());
  const TrashEntry other = trashed(2, hash_of(0x71).to_cbor());
  // Holds the very hex digits the byte form stores, but as a plain string. The stored JSON then
  // has no __buf under parent, and the lookup path finds nothing in it.
  const TrashEntry as_text = trashed(3, CborItem::text(parent.to_hex()));
  for (const TrashEntry &e : {child, other, as_text}) ASSERT_TRUE(run(db_->put_trash(e)).ok());
  EXPECT_EQ(*run(db_->trash_children(parent)), std::vector<TrashEntry>{child});
  EXPECT_TRUE(run(db_->trash_children(hash_of(0x72)))->empty());
  EXPECT_NE(query_plan(plain().raw(), DS_TRASH_CHILDREN_SQL).find("idx_trash_parent"), std::string::npos);
}

TEST_F(DsDb, ConcurrentTasksAllLand) {
  // 8 tasks, 8 writes each, all racing for the one connection.
  auto writer = [this](int t) -> Task<std::vector<std::string>> {
    std::vector<std::string> errors;
    for (int i = 0; i < 8; ++i) {
      // Numbers run from 1 for the first write of task 0 to 64 for the last of task 7. They are
      // unique, so no write replaces another and the final count is exact.
      const uint8_t id = static_cast<uint8_t>(t * 8 + i + 1);
      StoredDocument rec{doc_of(cbor_text_map({{"n", num(id)}})), Bytes{id}, std::nullopt};
      // Only the chosen branch is evaluated, so rec is moved from on even turns alone. Each task
      // thus makes four document writes and four log writes.
      Task<PersistResult<void>> write = (i % 2) ? db_->append_log(entry(id, std::nullopt, id, i, i))
                                                : db_->put_document(hash_of(id), std::move(rec));
      auto r = co_await std::move(write);
      if (!r) errors.push_back(r.error().to_string());
      // The pause gives the other tasks a turn between writes, so their operations interleave
      // instead of running through one task after another.
      co_await rt::sleep_for(std::chrono::microseconds(50));
    }
    co_return errors;
  };
  auto all = [&]() -> Task<std::vector<std::string>> {
    std::vector<rt::JoinHandle<std::vector<std::string>>> hs;
    // All tasks are started before the first is joined. Joining inside this loop would run them
    // one by one and leave nothing to race.
    for (int t = 0; t < 8; ++t) hs.push_back(rt::spawn(writer(t)));
    std::vector<std::string> errors;
    for (auto &h : hs)
      for (auto &e : co_await h.join()) errors.push_back(e);
    co_return errors;
  };
  EXPECT_EQ(run(all()), std::vector<std::string>{});
  // 32 documents and 32 log entries. Together with the empty error list this shows that no write
  // was lost while being reported as done.
  EXPECT_EQ(plain().count("SELECT (SELECT COUNT(*) FROM _ds_documents) + (SELECT COUNT(*) FROM _ds_log)"), 64);
}

// A minimal document for tests that care whether a row is there and not what it holds: one number,
// a one-byte luid and no prev_edit.
StoredDocument small_doc(int n) { return StoredDocument{doc_of(cbor_text_map({{"n", num(n)}})), Bytes{1}, std::nullopt}; }

TEST_F(DsDb, BatchLandsWholeOrNotAtAll) {
  // Success: every write of the batch is there.
  WriteBatch ok;
  ok.put_document(hash_of(1), small_doc(1)).append_log(entry(1, std::nullopt, 1, 1, 1)).ban_root(hash_of(3));
  ASSERT_TRUE(run(db_->write_batch(std::move(ok))).ok());
  EXPECT_EQ(plain().count("SELECT (SELECT COUNT(*) FROM _ds_documents) + (SELECT COUNT(*) FROM _ds_log) + "
                          "(SELECT COUNT(*) FROM _ds_bans)"),
            3);
  // A batch with no writes is a success, so callers may build one conditionally and send it
  // without checking.
  ASSERT_TRUE(run(db_->write_batch(WriteBatch{})).ok());

  // The third statement fails in SQLite: the first two must not stay behind.
  plain().exec("DROP TABLE _ds_trash");
  WriteBatch bad;
  bad.put_document(hash_of(2), small_doc(2))
      .append_log(entry(2, std::nullopt, 2, 2, 2))
      .put_trash(TrashEntry{hash_of(1), small_doc(1).doc, {}, std::nullopt, std::nullopt, {}, 0, hash_of(9)})
      .delete_document(hash_of(1));
  auto r = run(db_->write_batch(std::move(bad)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("sqlite: no such table: _ds_trash", 0), 0u) << r.error().message;
  // One row each means document 1 and its log entry from the first batch; document 2 and its entry
  // were taken back. Document 1 is also still there because the delete queued after the failing
  // write had no effect.
  EXPECT_EQ(plain().count("SELECT COUNT(*) FROM _ds_documents"), 1);
  EXPECT_EQ(plain().count("SELECT COUNT(*) FROM _ds_log"), 1);
  EXPECT_TRUE(run(db_->get_document(hash_of(1)))->has_value());

  // A value that cannot be converted fails the batch before any statement runs.
  CborMap dup;
  dup.push_back({txt("a"), num(1)});
  dup.push_back({txt("a"), num(2)});
  WriteBatch unconvertible;
  // The delete comes first and is valid by itself. If writes ran while later ones were still being
  // converted, document 1 could be gone by the time the repeated key is found.
  unconvertible.delete_document(hash_of(1)).put_document(hash_of(4), StoredDocument{doc_of(CborItem::map(dup)), {}, {}});
  auto u = run(db_->write_batch(std::move(unconvertible)));
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().message.rfind("doc to json: ", 0), 0u);
  EXPECT_TRUE(run(db_->get_document(hash_of(1)))->has_value());

  // The connection is back in autocommit: single writes commit on their own again.
  ASSERT_TRUE(run(db_->put_document(hash_of(5), small_doc(5))).ok());
  // Documents 1 and 5. The count comes from another connection, which sees the new row only once
  // it is committed; a transaction left open by the failed batches would hide it.
  EXPECT_EQ(plain().count("SELECT COUNT(*) FROM _ds_documents"), 2);
}

// Conditions are checked inside the batch's transaction; a failed one names its row and
// leaves nothing of the batch behind, the writes before it included.
TEST_F(DsDb, BatchConditionsGateTheWholeBatch) {
  // The state the cases are written against: document 1 at prev_edit 11, document 2 a child of 1
  // with a NULL prev_edit, root 3 in the trash, and no row for 4.
  StoredDocument parent = small_doc(1);
  parent.prev_edit = hash_of(11);
  StoredDocument child{doc_of(cbor_text_map({{"parent", CborItem::bytes(hash_of(1).to_bytes())}})), Bytes{1},
                       std::nullopt};
  WriteBatch setup;
  setup.put_document(hash_of(1), parent)
      .put_document(hash_of(2), child)
      .put_trash(TrashEntry{hash_of(3), small_doc(3).doc, {}, std::nullopt, std::nullopt, {}, 0, hash_of(9)});
  ASSERT_TRUE(run(db_->write_batch(std::move(setup))).ok());

  struct Case {
    const char *what;
    std::function<void(WriteBatch &)> condition;
    // The root the error must name, or no value where the condition holds and the batch must land.
    // Each kind of condition appears with both outcomes.
    std::optional<uint8_t> fails_on;
  } cases[] = {
      {"row at its state", [](WriteBatch &b) { b.expect_document(hash_of(1), hash_of(11)); }, std::nullopt},
      {"row at another state", [](WriteBatch &b) { b.expect_document(hash_of(1), hash_of(12)); }, 1},
      {"NULL prev_edit is no match for a value", [](WriteBatch &b) { b.expect_document(hash_of(1), std::nullopt); }, 1},
      {"NULL prev_edit matches NULL", [](WriteBatch &b) { b.expect_document(hash_of(2), std::nullopt); }, std::nullopt},
      {"no row", [](WriteBatch &b) { b.expect_document(hash_of(4), std::nullopt); }, 4},
      {"live root is not trashed", [](WriteBatch &b) { b.expect_not_trashed(hash_of(1)); }, std::nullopt},
      {"trashed root", [](WriteBatch &b) { b.expect_not_trashed(hash_of(3)); }, 3},
      {"childless", [](WriteBatch &b) { b.expect_no_children(hash_of(2)); }, std::nullopt},
      {"with a child", [](WriteBatch &b) { b.expect_no_children(hash_of(1)); }, 1},
  };
  // Raised before use, so the cases write under 101 to 109. None of these is a root the conditions
  // look at, and no case can be satisfied by a row another one left.
  uint8_t key = 100;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ++key;
    const int64_t logged = plain().count("SELECT COUNT(*) FROM _ds_log");
    WriteBatch b;
    b.put_document(hash_of(key), small_doc(key));
    // The condition sits between two writes. A failure must undo the document put before it and
    // keep the log entry after it from being written; a check made after the commit would be
    // caught by the first.
    c.condition(b);
    b.append_log(entry(key, std::nullopt, key, 1, 1));
    auto r = run(db_->write_batch(std::move(b)));
    const bool put = run(db_->get_document(hash_of(key)))->has_value();
    if (!c.fails_on) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_TRUE(put);
      EXPECT_EQ(plain().count("SELECT COUNT(*) FROM _ds_log"), logged + 1);
      continue;
    }
    ASSERT_FALSE(r.ok());
    // Every kind of failed condition is reported as not_found with the root it was about, even
    // where the trouble is a row that does exist, such as a child or a trash entry.
    EXPECT_EQ(r.error(), PersistenceError::not_found(hash_of(*c.fails_on)));
    EXPECT_FALSE(put) << "the write before the condition stayed";
    EXPECT_EQ(plain().count("SELECT COUNT(*) FROM _ds_log"), logged);
    // Back in autocommit after the early way out: a single write commits on its own.
    ASSERT_TRUE(run(db_->ban_root(hash_of(key))).ok());
    EXPECT_EQ(plain().count("SELECT COUNT(*) FROM _ds_bans WHERE root = x'" + hash_of(key).to_hex() + "'"), 1);
  }
}

// ---- a process killed inside a batch --------------------------------------------------------

int g_statements_seen = 0;

// SQLite calls this as a statement starts to run, with its SQL text as the last argument. Counting
// just INSERT and DELETE leaves out the statements that open the transaction or set up the schema.
// At the third write two have already run inside the batch, and SIGKILL cannot be handled, so no
// rollback or destructor gets to clean up.
int kill_on_third_write(unsigned, void *, void *, void *x) {
  const char *sql = static_cast<const char *>(x);
  if (std::strncmp(sql, "INSERT", 6) == 0 || std::strncmp(sql, "DELETE", 6) == 0) {
    if (++g_statements_seen == 3) raise(SIGKILL);
  }
  return 0;
}

// Has the signature of an SQLite extension's entry point, so that SQLite itself calls it for each
// new connection. This is how the hook reaches the connection the store opens internally, without
// the store offering any access to it.
int arm_kill(sqlite3 *db, const char **, const sqlite3_api_routines *) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, kill_on_third_write, nullptr);
  return SQLITE_OK;
}

TEST(DsDbCrash, ProcessKilledInsideABatchLeavesTheDatabaseAsBefore) {
  TempDir dir;
  const std::string path = dir.path() + "/ds.db";
  {
    rt::Runtime r(rt::Runtime::Options{1, 4, std::chrono::milliseconds(100)});
    auto db = *r.block_on(SqlitePersistence::open(path));
    ASSERT_TRUE(r.block_on(db->put_document(hash_of(1), small_doc(1))).ok());
  }  // every runtime thread is joined: the child starts from a single-threaded copy

  // Large enough that SQLite spills pages into the database file before the commit.
  std::string big(3 << 20, 'x');
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // Must come before the store is opened, since automatic extensions apply to connections opened
    // afterwards. The cast is there because SQLite takes the entry point as a function without
    // parameters.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(arm_kill));
    rt::Runtime r(rt::Runtime::Options{1, 4, std::chrono::milliseconds(100)});
    auto db = r.block_on(SqlitePersistence::open(path));
    // Leaves with _exit, as does the end of this block, so the child never returns into the test
    // framework it was copied with. The two codes tell the cases apart in the parent's message: 2
    // if opening failed, 3 if the batch returned.
    if (!db) _exit(2);
    WriteBatch b;
    b.put_document(hash_of(2), StoredDocument{doc_of(cbor_text_map({{"big", CborItem::text(big)}})), {}, {}})
        .put_document(hash_of(1), StoredDocument{doc_of(cbor_text_map({{"big", CborItem::text(big)}})), {}, {}})
        .append_log(entry(3, std::nullopt, 3, 3, 3));
    (void)r.block_on((*db)->write_batch(std::move(b)));
    _exit(3);  // the kill never came
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  // A journal left on disk shows that the kill fell inside the open transaction. This has to be
  // checked before the file is opened again, because SQLite rolls such a journal back on the next
  // access and then removes it.
  EXPECT_TRUE(std::filesystem::exists(path + "-journal")) << "killed outside the transaction";

  PlainDb plain(path);
  // The first read through this connection triggers the rollback. What remains is document 1 with
  // its old content, {"n":1}, and no trace of document 2.
  EXPECT_EQ(plain.rows("SELECT hex(hash), doc FROM _ds_documents"),
            (std::vector<std::vector<std::string>>{{"0101010101010101010101010101010101010101010101010101010101010101",
                                                     "{\"n\":1}"}}));
  EXPECT_EQ(plain.count("SELECT COUNT(*) FROM _ds_log"), 0);
  // The rows could look right while pages elsewhere are damaged, so SQLite is asked to check the
  // whole file; a single "ok" row is its answer when it finds nothing wrong.
  EXPECT_EQ(plain.rows("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
}

}  // namespace

}  // namespace sqlite_test
