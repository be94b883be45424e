// The document inspector's reads on a store over real files: paged histories with their full
// count, the inspection of fresh, edited and log-less documents, and the edit records.
#include <gtest/gtest.h>

#include "app-base/debug_endpoints.hpp"
#include "app-base/ds_endpoints.hpp"
#include "app-base/tests/support/endpoint_session.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn::appbase {
namespace debug_endpoints_test {

namespace {

using namespace vorn::testing;
using testing::EndpointFixture;
using testing::EndpointSession;

// The identity the test page passes to document.add and document.edit. The tests expect it back as
// the document's owner, its luid and the uid of its signatures.
const Bytes U(32, 0x55);

// Keeps the map's own entry order and any repeated key, so comparing the result also pins the
// order in which a reply lists its entries.
std::vector<std::string> keys_of(const CborItem &map) {
  std::vector<std::string> out;
  for (const CborEntry &e : map.as_map()) out.push_back(e.key.as_text());
  return out;
}

// Edit hashes in the order the page lists them. An edit without a "hash" would be dereferenced as
// null, so this suits edit records alone.
std::vector<Bytes> hashes_of(const CborItem &edits) {
  std::vector<Bytes> out;
  for (const CborItem &e : edits.as_array()) out.push_back(e.get("hash")->as_bytes());
  return out;
}

// A null state goes through as a null item instead of being asked for its title, so it shows up in
// a failed comparison.
std::vector<CborItem> titles_of(const CborItem &states) {
  std::vector<CborItem> out;
  for (const CborItem &s : states.as_array()) out.push_back(s.is_null() ? s : *s.get("title"));
  return out;
}

class DebugEndpoints : public EndpointFixture {
 protected:
  void SetUp() override {
    EndpointFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function alone. Without this check the
    // registrations below would run on a fixture that is half set up.
    if (HasFatalFailure()) return;
    // The debug endpoints read what is stored; the document endpoints are here so that tests can
    // create and edit through the same store.
    register_document_endpoints(server, shared_store(), bus);
    register_debug_endpoints(server, shared_store());
    // The genesis state: title "a", with a write rule that lets the later edits through. The reply
    // is the new document's hash, which names it in every later request.
    CborItem made = page.ok("document.add", A({B(U), T("note"), M({{"title", T("a")}, {"write", M({{"*", T("any")}})}})}));
    h = *Hash::from_bytes(ByteView(made.as_bytes()));
  }
  // Sets the title through the page and returns the new edit's hash, which the tests match against
  // the "hash" of edit records.
  Bytes edit(const std::string &title) {
    return page.ok("document.edit", A({B(U), B(h.to_bytes()), M({{"$set", M({{"title", T(title)}})}})})).as_bytes();
  }
  CborItem hb() const { return B(h.to_bytes()); }

  // Constructed before SetUp registers the endpoints, so requests may go out from SetUp on, not
  // earlier.
  EndpointSession page{server};
  Hash h;
};

TEST_F(DebugEndpoints, EditsComePagedNewestFirstBesideTheStateEachMade) {
  // The initializers run left to right, so "b" is made before "c". With the genesis, the history
  // newest first is c (e2), b (e1), a.
  const Bytes e1 = edit("b"), e2 = edit("c");
  // Limit 2, offset 1: the page skips c and takes b and a. The genesis state has no edit of its
  // own, so two states stand beside the single edit e1, while editCount still tells the full 2.
  CborItem page_of_one = page.ok("debug.document.edits", A({hb(), I(2), I(1)}));
  EXPECT_EQ(keys_of(page_of_one), (std::vector<std::string>{"original", "states", "edits", "editCount"}));
  EXPECT_EQ(*page_of_one.get("editCount"), I(2));
  EXPECT_EQ(hashes_of(*page_of_one.get("edits")), std::vector<Bytes>{e1});
  EXPECT_EQ(titles_of(*page_of_one.get("states")), (std::vector<CborItem>{T("b"), T("a")}));
  EXPECT_EQ(*page_of_one.get("original")->get("title"), T("a"));

  struct Case {
    const char *name;
    CborItem args;
    std::vector<Bytes> edits;
    std::vector<CborItem> titles;
  };
  // Limits that are negative, not integers or too large for 64 bits act like a missing one, and a
  // negative offset acts like 0. Limit and offset count states: offset 2 passes c and b and leaves
  // the genesis, a state without an edit.
  const std::vector<Case> cases = {
      {"defaults", A({hb()}), {e2, e1}, {T("c"), T("b"), T("a")}},
      {"negative limit", A({hb(), I(-1)}), {e2, e1}, {T("c"), T("b"), T("a")}},
      {"text limit", A({hb(), T("x")}), {e2, e1}, {T("c"), T("b"), T("a")}},
      {"float limit", A({hb(), CborItem::floating(1.5)}), {e2, e1}, {T("c"), T("b"), T("a")}},
      {"limit past 64 bits", A({hb(), CborItem::integer(Int128(1) << 64)}), {e2, e1}, {T("c"), T("b"), T("a")}},
      {"limit 0", A({hb(), I(0)}), {}, {}},
      {"limit 1", A({hb(), I(1)}), {e2}, {T("c")}},
      {"offset 2 reaches the genesis", A({hb(), I(5), I(2)}), {}, {T("a")}},
      {"offset past the end", A({hb(), I(5), I(9)}), {}, {}},
      {"negative offset", A({hb(), I(1), I(-3)}), {e2}, {T("c")}},
  };
  for (const Case &c : cases) {
    CborItem v = page.ok("debug.document.edits", c.args);
    EXPECT_EQ(*v.get("editCount"), I(2)) << c.name;
    EXPECT_EQ(hashes_of(*v.get("edits")), c.edits) << c.name;
    EXPECT_EQ(titles_of(*v.get("states")), c.titles) << c.name;
  }
}

// Large changes page by size: each page stays within the bound, holds one edit at least, and
// asking on from the edits it got walks the whole history in order.
TEST_F(DebugEndpoints, PagesOfLargeEditsStayWithinTheirBytesAndWalkTheWholeHistory) {
  const size_t big = 2'621'440;  // 2.5 MiB
  std::vector<Bytes> made;  // newest first
  // Eight edits, 'b' to 'i', each title filled with its own letter so that every edit changes the
  // document. Inserting at the front keeps the list newest first, like the pages.
  for (char c = 'b'; c < 'j'; ++c) made.insert(made.begin(), edit(std::string(big, c)));
  // Each change is carried twice, in its edit and in the state it made: 8 * 2 * 2,621,440 is
  // 41,943,040 bytes. If that fitted the bound, one page could hold everything and the test would
  // show nothing.
  ASSERT_GT(made.size() * 2 * big, MAX_VERSIONS_PAGE_BYTES);

  // The bound covers the whole inspection, so the document shown beside the history has to fit in
  // the same bytes, and one edit must still find room.
  CborItem inspected = page.ok("debug.document.inspect", A({hb()}));
  EXPECT_LE(encoded_cbor_size(inspected), MAX_VERSIONS_PAGE_BYTES);
  EXPECT_FALSE(inspected.get("versions")->get("edits")->as_array().empty());

  std::vector<Bytes> walked;
  size_t pages = 0;
  // Every page should bring at least one edit, so eight requests are enough; the second condition
  // ends the loop if they are not. Once the walk is complete the first condition fails and pages
  // is not raised again.
  while (walked.size() < made.size() && pages++ < made.size()) {
    // The offset is the number of edits already received. Limit 50 is above the eight edits, so
    // the size bound is what cuts each page.
    CborItem v = page.ok("debug.document.edits", A({hb(), I(50), I(static_cast<int64_t>(walked.size()))}));
    EXPECT_LE(encoded_cbor_size(v), MAX_VERSIONS_PAGE_BYTES);
    EXPECT_EQ(*v.get("editCount"), I(static_cast<int64_t>(made.size())));
    const std::vector<Bytes> got = hashes_of(*v.get("edits"));
    // An empty page would leave the offset where it is and the same request would be repeated, so
    // the test stops here.
    ASSERT_FALSE(got.empty()) << "a page after " << walked.size() << " edits";
    // Each edit with the state it made; the genesis state may close the last page.
    const size_t states = v.get("states")->as_array().size();
    EXPECT_TRUE(states == got.size() || (states == got.size() + 1 && walked.size() + got.size() == made.size()));
    walked.insert(walked.end(), got.begin(), got.end());
  }
  // Proves that the history really was split by size; a single page would satisfy the other checks
  // too.
  EXPECT_GT(pages, 1u);
  EXPECT_EQ(walked, made);
}

TEST_F(DebugEndpoints, AnEditRecordIsTheWholeStoredEditWithItsLogFields) {
  const std::string long_title(6000, 'x');  // larger than any one read buffer
  const Bytes e1 = edit(long_title);
  // Copied by value, because the reply is a temporary that is gone after this statement.
  CborItem record = page.ok("debug.document.edits", A({hb()})).get("edits")->as_array().at(0);
  // The log lists the newest change last, whereas the page puts it first: back() here and at(0)
  // above are the same edit.
  const LogEntry logged = log_for(h).back();
  const CborItem update = *record.get("update");
  EXPECT_EQ(update, M({{"$set", M({{"title", T(long_title)}})}}));
  EXPECT_EQ(*record.get("root"), hb());
  const std::vector<std::string> keys = keys_of(record);
  // The log's fields follow the edit's own entries, so just the last four keys are compared,
  // leaving the order of the edit's own keys open.
  const std::vector<std::string> tail(keys.end() - 4, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"hash", "receivedAt", "updatedAt", "signed"}));
  EXPECT_EQ(*record.get("hash"), B(e1));
  EXPECT_EQ(*record.get("receivedAt"), I(logged.received_at));
  EXPECT_EQ(*record.get("updatedAt"), I(logged.time));
  const CborItem &sig = record.get("signed")->as_array().at(0);
  EXPECT_EQ(keys_of(sig), (std::vector<std::string>{"uid", "sign", "algo", "signerId", "claim"}));
  EXPECT_EQ(*sig.get("uid"), B(U));
  EXPECT_EQ(*sig.get("signerId"), B(signer->signer_id()));
}

// Calls edit_record directly on entries built by hand, which allows contents that a store would
// not produce through the page.
TEST(EditRecord, AnEntryKeepsOnlyWhatItHas) {
  LogEntry entry;
  entry.hash.bytes.fill(3);
  entry.time = 20;
  entry.received_at = 30;
  entry.cbor = {0xff, 0x00};  // no item at all
  // With unreadable bytes the record falls back to the hash and the two times. The times differ,
  // 30 and 20, so swapping them would fail.
  EXPECT_EQ(edit_record(entry), M({{"hash", B(Bytes(32, 3))}, {"receivedAt", I(30)}, {"updatedAt", I(20)}}));

  entry.cbor = encode_cbor(A({I(1)}));  // an item, but no map
  Signature bare;
  bare.uid = Bytes(32, 1);
  bare.sign = Bytes(64, 2);
  entry.signed_ = std::vector<Signature>{bare};
  // An item that is no map adds no entries either. The signature shows its default algorithm, and
  // leaves out "signerId" and "claim", which were not set.
  EXPECT_EQ(edit_record(entry),
            M({{"hash", B(Bytes(32, 3))}, {"receivedAt", I(30)}, {"updatedAt", I(20)},
               {"signed", A({M({{"uid", B(Bytes(32, 1))}, {"sign", B(Bytes(64, 2))}, {"algo", T("ed25519")}})})}}));

  // Entries of the edit that share a name with the appended ones stay beside them.
  entry.cbor = encode_cbor(M({{"hash", I(9)}, {"update", M({})}}));
  entry.signed_.reset();
  // The first "hash" is the edit's own value 9 and the second is the appended one; a lookup by
  // name could not tell them apart, so the keys are compared as a list.
  EXPECT_EQ(keys_of(edit_record(entry)), (std::vector<std::string>{"hash", "update", "hash", "receivedAt", "updatedAt"}));
}

TEST_F(DebugEndpoints, InspectionShowsTheDocumentItsRowAndItsHistory) {
  CborItem fresh = page.ok("debug.document.inspect", A({hb()}));
  EXPECT_EQ(keys_of(fresh), (std::vector<std::string>{"hash", "type", "owner", "created", "updated", "raw", "rendered",
                                                      "share", "signed", "versions", "signatures"}));
  // Read before any edit, so it holds the creation state, and the creation time taken from it
  // serves the later checks too.
  auto stored = row(h);
  ASSERT_TRUE(stored);
  const CborItem created = I(static_cast<int64_t>(*doc_time(stored->doc)));
  EXPECT_EQ(*fresh.get("hash"), hb());
  EXPECT_EQ(*fresh.get("type"), T("note"));
  EXPECT_EQ(*fresh.get("owner"), B(U));
  EXPECT_EQ(*fresh.get("created"), created);
  EXPECT_EQ(*fresh.get("updated"), created);
  EXPECT_EQ(*fresh.get("raw"), stored->doc.item());
  EXPECT_EQ(*fresh.get("share"), CborItem::null());
  ASSERT_TRUE(fresh.get("signed")->is_array());
  EXPECT_EQ(*fresh.get("signatures"), *fresh.get("signed"));
  EXPECT_EQ(*fresh.get("signed"), *get_field(stored->doc, "signed"));
  EXPECT_EQ(*fresh.get("rendered")->get("luid"), B(U));
  EXPECT_EQ(*fresh.get("rendered")->get("title"), T("a"));
  // An unedited document has a history with a count of 0, unlike a document without a log, whose
  // "versions" is null.
  EXPECT_EQ(*fresh.get("versions")->get("editCount"), I(0));

  edit("b");
  CborItem edited = page.ok("debug.document.inspect", A({hb()}));
  // After an edit, "updated" follows the time of the newest log entry, while "raw" and "created"
  // are not compared again here.
  EXPECT_EQ(*edited.get("updated"), I(log_for(h).back().time));
  EXPECT_EQ(*edited.get("rendered")->get("title"), T("b"));
  // A page that holds no edit shows the creation time.
  EXPECT_EQ(*page.ok("debug.document.inspect", A({hb(), I(0)})).get("updated"), created);

  // Without a log there is no history, and the document still shows.
  sql_exec(ds_path_, "DELETE FROM _ds_log");
  // The document is still titled "b", but with no log entry to take a time from, "updated" goes
  // back to the creation time.
  CborItem logless = page.ok("debug.document.inspect", A({hb()}));
  EXPECT_EQ(*logless.get("versions"), CborItem::null());
  EXPECT_EQ(*logless.get("updated"), created);
  // The same missing log is an error for the edits request, which has nothing else to answer.
  const uint64_t id = page.send("debug.document.edits", A({hb()}));
  EXPECT_EQ(page.final_reply(id), test::err(id, 404, "document not found"));
}

TEST_F(DebugEndpoints, AbsentDocumentsAndMalformedArguments) {
  const Bytes unknown(32, 0x99);
  struct Case {
    std::string op;
    CborItem args;
    int64_t code;  // 0: acknowledged with null
    std::string msg;
  };
  // Rows go from the outer shape inward: array, first entry, its type, its length, then the
  // lookup. An unknown hash is acknowledged with null by debug.ds.get, but is a 404 for the two
  // document requests.
  const std::vector<Case> cases = {
      {"debug.ds.get", B(unknown), 400, "args must be array"},
      {"debug.ds.get", A({}), 400, "expected [hash: bytes]"},
      {"debug.ds.get", A({T("x")}), 400, "expected [hash: bytes]"},
      {"debug.ds.get", A({B(Bytes(31, 1))}), 400, "hash must be 32 bytes, got 31"},
      {"debug.ds.get", A({B(unknown)}), 0, ""},
      {"debug.document.edits", CborItem::null(), 400, "args must be array"},
      {"debug.document.edits", A({}), 400, "missing [hash: bytes]"},
      {"debug.document.edits", A({I(1)}), 400, "expected [hash: bytes]"},
      {"debug.document.edits", A({B(Bytes(31, 1))}), 400, "hash must be 32 bytes"},
      {"debug.document.edits", A({B(unknown)}), 404, "document not found"},
      {"debug.document.inspect", M({}), 400, "args must be array"},
      {"debug.document.inspect", A({}), 400, "missing [hash: bytes]"},
      {"debug.document.inspect", A({B(Bytes(33, 1))}), 400, "hash must be 32 bytes"},
      {"debug.document.inspect", A({B(unknown)}), 404, "document not found"},
  };
  for (const Case &c : cases) {
    const uint64_t id = page.send(c.op, c.args);
    const CborItem want = c.code == 0 ? test::ack(id, CborItem::null()) : test::err(id, c.code, c.msg);
    EXPECT_EQ(page.final_reply(id), want) << c.op << " " << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(page.ok("debug.ds.get", A({hb()})), row(h)->doc.item());
}

}  // namespace
}  // namespace debug_endpoints_test
}  // namespace vorn::appbase
