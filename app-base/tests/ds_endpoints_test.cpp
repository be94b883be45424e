// The page's document writes on a store over real files: what each op answers, the order in
// which the page hears a write (its render, then "peer.notify", then the ack) and that a
// refused write announces nothing and leaves every table as it was.
#include <gtest/gtest.h>

#include "app-base/ds_endpoints.hpp"
#include "app-base/tests/support/endpoint_session.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn::appbase {
namespace ds_endpoints_test {

namespace {

using namespace vorn::testing;
using testing::EndpointFixture;
using testing::EndpointSession;

// The identity the page acts as: the first argument of each write, and the owner a note gets when
// it names none.
const Bytes U(32, 0x55);

// Write rules that let anyone edit, delete and add child notes, as a page's own notes have.
CborItem open_rules() {
  // "*" covers edits and "$delete" covers removal. The "$child" entry admits notes under a note,
  // which the delete test needs for its two children.
  return M({{"*", T("any")}, {"$delete", T("any")}, {"$child", M({{"note", M({{"$create", T("any")}, {"*", T("any")}})}})}});
}

// A complete document body, rules included, so saving note("d") over note("c") changes the title
// and nothing else.
CborItem note(const std::string &title) { return M({{"title", T(title)}, {"write", open_rules()}}); }

// The data of a stream item is an array holding the signal's name, so signal("peer.notify") is
// ["peer.notify"].
CborItem signal(const char *name) { return A({T(name)}); }

class DocumentEndpoints : public EndpointFixture {
 protected:
  void SetUp() override {
    EndpointFixture::SetUp();
    if (HasFatalFailure()) return;
    register_document_endpoints(server, shared_store(), bus);
    // Sent before any write, so that each later signal arrives under this id and heard() can
    // recognise it.
    signals_id = page.send("signals", A({}));
  }

  // Adds a note as U; its hash.
  Hash add(const CborItem &doc) {
    CborItem h = page.ok("document.add", A({B(U), T("note"), doc}));
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and a default Hash returned, instead of reading a hash that is not there.
    if (!h.is_bytes() || h.as_bytes().size() != 32) {
      ADD_FAILURE() << "no hash";
      return Hash{};
    }
    return *Hash::from_bytes(ByteView(h.as_bytes()));
  }

  // The stream items the page's "signals" request got from position `from` on, and the
  // replies to other requests among them, as one sequence.
  std::vector<CborItem> heard(size_t from) {
    // A signal is reduced to its data, while any other message is kept whole, with its id. Both
    // land in one list in order of arrival, which is what lets a test compare the order of signals
    // and acks.
    std::vector<CborItem> out;
    for (CborItem &m : page.received(from)) {
      const CborItem *s = m.get("sig");
      if (s != nullptr && s->as_integer() == signals_id) {
        out.push_back(*m.get("data"));
      } else {
        out.push_back(std::move(m));
      }
    }
    return out;
  }

  EndpointSession page{server};
  uint64_t signals_id = 0;
};

TEST_F(DocumentEndpoints, EverySuccessfulWriteIsRenderedThenAnnouncedThenAcknowledged) {
  // Marks the messages received so far, so that heard(mark) gives just what this write caused.
  size_t mark = page.count();
  const uint64_t add_id = page.send("document.add", A({B(U), T("note"), note("a")}));
  // Waiting for the ack first is what makes heard() complete: the ack is expected last, so the
  // signals before it have arrived by then.
  CborItem added = page.final_reply(add_id);
  ASSERT_NE(added.get("ack"), nullptr) << ::testing::PrintToString(added);
  const Hash h = *Hash::from_bytes(ByteView(added.get("data")->as_bytes()));
  EXPECT_EQ(heard(mark), (std::vector<CborItem>{signal("document.changed"), signal("peer.notify"), added}));

  struct Write {
    const char *name;
    std::string op;
    CborItem args;
  };
  // The rows run in order on one document and depend on each other: the first sets "b", which the
  // filter of the second requires, the second sets "c", the third saves "d" and the last deletes
  // it. Reordering them would make the filter stale.
  const std::vector<Write> writes = {
      {"edit by hash bytes", "document.edit", A({B(U), B(h.to_bytes()), M({{"$set", M({{"title", T("b")}})}})})},
      {"edit by filter map", "document.edit", A({B(U), M({{"title", T("b")}, {"hash", B(h.to_bytes())}}),
                                                 M({{"$set", M({{"title", T("c")}})}})})},
      {"save of a changed field", "document.save", A({B(U), B(h.to_bytes()), note("d")})},
      {"delete", "document.delete", A({B(U), B(h.to_bytes())})},
  };
  for (const Write &w : writes) {
    mark = page.count();
    CborItem reply = page.final_reply(page.send(w.op, w.args));
    ASSERT_NE(reply.get("ack"), nullptr) << w.name << ": " << ::testing::PrintToString(reply);
    auto got = heard(mark);
    // Needed before reading got.size() - 2, which would wrap around on a shorter list.
    ASSERT_GE(got.size(), 2u) << w.name;
    // Deleting a typed document renders its removal too; whatever was rendered came first.
    EXPECT_EQ(got.front(), signal("document.changed")) << w.name;
    EXPECT_EQ(got[got.size() - 2], signal("peer.notify")) << w.name;
    EXPECT_EQ(got.back(), reply) << w.name;
    // The positions above would allow a further announcement earlier in the list; the count rules
    // that out.
    EXPECT_EQ(std::count(got.begin(), got.end(), signal("peer.notify")), 1) << w.name;
  }
}

TEST_F(DocumentEndpoints, RefusedWritesAnswerTheirCodeAndLeaveEverythingAsItWas) {
  const Hash h = add(note("a"));
  const Bytes hb = h.to_bytes();
  Hash unknown = h;
  // One flipped bit gives a hash of valid length that names no document, so these cases pass the
  // argument checks and fail at the lookup.
  unknown.bytes[0] ^= 1;
  struct Case {
    const char *name;
    std::string op;
    CborItem args;
    int64_t code;
    std::string msg;
  };
  // A filter that no longer matches answers 409, arguments of the wrong shape 400, and what fails
  // while the write is carried out 500. No row changes the document, so each one meets title "a".
  const std::vector<Case> cases = {
      {"stale filter", "document.edit", A({B(U), M({{"hash", B(hb)}, {"title", T("z")}}), M({{"$set", M({{"title", T("b")}})}})}),
       409, "document.edit: stale filter: *"},
      {"filter without hash", "document.edit", A({B(U), M({{"title", T("a")}}), M({})}), 400,
       "document.edit: invalid filter: edit filter must contain a 'hash' predicate"},
      {"update not a map", "document.edit", A({B(U), B(hb), I(5)}), 400, "update: Invalid(\"update must be a CBOR map\")"},
      {"delete and restore at once", "document.edit", A({B(U), B(hb), M({{"$delete", CborItem::boolean(true)}, {"$restore", CborItem::boolean(true)}})}),
       500, "document.edit: operator: invalid update shape: $restore and $delete are mutually exclusive"},
      {"edit of an unknown document", "document.edit", A({B(U), B(unknown.to_bytes()), M({{"$set", M({{"x", I(1)}})}})}), 500,
       "document.edit: document not found"},
      {"save of an unknown document", "document.save", A({B(U), B(unknown.to_bytes()), note("a")}), 500,
       "document.save: document not found"},
      {"delete of an unknown document", "document.delete", A({B(U), B(unknown.to_bytes())}), 500,
       "document.delete: document not found"},
      {"add with a malformed parent", "document.add", A({B(U), T("note"), M({{"parent", T("p")}})}), 500,
       "document.add: invalid field shape: 'parent' must be a 32-byte hash or not set; got text"},
  };
  for (const Case &c : cases) {
    auto before = all_counts();
    const size_t mark = page.count();
    CborItem reply = page.call(c.op, c.args);
    const CborItem *data = reply.get("data");
    // Both pointers are checked here because the lines below read through data.
    ASSERT_TRUE(reply.get("err") != nullptr && data != nullptr) << c.name << ": " << ::testing::PrintToString(reply);
    EXPECT_EQ(data->get("code")->as_integer(), c.code) << c.name;
    expect_text(data->get("msg")->as_text(), c.msg, c.name);
    // The reply has to be the sole message since the mark, so neither a render nor a "peer.notify"
    // was sent.
    EXPECT_EQ(heard(mark), std::vector<CborItem>{reply}) << c.name << ": announced something";
    EXPECT_EQ(all_counts(), before) << c.name;
  }
}

TEST_F(DocumentEndpoints, AddFillsInTheOwnerOnlyWhenTheDocumentHasNone) {
  const Bytes other(32, 0x0e);
  struct Case {
    const char *name;
    CborItem uid;  // null: no "uid" entry
    Bytes owner;
  };
  // A uid that is text names no identity, so the owner becomes U as if there were none; 32 bytes
  // of another identity are kept.
  const std::vector<Case> cases = {
      {"no uid", CborItem::null(), U},
      {"text uid", T("me"), U},
      {"another identity's uid", B(other), other},
  };
  for (const Case &c : cases) {
    CborItem doc = note(c.name);
    if (!c.uid.is_null()) doc.as_map().push_back({T("uid"), c.uid});
    const Hash h = add(doc);
    auto stored = row(h);
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(doc_uid(stored->doc), c.owner) << c.name;
    // Owner and luid are separate: in the last row the owner is the other identity, yet the row
    // still belongs to U.
    EXPECT_EQ(stored->luid, U) << c.name << ": stored under the page's identity";
  }
}

TEST_F(DocumentEndpoints, SaveOfEqualContentWritesAndAnnouncesNothing) {
  const Hash h = add(note("a"));
  auto before = all_counts();
  const size_t mark = page.count();
  // Same title and rules as stored. The uid, createdAt and _type added below do not count as a
  // change, even with 12345 and "other" as values, so the save answers null in place of an edit's
  // hash.
  CborItem same = note("a");
  same.as_map().push_back({T("uid"), B(U)});
  same.as_map().push_back({T("createdAt"), I(12345)});
  same.as_map().push_back({T("_type"), T("other")});
  CborItem reply = page.call("document.save", A({B(U), B(h.to_bytes()), same}));
  EXPECT_EQ(*reply.get("data"), CborItem::null());
  EXPECT_EQ(heard(mark), std::vector<CborItem>{reply});
  EXPECT_EQ(all_counts(), before);

  CborItem edit = page.ok("document.save", A({B(U), B(h.to_bytes()), note("b")}));
  ASSERT_TRUE(edit.is_bytes());
  // A save that does change something answers with the hash of the edit it logged, which is now
  // the newest entry.
  EXPECT_EQ(log_for(h).back().hash.to_bytes(), edit.as_bytes());
}

TEST_F(DocumentEndpoints, DeleteAnswersEveryRootItMovedToTheTrash) {
  const Hash parent = add(note("p"));
  // Collects the hashes of the parent and both children as hex text, to compare with the roots in
  // the reply.
  std::vector<std::string> want{parent.to_hex()};
  for (const char *t : {"c1", "c2"}) {
    CborItem child = note(t);
    child.as_map().push_back({T("parent"), B(parent.to_bytes())});
    want.push_back(add(child).to_hex());
  }
  CborItem roots = page.ok("document.delete", A({B(U), B(parent.to_bytes())}));
  ASSERT_TRUE(roots.is_array());
  std::vector<std::string> got;
  for (const CborItem &r : roots.as_array()) got.push_back(to_hex(ByteView(r.as_bytes())));
  // Both lists are sorted because the test does not fix the order in which the roots are answered.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(count("_ds_documents"), 0);
  // The parent and its two children are moved, not erased: no document is left and the trash holds
  // all three.
  EXPECT_EQ(count("_ds_trash"), 3);
}

TEST(DocumentEndpointArgs, FilterKeysArePathsWithTheirEscapesUndone) {
  const Bytes h(32, 7);
  // In a key, ":" separates path steps and "@" stands for "$", so "items@:0" becomes "items$.0"
  // and "a:b" becomes "a.b". The repeated "a:b" stays two predicates, in the order given, where a
  // map keyed by path would lose one.
  auto filter = arg_edit_filter(A({B(U), M({{"items@:0", T("x")}, {"hash", B(h)}, {"a:b", I(1)}, {"a:b", I(2)}})}));
  ASSERT_TRUE(filter) << filter.error();
  const EditFilter want{FilterPredicate::eq("items$.0", T("x")), FilterPredicate::eq("hash", B(h)),
                        FilterPredicate::eq("a.b", I(1)), FilterPredicate::eq("a.b", I(2))};
  EXPECT_EQ(*filter, want);
}

}  // namespace
}  // namespace ds_endpoints_test
}  // namespace vorn::appbase
