// Saving whole documents as minimal edits and deleting with every moved root, on real files:
// what is logged for each kind of change, what is refused, and concurrent saves of one document.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "document-store/engine/tests/support/store_fixture.hpp"

namespace store_save_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

const Bytes W(32, 0xaa);

// The user content of a document as a save compares it, independent of its entries' order.
std::string canonical_user(const Document &doc) {
  // "madeAt" is left out because the store keeps that column itself. The hex text can be compared
  // and put in a set.
  return to_hex(*to_canonical_cbor(user_fields_map(doc, {"madeAt"})));
}

class Save : public StoreFixture {
 protected:
  void SetUp() override {
    // The type is registered before any document is made, so "madeAt" is already the creation time
    // column when the first note is stored.
    StoreFixture::SetUp();
    // Its rendered creation time is a column of its own, which a save leaves to the store.
    ASSERT_TRUE(store().register_type(note_schema(), TimestampKey::named("madeAt")).ok());
    store().set_enforce_write_rules(false);
  }
  Hash make(std::vector<std::pair<std::string, CborItem>> fields) {
    fields.push_back({"uid", B(W)});
    auto h = create(D(std::move(fields)), "note");
    EXPECT_TRUE(h.ok()) << h.error().to_string();
    return h.ok() ? *h : Hash{};
  }
  // There are three outcomes: an error, success with an edit, and success with an empty optional
  // when the content needed no edit.
  Result<std::optional<EditOutcome>, StoreError> save(const Hash &h, Document content) {
    return rt::block_on(store().save_document(W, h, std::move(content)));
  }
};

}  // namespace

TEST_F(Save, EachChangeIsLoggedAsItsMinimalEditOrNotAtAll) {
  const std::vector<std::pair<std::string, CborItem>> base = {
      {"title", T("t")}, {"a", I(1)}, {"k1", I(1)}, {"k2", I(2)}, {"k3", I(3)}, {"k4", I(4)}, {"madeAt", I(5)},
      {"time", I(100)}};
  // Starts from the stored fields, uid included, because make() adds a uid that base lacks.
  // Without it here, the save would also count as dropping the uid.
  auto content = [&](std::function<void(Document &)> change) {
    Document d = D(base);
    set_field(d, "uid", B(W));
    change(d);
    return d;
  };
  // Works on its own copy, so moving the entries out is harmless to the caller. Entries whose key
  // is not text are kept.
  auto without = [](Document d, std::set<std::string> drop) {
    CborMap kept;
    for (auto &e : d.entries())
      if (!e.key.is_text() || !drop.count(e.key.as_text())) kept.push_back(std::move(e));
    return Document(std::move(kept));
  };
  struct Case {
    const char *name;
    Document content;
    bool edits;
    std::optional<CborItem> logged_update;  // checked when given
  };
  // The first case changes four system keys and omits "madeAt", and still must count as no change.
  // The second turns a from 1 to 2 and must log exactly {"$set": {"a": 2}}. The third leaves the
  // form of the logged update open and relies on the content check.
  const Case cases[] = {
      {"equal user content under other system keys and timestamp columns", without(content([](Document &d) {
         set_field(d, "createdAt", I(1));
         set_field(d, "updatedAt", I(2));
         set_field(d, "_type", T("other"));
         set_field(d, "time", I(999));
       }), {"madeAt"}),
       false, std::nullopt},
      {"one changed field", content([](Document &d) { set_field(d, "a", I(2)); }), true,
       M({{"$set", M({{"a", I(2)}})}})},
      {"four keys of one level dropped", without(content([](Document &) {}), {"k1", "k2", "k3", "k4"}), true,
       std::nullopt},
  };
  for (const auto &c : cases) {
    const Hash h = make(base);
    // Counted right before the save, so the checks below measure what this one save adds to the
    // log.
    const auto before = log_for(h).size();
    auto out = save(h, c.content);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().to_string();
    ASSERT_EQ(out->has_value(), c.edits) << c.name;
    const auto stored = row(h);
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(canonical_user(stored->doc), canonical_user(c.content)) << c.name;
    // The first case sends "other" as the type and no "madeAt". The stored values must survive
    // both.
    EXPECT_EQ(get_field(stored->doc, "_type")->as_text(), "note") << c.name;
    EXPECT_EQ(*get_field(stored->doc, "madeAt"), I(5)) << c.name;
    // Leaves before the outcome is dereferenced, since the optional is empty when nothing was
    // edited.
    if (!c.edits) {
      EXPECT_EQ(log_for(h).size(), before) << c.name;
      continue;
    }
    EXPECT_EQ(stored->prev_edit, (*out)->hash) << c.name;
    EXPECT_EQ(log_for(h).size(), before + 1) << c.name;
    if (c.logged_update) {
      auto entry = *rt::block_on(db_->get_log_entry((*out)->hash));
      // Decodes the stored envelope itself, so the check is on the logged bytes and not on what
      // the call returned.
      auto env = document_from_cbor(ByteView(entry->cbor.data(), entry->cbor.size()));
      EXPECT_EQ(*get_field(*env, "update"), *c.logged_update) << c.name;
    }
  }
}

TEST_F(Save, RefusalsWriteNothing) {
  const Hash h = make({{"title", T("t")}});
  Update u;
  u.set["title"] = T("t2");
  // This edit supplies a genuine edit hash for the last case, and it moves the title to "t2",
  // which the refusals must leave in place.
  auto edited = rt::block_on(store().edit_document(W, {FilterPredicate::eq("hash", h.to_cbor())}, u));
  ASSERT_TRUE(edited.ok());
  Hash unknown;
  unknown.bytes.fill(0x42);
  // Title and uid equal what is stored, so the dotted key is the one user field that differs and
  // the one reason to refuse.
  const Document dotted = D({{"title", T("t2")}, {"uid", B(W)}, {"a.b", I(1)}});
  struct Case {
    const char *name;
    Hash hash;
    Document content;
    ExpectedError error;
  };
  const Case cases[] = {
      {"a key no update can name", h, dotted, {StoreError::Kind::InvalidField, "invalid field shape: change cannot*"}},
      {"an unknown hash", unknown, D({{"title", T("x")}}), {StoreError::Kind::NotFound, "document not found"}},
      {"an edit hash", edited->hash, D({{"title", T("x")}}), {StoreError::Kind::NotFound, "document not found"}},
  };
  // Taken after the setup edit, so its log entry is part of the baseline.
  const auto before = all_counts();
  for (const auto &c : cases) {
    auto out = save(c.hash, c.content);
    ASSERT_FALSE(out.ok()) << c.name;
    expect_error(out.error(), c.error, c.name);
    EXPECT_EQ(all_counts(), before) << c.name;
  }
  EXPECT_EQ(get_field(row(h)->doc, "title")->as_text(), "t2");
}

TEST_F(Save, ConcurrentSavesEachLeaveExactlyTheirOwnContent) {
  const Hash h = make({{"title", T("t")}, {"f0", I(0)}});
  std::vector<Document> contents;
  for (int i = 0; i < 20; ++i) {
    std::vector<std::pair<std::string, CborItem>> fields = {{"title", T("v" + std::to_string(i))}, {"uid", B(W)}};
    // Different keys as well as different values, so the saves' updates differ in shape.
    for (int k = 0; k <= i % 5; ++k) {
      std::string key(1, 'f');
      key += std::to_string((i + k) % 7);
      fields.push_back({key, I(i)});
    }
    contents.push_back(D(std::move(fields)));
  }
  auto all = [](DocumentStore s, Hash root, std::vector<Document> docs)
      -> rt::Task<std::vector<Result<std::optional<EditOutcome>, StoreError>>> {
    std::vector<rt::JoinHandle<Result<std::optional<EditOutcome>, StoreError>>> running;
    // All the saves are started before the first join, so they can overlap. The documents moved
    // from are the coroutine's own copies, which leaves contents intact for the comparison
    // afterwards.
    for (auto &d : docs) running.push_back(rt::spawn(s.save_document(W, root, std::move(d))));
    std::vector<Result<std::optional<EditOutcome>, StoreError>> out;
    for (auto &r : running) out.push_back(co_await r.join());
    co_return out;
  };
  for (const auto &r : rt::block_on(all(store(), h, contents))) ASSERT_TRUE(r.ok()) << r.error().to_string();
  std::set<std::string> saved;
  for (const auto &d : contents) saved.insert(canonical_user(d));
  // Which save lands last is open, so any of the twenty contents will do. A mixture, such as the
  // title of one save with the keys of another, matches none of them.
  EXPECT_TRUE(saved.count(canonical_user(row(h)->doc)));
}

TEST_F(Save, RemoveReportsEveryRootItMoved) {
  const Hash p = make({{"title", T("p")}});
  const Hash c1 = make({{"title", T("c1")}, {"parent", p.to_cbor()}});
  const Hash c2 = make({{"title", T("c2")}, {"parent", p.to_cbor()}});
  auto roots = rt::block_on(store().remove_document(W, p));
  ASSERT_TRUE(roots.ok()) << roots.error().to_string();
  // The order of the roots is left open, so sets are compared. The size check after it catches a
  // root reported twice, which a set would hide.
  EXPECT_EQ(std::set<Hash>(roots->begin(), roots->end()), (std::set<Hash>{p, c1, c2}));
  EXPECT_EQ(roots->size(), 3u);
  // The group id is the hash of a log entry, and that entry belongs to the document that was
  // named, not to a child.
  const Hash group = (*rt::block_on(db_->get_trash(p)))->grp;
  EXPECT_EQ((*rt::block_on(db_->get_log_entry(group)))->root, p);
  for (const auto &h : *roots) EXPECT_EQ((*rt::block_on(db_->get_trash(h)))->grp, group);

  // A trashed document counts as not found, so repeating a removal is an error and not an empty
  // success.
  auto again = rt::block_on(store().remove_document(W, p));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), StoreError::Kind::NotFound);
}

}  // namespace store_save_test
