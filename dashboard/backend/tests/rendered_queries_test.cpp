// The four reads of "rendered.db" as the page makes them, over tables filled by hand with the
// rows the renderer could leave behind: odd times, JSON that does not parse, missing tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dashboard/backend/rendered_queries.hpp"
#include "dashboard/backend/tests/support/backend_fixture.hpp"
#include "document-store/persistence/sqlite_stmt.hpp"

namespace vorn::dashboard {
namespace rendered_queries_test {

namespace {

using namespace vorn::test;

// Columns shared by the "contact" tables that two of the tests below create; it goes straight
// after the table name, so it brings its own parentheses.
const std::string kDocTable = "(hash BLOB PRIMARY KEY, content TEXT NOT NULL)";

// The identities: inserted in this order, so table order is 01, 02, 03, ...
const char *const kIdentities = R"sql(
CREATE TABLE identity (hash BLOB PRIMARY KEY, uid BLOB, luid BLOB, createdAt INTEGER, content TEXT NOT NULL);
INSERT INTO identity (hash, content) VALUES
 (x'01', '{"createdAt":5,"hosts":[{"hostId":{"__buf":"bb"}}],"name":"five","signers":[{"name":"x"},{"signerId":{"__buf":"aa"}}]}'),
 (x'02', '{"createdAt":9,"name":"nine"}'),
 (x'03', '{"name":"untimed"}'),
 (x'04', '{"createdAt":18446744073709551615,"name":"huge"}'),
 (x'05', '{"createdAt":7,"name":'),
 (x'06', '[1,2]'),
 (x'07', '{"createdAt":1.5,"name":"float","signers":"none"}  ');
)sql";

// Tables for the paging and history reads. "many" holds 120 rows, more than the clamped page of
// 100, and its hashes are random, so a page that comes back as 1,2,3,... shows table order and not
// hash order. In "identity_signers" the rows of d0 are inserted out of added_at order with two odd
// contents among them, e0 belongs to another document, and f0 pairs a text row with a blob.
const char *const kDocuments = R"sql(
CREATE TABLE note (hash BLOB PRIMARY KEY, content TEXT NOT NULL);
INSERT INTO note VALUES (x'11', '{"i":1}'), (x'12', '{"i":2}'), (x'13', '{"i":3}'), (x'14', '{"i":4}'), (x'15', '{"i":5}');
CREATE TABLE many (hash BLOB PRIMARY KEY, content TEXT NOT NULL);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)
  INSERT INTO many SELECT randomblob(8), '{"i":' || i || '}' FROM n;
CREATE TABLE timed (hash BLOB PRIMARY KEY, content TEXT NOT NULL);
INSERT INTO timed VALUES (x'21', '{"i":1,"time":1}'), (x'22', '{"i":2}'), (x'23', '{"i":3,"time":3.5}'),
 (x'24', '{"i":4,"time":2}'), (x'25', 'not json'), (x'26', '{"i":6,"time":"9"}');
CREATE TABLE my_type (hash BLOB PRIMARY KEY, content TEXT NOT NULL);
INSERT INTO my_type VALUES (x'31', '{"i":31,"tag":{"__buf":"0a0b"}}');
CREATE TABLE identity_signers (doc_hash BLOB NOT NULL, key TEXT NOT NULL, added_at INTEGER NOT NULL,
  added_by BLOB, removed_at INTEGER, removed_by BLOB, row TEXT NOT NULL);
INSERT INTO identity_signers (doc_hash, key, added_at, removed_at, removed_by, row) VALUES
 (x'd0', 'aa', 20, NULL, NULL, '{"name":"b","signerId":{"__buf":"aa"}}'),
 (x'd0', 'bb', 10, 30, x'cc', '{"name":"a","removedBy":"old","signerId":{"__buf":"bb"}}'),
 (x'd0', 'xx', 15, NULL, NULL, '{"broken'),
 (x'd0', 'yy', 40, NULL, NULL, '[1]'),
 (x'e0', 'zz', 5, NULL, NULL, '{"signerId":"zz"}'),
 (x'f0', 'ok', 1, NULL, NULL, '{"fine":true}'),
 (x'f0', 'blob', 2, NULL, NULL, x'7b7d');
)sql";

// Runs a script on the backend's own connection while holding its mutex, which is released on
// return, before the test makes its next query. The scripts use plain CREATE TABLE, so filling the
// same table twice in one backend fails.
void fill(DashboardBackend &b, const char *sql) {
  auto guard = b.rendered.db->mu.lock_blocking();
  auto done = sql_exec_script(b.rendered.db->raw(), sql);
  // A failed ASSERT leaves only this function, which must return void for it; the calling test
  // goes on and then fails on its own expectations too.
  ASSERT_TRUE(done) << done.error();
}

CborItem B(std::initializer_list<uint8_t> bytes) { return CborItem::bytes(Bytes(bytes)); }

// The "i" of every record of a "schema.documents" reply, comma-separated, or the reply's text.
std::string numbers(DashboardBackend &b, CborItem args) {
  // Errors come back as text in the place of the numbers, so one table of cases can expect either
  // "3,4" or "err 400 ...".
  auto reply = b.page.final_reply(b.send("schema.documents", std::move(args)));
  if (!reply) return "none";
  const CborItem *data = reply->get("data");
  // An error reply has no "ack", so its description is returned whole. An empty array passes this
  // check and ends as "", which is what the cases for a missing table or a skip past the end
  // expect.
  if (!reply->get("ack") || !data || !data->is_array()) return PageSink::describe(*reply);
  std::string out;
  for (const CborItem &record : data->as_array()) {
    const CborItem *hash = record.get("hash");
    const CborItem *i = record.get("i");
    // Looking at entry 0 needs a map that is not empty; the found hash guarantees that, so the
    // order of these conditions matters. The hash must be bytes and also the first key, otherwise
    // the returned text matches no case.
    if (!hash || !hash->is_bytes() || record.as_map()[0].key.as_text() != "hash") return "record without leading bytes hash";
    if (!out.empty()) out += ',';
    // A record whose "i" is missing or not an integer still takes its place as "?", so it cannot
    // drop out of the comparison unnoticed.
    out += i && i->is_integer() ? int128_to_string(i->as_integer()) : "?";
  }
  return out;
}

// The expected text for a page of consecutive records, both ends included: run(1, 3) is "1,2,3".
// It has the same form as the result of numbers().
std::string run(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (!out.empty()) out += ',';
    out += std::to_string(i);
  }
  return out;
}

TEST(RenderedQueries, IdentityReadsOverHandFilledRows) {
  DashboardBackend b;
  ASSERT_TRUE(b.start_with_kernel(nullptr));
  // The identity table does not exist yet, as fill() creates it below. A missing table reads as an
  // empty list and as an unknown identity, not as a database error.
  EXPECT_EQ(b.call("identity.list", A({})), "ok []");
  EXPECT_EQ(b.call("identity.get", A({B({1})})), "err 404 Identity not found");
  fill(b, kIdentities);

  // Row 01 has two signers, but only the second has a signerId, so signerIds holds just "aa"; the
  // "__buf" wrappers come out as plain hex text.
  const std::string five = "{\"hash\": \"01\", \"name\": \"five\", \"signerIds\": [\"aa\"], \"hosts\": [{\"hostId\": \"bb\"}], "
                           "\"createdAt\": 5}";
  // Sorted by createdAt, newest first: 9, then 5, then the rows that count as 0 in table order,
  // 03, 04, 06, 07. 18446744073709551615 does not fit a signed 64-bit integer and 1.5 is no
  // integer, so both become 0. Row 06 is an array and gets every default; row 07 has text for
  // signers, which gives an empty list, and its trailing spaces do no harm. Row 05 is cut off and
  // does not appear.
  const std::string list = "ok [{\"hash\": \"02\", \"name\": \"nine\", \"signerIds\": [], \"hosts\": [], \"createdAt\": 9}, " +
                           five +
                           ", {\"hash\": \"03\", \"name\": \"untimed\", \"signerIds\": [], \"hosts\": [], \"createdAt\": 0}"
                           ", {\"hash\": \"04\", \"name\": \"huge\", \"signerIds\": [], \"hosts\": [], \"createdAt\": 0}"
                           ", {\"hash\": \"06\", \"name\": \"\", \"signerIds\": [], \"hosts\": [], \"createdAt\": 0}"
                           ", {\"hash\": \"07\", \"name\": \"float\", \"signerIds\": [], \"hosts\": [], \"createdAt\": 0}]";
  struct Case {
    const char *what;
    const char *op;
    CborItem args;
    std::string want;
  };
  // identity.list takes whatever args it is given, while identity.get insists on an array with the
  // uid as bytes. The two also differ on row 04: the list shows its time as 0, the single read
  // copies the full number. An identity whose content does not parse is answered like one that
  // does not exist.
  const Case cases[] = {
      {"newest first, 0 keys in table order, unparsable left out", "identity.list", M({{T("ignored"), I(1)}}), list},
      {"bytes read as hex, signers as stored", "identity.get", A({B({1})}),
       "ok {\"hash\": \"01\", \"uid\": \"01\", \"name\": \"five\", \"signers\": [{\"name\": \"x\"}, {\"signerId\": "
       "\"aa\"}], \"hosts\": [{\"hostId\": \"bb\"}], \"time\": 5}"},
      {"time copied whatever its range", "identity.get", A({B({4})}),
       "ok {\"hash\": \"04\", \"uid\": \"04\", \"name\": \"huge\", \"signers\": [], \"hosts\": [], \"time\": "
       "18446744073709551615}"},
      {"content not a map", "identity.get", A({B({6})}),
       "ok {\"hash\": \"06\", \"uid\": \"06\", \"name\": \"\", \"signers\": [], \"hosts\": [], \"time\": 0}"},
      {"invalid JSON", "identity.get", A({B({5})}), "err 404 Identity not found"},
      {"no such row", "identity.get", A({B({9})}), "err 404 Identity not found"},
      {"args not an array", "identity.get", M({}), "err 400 args must be an array"},
      {"no uid", "identity.get", A({}), "err 400 missing arg 0 (uid)"},
      {"uid as text", "identity.get", A({T("01")}), "err 400 arg 0 (uid) must be bytes"},
  };
  for (const Case &c : cases) EXPECT_EQ(b.call(c.op, c.args), c.want) << c.what;
}

TEST(RenderedQueries, DocumentPagesAndTemporalHistory) {
  DashboardBackend b;
  ASSERT_TRUE(b.start_with_kernel(nullptr));
  fill(b, kDocuments);
  struct Case {
    const char *what;
    CborItem args;
    std::string want;
  };
  // A page is 20 records by default and at most 100; a negative skip or limit counts as 0, and a
  // limit that is not an integer leaves the default. For "timed" the sort keys are 3.5, 2 and 1
  // for records 3, 4 and 1, then 0 for 2 and 6 in table order, which gives 3,4,1,2,6. Record 6
  // would come first if its text "9" were read as a number. The row that is not JSON is left out.
  const Case documents[] = {
      {"default limit", A({T("many")}), run(1, 20)},
      {"limit clamped", A({T("many"), M({{T("limit"), I(500)}})}), run(1, 100)},
      {"float limit ignored", A({T("many"), M({{T("limit"), CborItem::floating(2.0)}})}), run(1, 20)},
      {"later key wins", A({T("note"), M({{T("limit"), I(1)}, {T("limit"), I(3)}})}), "1,2,3"},
      {"limit 0", A({T("note"), M({{T("limit"), I(0)}})}), ""},
      {"negative limit", A({T("note"), M({{T("limit"), I(-3)}})}), ""},
      {"skip and limit", A({T("note"), M({{T("skip"), I(2)}, {T("limit"), I(2)}})}), "3,4"},
      {"skip past the end", A({T("note"), M({{T("skip"), I(9)}})}), ""},
      {"negative skip", A({T("note"), M({{T("skip"), I(-4)}, {T("limit"), I(1)}})}), "1"},
      {"opts not a map", A({T("note"), A({I(1)})}), "1,2,3,4,5"},
      {"newest time first, untimed and text time as 0", A({T("timed")}), "3,4,1,2,6"},
      {"dash sanitized", A({T("my-type")}), "31"},
      {"space sanitized", A({T("my type")}), "31"},
      {"no table", A({T("absent")}), ""},
      {"no type", A({}), "err 400 missing arg 0 (type)"},
      {"type not text", A({I(5)}), "err 400 arg 0 (type) must be a string"},
      {"args not an array", M({}), "err 400 args must be an array"},
  };
  for (const Case &c : documents) EXPECT_EQ(numbers(b, c.args), c.want) << c.what;
  // The whole record this time, as numbers() looks only at "hash" and "i": the hash stays bytes,
  // while a "__buf" inside the content becomes hex text.
  EXPECT_EQ(b.call("schema.documents", A({T("my_type")})), "ok [{\"hash\": h'1 bytes', \"i\": 31, \"tag\": \"0a0b\"}]");

  // By added_at the rows of d0 are bb (10), xx (15, broken and dropped), aa (20) and yy (40). For
  // bb the removed_by column replaces "old" where removedBy already stands, and removedAt is added
  // at the end. Row aa was not removed and gains neither key; the array in yy passes through
  // unchanged. Here "__buf" values come out as bytes, unlike in schema.documents.
  const std::string history =
      "ok [{\"name\": \"a\", \"removedBy\": h'1 bytes', \"signerId\": h'1 bytes', \"removedAt\": 30}, "
      "{\"name\": \"b\", \"signerId\": h'1 bytes'}, [1]]";
  // Text that does not parse costs only its own row, but a row stored as a blob empties the whole
  // answer: f0 has a good row as well and still gives []. A missing table and a document without
  // rows look the same to the page.
  const Case temporal[] = {
      {"oldest first, removal set in place or appended, bad row left out", A({T("identity_signers"), B({0xd0})}),
       history},
      {"name sanitized", A({T("identity-signers"), B({0xd0})}), history},
      {"one row of the wrong class empties the answer", A({T("identity_signers"), B({0xf0})}), "ok []"},
      {"no rows", A({T("identity_signers"), B({0x99})}), "ok []"},
      {"no table", A({T("absent"), B({0xd0})}), "ok []"},
      {"no doc hash", A({T("identity_signers")}), "err 400 missing arg 1 (docHash)"},
      {"doc hash as text", A({T("identity_signers"), T("d0")}), "err 400 arg 1 (docHash) must be bytes"},
      {"table not text", A({B({1}), B({0xd0})}), "err 400 arg 0 (table) must be a string"},
  };
  for (const Case &c : temporal) EXPECT_EQ(b.call("schema.temporal", c.args), c.want) << c.what;
}

TEST(RenderedQueries, LookupsForOtherParts) {
  DashboardBackend b;
  ASSERT_TRUE(b.start_with_kernel(nullptr));
  const Bytes owner(32, 0xab);
  EXPECT_TRUE(rt::block_on(read_contacts(b.rendered.db, owner)).empty()) << "no contact table yet";
  fill(b, kIdentities);
  std::string lower, upper;
  // 32 times "ab" is the 64-digit hex form of the owner's 32 bytes of 0xab.
  for (int i = 0; i < 32; ++i) {
    lower += "ab";
    upper += "AB";
  }
  // The digits of 40 + n are read as hex in the blob literal, so row 1 has the hash x'41'. The
  // content goes between single quotes as it is and must not contain one.
  auto row = [](int n, const std::string &content) {
    return "(x'" + std::to_string(40 + n) + "', '" + content + "')";
  };
  // Only rows 1 and 7 name the owner, once as "__buf" and once as plain hex. The others must be
  // passed over without an error: upper-case hex, a number, no uid, broken JSON, and another owner
  // of the same length.
  const std::string sql = "CREATE TABLE contact " + kDocTable + "; INSERT INTO contact VALUES " +
                          row(1, "{\"name\":\"as bytes\",\"uid\":{\"__buf\":\"" + lower + "\"}}") + "," +
                          row(2, "{\"name\":\"upper\",\"uid\":{\"__buf\":\"" + upper + "\"}}") + "," +
                          row(3, "{\"name\":\"number\",\"uid\":5}") + "," + row(4, "{\"name\":\"no uid\"}") + "," +
                          row(5, "broken") + "," + row(6, "{\"name\":\"other\",\"uid\":\"" + std::string(64, 'a') + "\"}") +
                          "," + row(7, "{\"name\":\"as text\",\"uid\":\"" + lower + "\"}") + ";";
  fill(b, sql.c_str());

  std::vector<std::string> names;
  for (const CborItem &c : rt::block_on(read_contacts(b.rendered.db, owner))) names.push_back(c.get("name")->as_text());
  EXPECT_EQ(names, (std::vector<std::string>{"as bytes", "as text"}));

  // A direct read by other backend code, without the page's argument checks: signers come back as
  // stored, with "__buf" already turned into hex text.
  auto found = rt::block_on(read_identity(b.rendered.db, Bytes{1}));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found->get("signers"), A({M({{T("name"), T("x")}}), M({{T("signerId"), T("aa")}})}));
  EXPECT_FALSE(rt::block_on(read_identity(b.rendered.db, Bytes{5}))) << "content that does not parse";
  EXPECT_FALSE(rt::block_on(read_identity(b.rendered.db, Bytes{8}))) << "no row";
}

// Rows of other owners are passed over on their raw text; these rows are the ones where that
// text alone would mislead: escapes, the owner named elsewhere, contents that do not read.
TEST(RenderedQueries, ContactLookupsReadEscapesAndSkipOthers) {
  DashboardBackend b;
  ASSERT_TRUE(b.start_with_kernel(nullptr));
  // 64 equal hex digits are the text form of 32 equal bytes, so id('1') and uid(0x11) name the
  // same owner.
  auto id = [](char c) { return std::string(64, c); };
  auto uid = [](uint8_t v) { return Bytes(32, v); };
  const std::string c = "cd" + id('c').substr(2);  // the contact asked for: cdcccc...
  std::string rows;
  int n = 0;
  // Takes an SQL expression and not bare JSON, so that a row can also be a CAST or a
  // concatenation; text() adds the quotes for the ordinary ones. Hashes run from x'50' upwards.
  auto row = [&](const std::string &content) {
    rows += std::string(rows.empty() ? "" : ",") + "(x'" + std::to_string(50 + n++) + "', " + content + ")";
  };
  auto text = [](const std::string &json) { return "'" + json + "'"; };
  row(text("{\"name\":\"escaped owner\",\"uid\":\"\\u0031" + id('1').substr(1) + "\",\"contactUid\":\"" + c + "\"}"));
  row(text("{\"name\":\"escaped contact\",\"uid\":\"" + id('2') + "\",\"contactUid\":\"\\u0063" + c.substr(1) + "\"}"));
  row(text("{\"name\":\"both as bytes\",\"uid\":{\"__buf\":\"" + id('3') + "\"},\"contactUid\":{\"__buf\":\"" + c + "\"}}"));
  // This row and the next both contain the ids of 4 and e with the roles swapped, so each owner
  // must get only the row where its id is the uid. The contact asked for appears here only in
  // "note".
  row(text("{\"name\":\"contact elsewhere\",\"uid\":\"" + id('4') + "\",\"contactUid\":\"" + id('e') + "\",\"note\":\"" + c + "\"}"));
  row(text("{\"name\":\"owner as contact\",\"uid\":\"" + id('e') + "\",\"contactUid\":\"" + id('4') + "\"}"));
  row(text("{\"name\":\"contact in upper case\",\"uid\":\"" + id('5') + "\",\"contactUid\":\"CD" + c.substr(2) + "\"}"));
  // A TEXT column keeps a blob as a blob, so this content is of the wrong class even though its
  // JSON names owner and contact.
  row("CAST(" + text("{\"name\":\"blob\",\"uid\":\"" + id('6') + "\",\"contactUid\":\"" + c + "\"}") + " AS BLOB)");
  // The byte 0xff cannot occur in UTF-8, so this text is invalid although the rest of it would
  // match.
  row(text("{\"name\":\"bad utf-8 ") + " || CAST(x'ff' AS TEXT) || " +
      text("\",\"uid\":\"" + id('6') + "\",\"contactUid\":\"" + c + "\"}"));
  row(text("{\"name\":\"escaped key\",\"u\\u0069d\":\"" + id('7') + "\",\"contactUid\":\"" + c + "\"}"));
  fill(b, ("CREATE TABLE contact " + kDocTable + "; INSERT INTO contact VALUES " + rows + ";").c_str());

  // contacts lists the names read_contacts must return for the owner; names_c says whether
  // contacts_name must find the contact c among them. They part where an owner has a contact, but
  // not this one: for 0x55 the row is returned, yet "CD..." is not equal to "cd...".
  const struct {
    const char *what;
    Bytes owner;
    std::vector<std::string> contacts;
    bool names_c;
  } cases[] = {
      {"owner written with an escape", uid(0x11), {"escaped owner"}, true},
      {"contact written with an escape", uid(0x22), {"escaped contact"}, true},
      {"both as byte strings", uid(0x33), {"both as bytes"}, true},
      {"contact named outside contactUid", uid(0x44), {"contact elsewhere"}, false},
      {"owner named only as someone's contact", uid(0xee), {"owner as contact"}, false},
      {"contact differs in case", uid(0x55), {"contact in upper case"}, false},
      {"a blob and a text that is not UTF-8", uid(0x66), {}, false},
      {"key written with an escape", uid(0x77), {"escaped key"}, true},
  };
  // Both lookups run over the same rows for each owner, so a shortcut on the raw text that goes
  // wrong in just one of them still shows. The owner is passed as bytes, the contact as lower-case
  // hex text.
  for (const auto &k : cases) {
    std::vector<std::string> names;
    for (const CborItem &v : rt::block_on(read_contacts(b.rendered.db, k.owner))) names.push_back(v.get("name")->as_text());
    EXPECT_EQ(names, k.contacts) << k.what;
    EXPECT_EQ(rt::block_on(contacts_name(b.rendered.db, k.owner, c)), k.names_c) << k.what;
  }
  EXPECT_FALSE(rt::block_on(contacts_name(b.rendered.db, uid(0x99), c))) << "an owner without contacts";
}

}  // namespace
}  // namespace rendered_queries_test
}  // namespace vorn::dashboard
