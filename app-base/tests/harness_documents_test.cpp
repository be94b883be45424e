// The page's document, schema and debug ops through the backend process's bridge: writes
// signed by an identity of its core and checked by outside implementations, the order the
// page hears them in, and every refusal with its code and text, leaving "ds.db" as it was.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app-base/tests/support/harness_page.hpp"
#include "core/tests/support/signature_verdict.h"
#include "sdk/app.hpp"

namespace vorn::test {
namespace harness_documents_test {

namespace {

inline CborItem B(const Bytes &b) { return CborItem::bytes(b); }

// Counts rows from outside the backend, on a read-only connection of its own. A table that can't
// be read gets no entry, so a lookup with [] gives 0 for it while at() throws.
std::map<std::string, int64_t> ds_counts(const std::string &path) {
  std::map<std::string, int64_t> out;
  sqlite3 *db = nullptr;
  // Read-only mode doesn't create a missing file, so a call made before the backend has made its
  // store just returns an empty map.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    for (const char *t : {"_ds_documents", "_ds_log", "_ds_trash", "_ds_bans"}) {
      sqlite3_stmt *st = nullptr;
      if (sqlite3_prepare_v2(db, (std::string("SELECT COUNT(*) FROM ") + t).c_str(), -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        out[t] = sqlite3_column_int64(st, 0);
      // Finalizing a null statement does nothing, so this also holds when the prepare failed.
      sqlite3_finalize(st);
    }
  }
  // A failed open can still hand back a handle, so the close runs on both paths.
  sqlite3_close(db);
  return out;
}

// cbor2's canonical form of the document without "signed", hashed, and of the create claim:
// two lines of hex, from an implementation other than ours.
std::vector<std::string> python_hash_and_claim(const std::string &dir, const Bytes &doc) {
  const std::string script = dir + "/canonical.py";
  // The stream is a temporary that ends with this statement, which flushes and closes the script
  // before python is started on it.
  std::ofstream(script) << "import sys, hashlib, cbor2\n"
                           "doc = cbor2.loads(bytes.fromhex(sys.argv[1]))\n"
                           "doc.pop('signed')\n"
                           "print(hashlib.sha256(cbor2.dumps(doc, canonical=True)).hexdigest())\n"
                           "claim = {'intent': 'create', 'type': doc['_type'], 'time': doc['time']}\n"
                           "print(cbor2.dumps(claim, canonical=True).hex())\n";
  std::vector<std::string> lines;
  // The document travels as one hex argument. Errors of python join its output, so a failed run
  // shows up as the wrong number of lines, with the traceback in the caller's message.
  if (FILE *p = popen(("/usr/bin/python3 " + script + " " + to_hex(ByteView(doc)) + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (fgets(buf, sizeof buf, p) != nullptr) {
      std::string line(buf);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      lines.push_back(line);
    }
    pclose(p);
  }
  return lines;
}

// Runs a fresh backend process for each test and reaches it two ways: page_ speaks over the
// process's bridge as the page would, and app_ is a separate client on the app socket, used to
// make the identity and export its key. Tests go through call() or ok(), which number the requests
// and collect the signals.
class HarnessDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.start_with_app_socket());
    auto ready = h_.next();
    ASSERT_TRUE(ready && ready->get("ready") != nullptr) << h_.stderr_text();
    auto fd = connect_unix_socket(h_.app_socket());
    ASSERT_TRUE(fd) << fd.error().display();
    auto app = app_connect(*fd, "observer", LoginOptions{{"test"}, true}, std::nullopt);
    ASSERT_TRUE(app) << app.error().display();
    app_.emplace(std::move(*app));
    // The identity is made over the app socket, not by the page. Its uid, U, is the first argument
    // of the write ops in these tests.
    auto made = rpc_call(app_->client(), "identity.create", A({T("alice")}));
    ASSERT_TRUE(made && made->get("uid") && made->get("uid")->is_bytes()) << h_.stderr_text();
    U = made->get("uid")->as_bytes();
    ASSERT_TRUE(page_.command(M({{T("init"), I(1)}})));
    // Request 1 stays open as the page's signal stream. Its "ok" is awaited below before a test
    // writes anything, so no signal of a write can come before the subscription.
    ASSERT_TRUE(page_.command(send_cmd(request("signals", 1))));
    ASSERT_EQ(page_.until(1, A({T("ok")})).size(), 1u);
  }

  // The reply to a new request, and what the page's "signals" stream heard of the store
  // meanwhile (its renders and "peer.notify").
  std::pair<CborItem, std::vector<std::string>> call(const char *op, CborItem args) {
    // The mark is taken before the request goes out, so signals of earlier calls are not counted
    // for this one.
    const size_t mark = page_.count();
    CborItem reply = page_.call(++id_, op, std::move(args));
    std::vector<std::string> heard;
    for (const CborItem &r : page_.since(mark)) {
      const CborItem *s = r.get("sig");
      const CborItem *d = r.get("data");
      if (s == nullptr || s->as_integer() != 1 || !d->is_array() || d->as_array().empty()) continue;
      // A signal is an array with its name first. Only the two names below are kept, in order of
      // arrival, so a test can compare the sequence exactly.
      const std::string name = d->as_array()[0].as_text();
      if (name == "document.changed" || name == "peer.notify") heard.push_back(name);
    }
    return {reply, heard};
  }
  // For calls that must succeed. It returns a value, so it can't use a fatal assertion: a refusal
  // is recorded as a failure and null comes back in place of the data.
  CborItem ok(const char *op, CborItem args) {
    auto [reply, heard] = call(op, std::move(args));
    const CborItem *data = reply.get("data");
    if (reply.get("ack") == nullptr || data == nullptr) {
      ADD_FAILURE() << op << ": " << ::testing::PrintToString(reply);
      return CborItem::null();
    }
    return *data;
  }
  std::string ds_path() const { return h_.state_dir + "/ds.db"; }

  // Order matters here: page_ is built from h_, and members are destroyed in reverse, so the app
  // connection and the page go before the process they talk to.
  HarnessProcess h_;
  Page page_{h_};
  std::optional<AppConnection> app_;
  Bytes U;
  // call() increments this before use, so its first request is number 2 and 1 stays with the
  // signal stream.
  uint64_t id_ = 1;
};

// Rules for a document's "write" field. The "$child" part covers notes that name the document as
// their parent, as the deletion test makes them.
CborItem note_rules() {
  return M({{T("*"), T("any")},
            {T("$delete"), T("any")},
            {T("$child"), M({{T("note"), M({{T("$create"), T("any")}, {T("*"), T("any")}})}})}});
}

// A page that reads nothing for a while, its end of the output already full with a large signal:
// the backend goes on with the page's writes, what it has for the page waiting on its own side,
// and then everything reaches the page in order.
TEST_F(HarnessDocuments, APageThatReadsNothingHoldsUpNoWrite) {
  // The signal sent next carries 262144 bytes against the 4096 asked for here, so it can't fit in
  // the output while nobody reads.
  ASSERT_TRUE(h_.shrink_output(4096));
  const Bytes large(256 * 1024, 0x5a);
  ASSERT_TRUE(h_.send(M({{T("publish"), A({T("test.large"), B(large)})}})));
  const int count = 5;
  for (int i = 0; i < count; ++i) {
    CborItem doc = M({{T("title"), T(std::to_string(i))}});
    // Sent without waiting for a reply, since waiting would read the output and end the stall.
    // Numbers 100 to 104 stay clear of the signal stream's 1.
    ASSERT_TRUE(h_.send(send_cmd(request("document.add", 100 + i, A({B(U), T("note"), doc})))));
  }
  int64_t held = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Progress is watched in the database file, because looking for replies would drain the output.
  // It polls every 50 ms for up to 20 s and stops early once all five documents are there.
  while ((held = ds_counts(ds_path())["_ds_documents"]) < count && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(held, count) << "writes stopped while the page did not read\n" << h_.stderr_text();
  // Reading starts only here. Each write's reply must still come, so what was held back was kept,
  // not dropped.
  for (int i = 0; i < count; ++i) {
    CborItem reply = page_.final_reply(100 + i);
    ASSERT_NE(reply.get("ack"), nullptr) << i << ": " << ::testing::PrintToString(reply);
  }
  bool heard_large = false;
  for (const CborItem &r : page_.of(1)) {
    const CborItem *d = r.get("data");
    // Comparing the whole payload shows that the large signal arrived complete, not cut where the
    // output filled up.
    heard_large = heard_large || (d != nullptr && d->is_array() && d->as_array().size() == 2 &&
                                  d->as_array()[0] == T("test.large") && d->as_array()[1] == B(large));
  }
  EXPECT_TRUE(heard_large);
}

TEST_F(HarnessDocuments, WritesAreSignedByTheIdentityAndHeardBeforeTheirAck) {
  auto [added, heard] = call("document.add", A({B(U), T("note"), M({{T("title"), T("a")}, {T("write"), note_rules()}})}));
  ASSERT_NE(added.get("ack"), nullptr) << ::testing::PrintToString(added) << h_.stderr_text();
  // The render is heard first, then the announcement to peers, both by the time the reply is in.
  EXPECT_EQ(heard, (std::vector<std::string>{"document.changed", "peer.notify"}));
  const Bytes H = added.get("data")->as_bytes();
  ASSERT_EQ(H.size(), 32u);

  const CborItem doc = ok("debug.ds.get", A({B(H)}));
  ASSERT_TRUE(doc.is_map());
  // The document goes out with "signed" still in it; the script removes that field before hashing,
  // because the signature is made over the hash and can't be part of it.
  auto outside = python_hash_and_claim(h_.dir, encode_cbor(doc));
  ASSERT_EQ(outside.size(), 2u) << ::testing::PrintToString(outside);
  EXPECT_EQ(outside[0], to_hex(ByteView(H))) << "the hash is SHA-256 of the canonical document without \"signed\"";
  const CborArray &sigs = doc.get("signed")->as_array();
  ASSERT_EQ(sigs.size(), 1u);
  // The claim is stored as encoded bytes, so it is compared byte for byte with the outside
  // encoding of intent, type and time.
  EXPECT_EQ(to_hex(ByteView(sigs[0].get("claim")->as_bytes())), outside[1]);
  EXPECT_EQ(*sigs[0].get("uid"), B(U));

  // The public key comes from the core through the app socket, not from the document, so the
  // signature is checked against the key the core exports for U.
  auto identity = rpc_call(app_->client(), "identity.export", A({B(U)}));
  ASSERT_TRUE(identity && identity->get("signers")) << h_.stderr_text();
  const Bytes pubkey = identity->get("signers")->as_array().at(0).get("pubkey")->as_bytes();
  EXPECT_EQ(coretest::signature_verdict(h_.dir, pubkey, H, sigs[0].get("claim")->as_bytes(),
                                        sigs[0].get("sign")->as_bytes()),
            "valid\n");

  // Edits, saves and deletes; each write is heard once rendered and once announced.
  const CborItem edited = ok("document.edit", A({B(U), B(H), M({{T("$set"), M({{T("title"), T("b")}})}})}));
  ASSERT_TRUE(edited.is_bytes());
  EXPECT_EQ(edited.as_bytes().size(), 32u);
  CborItem same = ok("debug.ds.get", A({B(H)}));
  // The copy still carries "signed" and now gains "createdAt". Neither counts as a change: the
  // save answers null and no signal is heard.
  same.as_map().push_back({T("createdAt"), I(1)});
  auto [unchanged, quiet] = call("document.save", A({B(U), B(H), same}));
  EXPECT_EQ(*unchanged.get("data"), CborItem::null());
  EXPECT_TRUE(quiet.empty());
  auto [saved, saved_heard] = call("document.save", A({B(U), B(H), M({{T("title"), T("c")}, {T("write"), note_rules()}})}));
  EXPECT_TRUE(saved.get("data")->is_bytes());
  EXPECT_EQ(saved_heard, (std::vector<std::string>{"document.changed", "peer.notify"}));

  // Deleting the parent takes its children along, so the answer should list three roots: H, c1 and
  // c2.
  std::vector<std::string> want{to_hex(ByteView(H))};
  for (const char *t : {"c1", "c2"})
    want.push_back(to_hex(ByteView(
        ok("document.add", A({B(U), T("note"), M({{T("title"), T(t)}, {T("parent"), B(H)}})})).as_bytes())));
  const CborItem roots = ok("document.delete", A({B(U), B(H)}));
  std::vector<std::string> got;
  for (const CborItem &r : roots.as_array()) got.push_back(to_hex(ByteView(r.as_bytes())));
  // Both lists are sorted because the order of the returned roots is not part of what is checked.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  auto [gone, none] = call("debug.document.inspect", A({B(H)}));
  // call() has already moved id_ on, so here it is the number of the request just answered.
  EXPECT_EQ(gone, err(id_, 404, "document not found"));
}

TEST_F(HarnessDocuments, RefusalsAnswerTheirCodeAndTextAndWriteNothing) {
  const Bytes H = ok("document.add", A({B(U), T("note"), M({{T("title"), T("a")}, {T("write"), note_rules()}})})).as_bytes();
  ASSERT_EQ(H.size(), 32u);
  // This edit moves the title from "a" to "b". The stale filter case below relies on it by asking
  // for "a", and it makes the second log row counted after the loop.
  ASSERT_TRUE(ok("document.edit", A({B(U), B(H), M({{T("$set"), M({{T("title"), T("b")}})}})})).is_bytes());
  // One hash is a byte short and fails the length check; the other has the right length but names
  // no document, so it gets as far as the lookup.
  const Bytes h31(31, 1), unknown(32, 0x77);
  const CborItem doc = M({{T("title"), T("x")}});
  const CborItem tag = CborItem::tag(1, I(0));
  struct Case {
    const char *op;
    CborItem args;
    int64_t code;
    std::string msg;  // a trailing '*' matches any rest
  };
  // Within an op the cases mostly follow its arguments from left to right, each valid up to the
  // one refused: with a uid and a type but no document, the error names index 2. The texts are
  // compared exactly, so differences in wording between ops are deliberate here.
  const std::vector<Case> cases = {
      {"document.add", M({}), 400, "args must be an array (arg 0)"},
      {"document.add", A({T("u")}), 400, "arg 0: expected bytes, got text"},
      {"document.add", A({tag}), 400, "arg 0: expected bytes, got other"},
      {"document.add", A({B(U)}), 400, "missing argument at index 1"},
      {"document.add", A({B(U), I(1), doc}), 400, "arg 1: expected text, got integer"},
      {"document.add", A({B(U), T("note")}), 400, "missing argument at index 2"},
      {"document.add", A({B(U), T("note"), A({})}), 400, "arg 2: document: NotAMap"},
      {"document.add", A({B(U), T("note"), M({{T("parent"), tag}})}), 500,
       "document.add: invalid field shape: 'parent' must be a 32-byte hash or not set; got tag"},
      {"document.edit", A({B(U), B(Bytes(1, 0)), M({})}), 400, "arg 1: hash must be 32 bytes, got 1"},
      {"document.edit", A({B(U), M({{T("hash"), T("h")}}), M({})}), 400, "arg 1: filter.hash must be bytes, got text"},
      {"document.edit", A({B(U), M({{T("hash"), B(h31)}}), M({})}), 400, "arg 1: hash must be 32 bytes, got 31"},
      {"document.edit", A({B(U), M({{I(1), T("x")}}), M({})}), 400, "arg 1: filter keys must be strings"},
      {"document.edit", A({B(U), CborItem::boolean(true), M({})}), 400,
       "arg 1: expected filter object or hash bytes, got bool"},
      {"document.edit", A({B(U), B(H)}), 400, "missing argument at index 2"},
      {"document.edit", A({B(U), B(H), I(5)}), 400, "update: Invalid(\"update must be a CBOR map\")"},
      {"document.edit", A({B(U), M({{T("title"), T("b")}}), M({})}), 400,
       "document.edit: invalid filter: edit filter must contain a 'hash' predicate"},
      {"document.edit", A({B(U), M({{T("hash"), B(H)}, {T("title"), T("a")}}), M({{T("$set"), M({{T("title"), T("z")}})}})}),
       409, "document.edit: stale filter: *"},
      {"document.save", A({B(U), B(h31), doc}), 400, "arg 1: hash must be 32 bytes, got 31"},
      {"document.save", A({B(U), B(H), T("d")}), 400, "arg 2: document: NotAMap"},
      {"document.save", A({B(U), B(unknown), doc}), 500, "document.save: document not found"},
      {"document.delete", A({B(U)}), 400, "missing argument at index 1"},
      {"document.delete", A({B(U), T("h")}), 400, "arg 1: expected bytes, got text"},
      {"document.delete", A({B(U), B(unknown)}), 500, "document.delete: document not found"},
      {"debug.ds.get", M({}), 400, "args must be array"},
      {"debug.ds.get", A({}), 400, "expected [hash: bytes]"},
      {"debug.ds.get", A({B(h31)}), 400, "hash must be 32 bytes, got 31"},
      {"debug.document.edits", A({}), 400, "missing [hash: bytes]"},
      {"debug.document.edits", A({T("h")}), 400, "expected [hash: bytes]"},
      {"debug.document.edits", A({B(h31)}), 400, "hash must be 32 bytes"},
      {"debug.document.edits", A({B(unknown)}), 404, "document not found"},
      {"debug.document.inspect", T("x"), 400, "args must be array"},
      {"debug.document.inspect", A({}), 400, "missing [hash: bytes]"},
      {"debug.document.inspect", A({B(h31)}), 400, "hash must be 32 bytes"},
      {"schema.get", M({}), 400, "args must be array"},
      {"schema.get", A({}), 400, "expected [type: string]"},
      {"schema.capabilities", A({I(42)}), 400, "expected [type: string]"},
      {"schema.writeRules", A({T("nope")}), 404, "Unknown document type: nope"},
  };
  for (const Case &c : cases) {
    // Counts are taken anew for each case, so a refusal that added or removed a row is reported
    // under its own name.
    const auto before = ds_counts(ds_path());
    auto [reply, heard] = call(c.op, c.args);
    const std::string name = std::string(c.op) + " " + ::testing::PrintToString(c.args);
    const CborItem *data = reply.get("data");
    // Fatal, because the lines below read through data.
    ASSERT_TRUE(reply.get("err") != nullptr && data != nullptr) << name << ": " << ::testing::PrintToString(reply);
    EXPECT_EQ(*data->get("code"), I(c.code)) << name;
    const std::string msg = data->get("msg")->as_text();
    if (c.msg.back() == '*')
      EXPECT_EQ(msg.substr(0, c.msg.size() - 1), c.msg.substr(0, c.msg.size() - 1)) << name << ": " << msg;
    else
      EXPECT_EQ(msg, c.msg) << name;
    EXPECT_TRUE(heard.empty()) << name;
    EXPECT_EQ(ds_counts(ds_path()), before) << name;
  }
  // One row for the creation and one for the edit made before the loop; none of the refused calls
  // added to them.
  EXPECT_EQ(ds_counts(ds_path()).at("_ds_log"), 2);

  // After two edits a page of one, one back, shows the first edit and the states around it.
  const Bytes e2 = ok("document.edit", A({B(U), B(H), M({{T("$set"), M({{T("title"), T("c")}})}})})).as_bytes();
  // The titles went "a", "b", "c". The edit shown is not e2, so it is the one from "a" to "b", and
  // its states come newest first: "b", then "a".
  const CborItem v = ok("debug.document.edits", A({B(H), I(2), I(1)}));
  EXPECT_EQ(*v.get("editCount"), I(2));
  ASSERT_EQ(v.get("edits")->as_array().size(), 1u);
  EXPECT_NE(*v.get("edits")->as_array()[0].get("hash"), B(e2));
  ASSERT_EQ(v.get("states")->as_array().size(), 2u);
  EXPECT_EQ(*v.get("states")->as_array()[0].get("title"), T("b"));
  EXPECT_EQ(*v.get("states")->as_array()[1].get("title"), T("a"));
  const CborItem inspected = ok("debug.document.inspect", A({B(H)}));
  EXPECT_EQ(*inspected.get("owner"), B(U));
  // The inspection gives the same signatures under both names.
  EXPECT_EQ(*inspected.get("signatures"), *inspected.get("signed"));
}

}  // namespace
}  // namespace harness_documents_test
}  // namespace vorn::test
