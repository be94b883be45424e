// Flat rows and temporal list changes: which entries a row keeps, and which archives and
// inserts an old and a new list produce, in which order and with which contents.
#include <gtest/gtest.h>

#include "document-store/model/tests/support/item_notation.hpp"
#include "document-store/persistence/render.hpp"

namespace vorn {
namespace render_rows_test {

namespace {

using testing::N;

// The result of from_item is dereferenced unchecked, so the notation must describe a map, as it
// does wherever this is called here.
Document D(std::string_view notation) { return *Document::from_item(N(notation)); }

Hash filled(uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

// ---- render_flat --------------------------------------------------------------------------------

struct FlatCase {
  const char *name;
  const char *doc;
  // These choose the key each timestamp is written under: standard gives createdAt or updatedAt,
  // named gives the caller's own key, and omitted leaves the timestamp out of the row.
  TimestampKey created, updated;
  const char *row;
};

// The creation time comes from the document's own "time" entry when that is an unsigned integer,
// and is 0 when it is missing, negative or text. The update time and the luid come from the
// arguments instead. With "{time: 5, time: 7}" the first entry wins, so createdAt is 5.
TEST(RenderFlat, KeepsUserEntriesAndAppendsTimestampsAndLuid) {
  const auto D_ = TimestampKey::standard();
  const FlatCase cases[] = {
      {"stored luid replaced and moved last", "{_type: note, time: 5, title: x, luid: h'01'}", D_, D_,
       "{title: x, createdAt: 5, updatedAt: 9, luid: h'02'}"},
      {"named and omitted keys", "{_type: note, time: 5, title: x, luid: h'01'}", TimestampKey::named("created"),
       TimestampKey::omitted(), "{title: x, created: 5, luid: h'02'}"},
      {"no time", "{title: x}", D_, D_, "{title: x, createdAt: 0, updatedAt: 9, luid: h'02'}"},
      {"negative time", "{time: -3, title: x}", D_, D_, "{title: x, createdAt: 0, updatedAt: 9, luid: h'02'}"},
      {"text time", "{time: \"5\"}", D_, D_, "{createdAt: 0, updatedAt: 9, luid: h'02'}"},
      {"first time decides", "{time: 5, time: 7}", D_, D_, "{createdAt: 5, updatedAt: 9, luid: h'02'}"},
      {"largest time", "{time: 18446744073709551615}", D_, TimestampKey::omitted(),
       "{createdAt: 18446744073709551615, luid: h'02'}"},
      {"non-text keys dropped", "{1: a, h'00': b, title: x}", D_, D_,
       "{title: x, createdAt: 0, updatedAt: 9, luid: h'02'}"},
      {"system and envelope keys dropped, uid parent hash kept",
       "{_id: i, root: h'01', prev: h'02', signed: [], update: {}, createdAt: 1, updatedAt: 2, uid: h'03', "
       "parent: h'04', hash: h'05', _type: t}",
       D_, D_, "{uid: h'03', parent: h'04', hash: h'05', createdAt: 0, updatedAt: 9, luid: h'02'}"},
      {"named key equal to a user key appears twice", "{title: x}", TimestampKey::named("title"),
       TimestampKey::omitted(), "{title: x, title: 0, luid: h'02'}"},
  };
  for (const auto &c : cases) {
    // The fixed arguments 9 and 0x02 differ from the values in the case documents, so a luid of
    // h'01' or an updatedAt of 2 in the result would show that a stored entry had leaked through.
    Document row = render_flat(D(c.doc), c.created, c.updated, 9, Bytes{0x02});
    EXPECT_EQ(row, D(c.row)) << c.name;
  }
  // An empty luid is still written.
  EXPECT_EQ(render_flat(D("{}"), TimestampKey::omitted(), TimestampKey::omitted(), 9, {}), D("{luid: h''}"));
}

// Items compared by their encoding: exact in kind and order, and a NaN equals itself.
std::string bytes_of(const CborItem &item) { return to_hex(encode_cbor(item)); }

// ---- temporal_items -----------------------------------------------------------------------------

const TemporalField kItems{"items", "note_items", "id"};

// Expected operations: "A <key>" for an archive, "I <item>" for an insert of that item.
struct ItemsCase {
  const char *name;
  const char *old_list;  // nullptr: none
  const char *new_list;
  // The order counts: operations are compared position by position, and an empty list means the
  // two versions must yield nothing at all.
  std::vector<std::string> ops;
};

// Checks a batch against the short notation. The fatal assertions here return from this helper
// alone, so a calling loop goes on to its next case.
void expect_ops(const RenderBatch &got, const std::vector<std::string> &want, const Hash &doc, uint64_t time,
                const std::optional<Bytes> &identity, const std::string &name) {
  // The sizes must agree before the loop starts, because it indexes got by the positions of want.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < want.size(); ++i) {
    // Skips the operation letter and the space after it: "A k1" leaves "k1", the archived key, and
    // "I {id: k3}" leaves the inserted item.
    const CborItem expected = N(want[i].substr(2));
    if (want[i][0] == 'A') {
      const auto *a = std::get_if<render_op::TemporalArchive>(&got[i]);
      ASSERT_NE(a, nullptr) << name << " op " << i;
      EXPECT_EQ(bytes_of(a->key), bytes_of(expected)) << name << " op " << i;
      EXPECT_EQ(a->table, "note_items");
      EXPECT_EQ(a->key_field, "id");
      EXPECT_EQ(a->doc_hash, doc);
      EXPECT_EQ(a->removed_at, static_cast<int64_t>(time));
      EXPECT_EQ(a->removed_by, identity);
    } else {
      const auto *ins = std::get_if<render_op::TemporalInsert>(&got[i]);
      ASSERT_NE(ins, nullptr) << name << " op " << i;
      EXPECT_EQ(ins->table, "note_items");
      Document want_row = *Document::from_item(expected);
      Document got_row = ins->row;
      // The hash must be present and be bytes before the lines below dereference it.
      ASSERT_TRUE(get_field(got_row, "hash") && get_field(got_row, "hash")->is_bytes());
      EXPECT_EQ(get_field(got_row, "hash")->as_bytes().size(), 32u);
      // The hash is copied from the actual row, so this helper checks only its kind and its
      // 32-byte length; the digest itself is pinned by
      // InsertRowKeepsItemOrderAndHashesDocKeyItemAndTime. The order of these set_field calls
      // matters, since the rows are compared by encoding: hash, docHash, addedAt, then addedBy
      // follow the item's own entries.
      set_field(want_row, "hash", *get_field(got_row, "hash"));
      set_field(want_row, "docHash", doc.to_cbor());
      set_field(want_row, "addedAt", CborItem::integer(time));
      if (identity) set_field(want_row, "addedBy", CborItem::bytes(*identity));
      EXPECT_EQ(bytes_of(got_row.item()), bytes_of(want_row.item())) << name << " op " << i;
    }
  }
}

// Archives come first, in the order of the old list, then inserts in the order of the new one.
// Going from k1, k2 to a changed k2 and a new k3 gives an archive of k1 (gone) and of k2
// (changed), then inserts of k2 and k3. A changed item is thus closed before its new version is
// added.
TEST(TemporalItems, ArchivesVanishedOrChangedItemsThenInsertsNewOrChangedOnes) {
  const ItemsCase cases[] = {
      {"first version", nullptr, "[{id: k1, n: a}, {id: k2, n: b}]", {"I {id: k1, n: a}", "I {id: k2, n: b}"}},
      {"change, removal and addition", "[{id: k1, n: a}, {id: k2, n: b}]", "[{id: k2, n: B}, {id: k3}]",
       {"A k1", "A k2", "I {id: k2, n: B}", "I {id: k3}"}},
      {"reordered list", "[{id: k1, n: a}, {id: k2, n: b}]", "[{id: k2, n: b}, {id: k1, n: a}]", {}},
      {"reordered entries inside an item", "[{id: k1, n: a, m: {x: 1, y: 2}}]", "[{m: {y: 2, x: 1}, n: a, id: k1}]",
       {}},
      {"non-maps and keyless items ignored", "[1, x, {n: a}, {id: k1}]", "[{id: k1}, [1], {n: b}]", {}},
      {"removing a non-map element", "[1, {id: k1}]", "[{id: k1}]", {}},
      {"entry that is not an array", "{id: k1}", "[]", {}},
      {"document leaving: every keyed item archived", "[{id: 5}, {id: null}, {id: h'0a'}, {id: true}, {n: x}]",
       nullptr, {"A 5", "A null", "A h'0a'", "A true"}},
      {"equal keys in the new list both meet the first old item", "[{id: k1, n: a}]",
       "[{id: k1, n: a}, {id: k1, n: b}]", {"I {id: k1, n: b}"}},
      {"integer and float keys differ", "[{id: 1}]", "[{id: 1.0}]", {"A 1", "I {id: 1.0}"}},
      {"zero and negative zero keys are equal", "[{id: 0.0, n: a}]", "[{id: -0.0, n: a}]", {}},
      {"a NaN key never matches", "[{id: nan}]", "[{id: nan}]", {"A nan", "I {id: nan}"}},
      {"integer key and equal text", "[{id: 7}]", "[{id: \"7\"}]", {"A 7", "I {id: \"7\"}"}},
      {"map keys compare in entry order", "[{id: {a: 1, b: 2}}]", "[{id: {b: 2, a: 1}}]",
       {"A {a: 1, b: 2}", "I {id: {b: 2, a: 1}}"}},
  };
  const Hash doc = filled(0xab);
  for (const auto &c : cases) {
    // Each case runs without and with an identity, since it must show up as removed_by in archives
    // and as addedBy in inserted rows, and the latter entry must be absent when there is none.
    for (const auto &identity : {std::optional<Bytes>(), std::optional<Bytes>(Bytes{0xee})}) {
      std::optional<CborItem> o, n;
      if (c.old_list) o = N(c.old_list);
      if (c.new_list) n = N(c.new_list);
      // A null list pointer stands for a version that does not exist: no old list means a first
      // version, no new list means the document is leaving.
      auto r = temporal_items(kItems, doc, o ? &*o : nullptr, n ? &*n : nullptr, 9, identity);
      ASSERT_TRUE(r.ok()) << c.name;
      expect_ops(*r, c.ops, doc, 9, identity, c.name);
    }
  }
}

TEST(TemporalItems, InsertRowKeepsItemOrderAndHashesDocKeyItemAndTime) {
  // Digest computed with Python's hashlib over cbor2's canonical encodings.
  const Hash doc = filled(0xab);
  const CborItem list = N("[{id: k1, n: a}]");
  auto r = temporal_items(kItems, doc, nullptr, &list, 9, Bytes{0xee});
  ASSERT_TRUE(r.ok());
  const auto &row = std::get<render_op::TemporalInsert>(r->at(0)).row;
  EXPECT_EQ(get_field(row, "hash")->as_bytes(),
            Hash::from_hex("277446f6128b59c415abdf03fed02ccc71cf384d89d62152d4409ce9960f2684")->to_bytes());

  // Entries the item already has are overwritten where they stand; without an identity the
  // item's own "addedBy" stays.
  const CborItem own = N("{docHash: x, id: k1, addedBy: h'01', addedAt: old}");
  const CborItem own_list = CborItem::array({own});
  auto r2 = temporal_items(kItems, doc, nullptr, &own_list, 9, std::nullopt);
  ASSERT_TRUE(r2.ok());
  Document got = std::get<render_op::TemporalInsert>(r2->at(0)).row;
  // The item brings docHash, id, addedBy and addedAt at positions 0 to 3. Three of the written
  // keys already exist there or are left alone, so hash is the one new entry and lands at position
  // 4, making five.
  ASSERT_EQ(got.entries().size(), 5u);
  EXPECT_EQ(got.entries()[0].value, doc.to_cbor());
  EXPECT_EQ(got.entries()[2].value, N("h'01'"));
  EXPECT_EQ(got.entries()[3].value, N("9"));
  EXPECT_EQ(got.entries()[4].key, N("hash"));
}

TEST(TemporalItems, OversizedEncodingsFailWithTheirStep) {
  const Hash doc = filled(1);
  // One byte over the limit before any CBOR header is added, so whatever encoding contains it must
  // exceed the limit too.
  const CborItem huge = CborItem::bytes(Bytes(MAX_PAYLOAD_BYTES + 1, 0x5a));
  struct Case {
    const char *name;
    CborItem item;
    const char *prefix;
  } cases[] = {
      {"key", cbor_text_map({{"id", huge}}), "backend: temporal key encode: encoded payload exceeds 16777216"},
      {"item", cbor_text_map({{"id", CborItem::text("k")}, {"blob", huge}}),
       "backend: temporal item encode: encoded payload exceeds 16777216"},
  };
  // In the first case both the key and the item holding it are too large, and the error names the
  // key, so the key is encoded first. In the second the key "k" encodes and the failure moves on
  // to the whole item.
  for (auto &c : cases) {
    const CborItem list = CborItem::array({c.item});
    auto r = temporal_items(kItems, doc, nullptr, &list, 1, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, PersistenceError::Kind::Backend);
    // A search with rfind from position 0 can match only at the start, so this tests for a prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(r.error().to_string().rfind(c.prefix, 0), 0u) << r.error().to_string();
    // Removing the same item needs no encoding and succeeds.
    EXPECT_TRUE(temporal_items(kItems, doc, &list, nullptr, 1, std::nullopt).ok()) << c.name;
  }
}

// ---- temporal_changes_for -----------------------------------------------------------------------

TEST(TemporalChangesFor, WalksFieldsInOrderAndDropsEverythingOnError) {
  // The fields are listed as a, then b, while the new document holds b before a. The operations
  // must follow this list and not the order of entries in the document.
  const std::vector<TemporalField> fields{{"a", "ta", "id"}, {"b", "tb", "id"}};
  const Hash doc = filled(3);
  const Document old_doc = D("{a: [{id: 1}], b: [{id: 2}]}");
  const Document new_doc = D("{b: [{id: 2}, {id: 3}], a: []}");

  auto edit = temporal_changes_for(fields, doc, &old_doc, &new_doc, 7, Bytes{9});
  ASSERT_TRUE(edit.ok());
  // Field a lost item 1, which gives one archive in "ta", and field b gained item 3, which gives
  // one insert in "tb". Item 2 is the same in both versions and yields nothing.
  ASSERT_EQ(edit->size(), 2u);
  EXPECT_EQ(std::get<render_op::TemporalArchive>((*edit)[0]).table, "ta");
  EXPECT_EQ(std::get<render_op::TemporalInsert>((*edit)[1]).table, "tb");

  // With no new document both fields are treated as emptied, so items 1 and 2 are archived in
  // field order.
  auto removal = temporal_changes_for(fields, doc, &old_doc, nullptr, 7, Bytes{9});
  ASSERT_TRUE(removal.ok());
  ASSERT_EQ(removal->size(), 2u);
  EXPECT_EQ(std::get<render_op::TemporalArchive>((*removal)[0]).key, N("1"));
  EXPECT_EQ(std::get<render_op::TemporalArchive>((*removal)[1]).key, N("2"));

  // With no fields, or with neither version of the document, the call succeeds with an empty batch
  // instead of failing.
  EXPECT_TRUE(temporal_changes_for({}, doc, &old_doc, &new_doc, 7, std::nullopt)->empty());
  EXPECT_TRUE(temporal_changes_for(fields, doc, nullptr, nullptr, 7, std::nullopt)->empty());

  // The first field yields operations, the second fails: nothing comes back but the error.
  Document bad = new_doc;
  // Field a keeps its empty list from new_doc, so it still produces the archive of item 1 before
  // field b reaches the oversized key.
  set_field(bad, "b", CborItem::array({cbor_text_map({{"id", CborItem::bytes(Bytes(MAX_PAYLOAD_BYTES + 1))}})}));
  auto failed = temporal_changes_for(fields, doc, &old_doc, &bad, 7, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("temporal key encode: "), std::string::npos);
}

}  // namespace
}  // namespace render_rows_test
}  // namespace vorn
