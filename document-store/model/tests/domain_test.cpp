// Documents: reading from bytes, the hash against an independent encoder, which keys the hash
// ignores, field access, typed accessors, edit roots, list ids and signature maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "document-store/model/domain.hpp"
#include "document-store/model/tests/support/item_builders.hpp"

namespace domain_test {

using namespace vorn;
using vorn::testing::A;
using vorn::testing::I;
using vorn::testing::M;
using vorn::testing::T;
using vorn::testing::unhex;

namespace {

CborItem By(Bytes b) { return CborItem::bytes(std::move(b)); }
// Entries keep the order and the repeats they are written with; the cases where the first of two
// equal keys decides depend on that.
Document D(std::initializer_list<std::pair<CborItem, CborItem>> xs) { return Document(M(xs).as_map()); }

// A second, deliberately naive canonical encoder (recursive; sorts each map by the bytes of its
// encoded keys, shorter first on a common prefix). No floats: the documents below have none.
void indep_head(Bytes &o, int major, uint64_t v) {
  // A value below 24 sits in the head byte itself; a larger one follows in 1, 2, 4 or 8 bytes, the
  // fewest of these that hold it. 299 needs two, so n is 2 and info is 25.
  int n = v < 24 ? 0 : v < 0x100 ? 1 : v < 0x10000 ? 2 : v < 0x100000000ull ? 4 : 8;
  int info = n == 0 ? static_cast<int>(v) : n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27;
  // The major type takes the top three bits and info the low five. A map of 14 entries gives 5 *
  // 32 + 14 = 174, which is 0xae.
  o.push_back(static_cast<uint8_t>(major * 32 + info));
  // Highest byte first: 299 adds 0x01 and then 0x2b. With n at 0 the loop does not run and the
  // head is the single byte above.
  for (int i = n - 1; i >= 0; --i) o.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xff));
}

// Writes a head and then the content, calling itself for what tags, arrays and maps hold. It does
// not call the library's encoder, so a mistake there cannot hide by appearing on both sides of a
// comparison.
Bytes indep_encode(const CborItem &x) {
  Bytes o;
  switch (x.kind()) {
    case CborKind::Integer:
      // CBOR stores a negative x as -1 - x under major type 1, so -1 becomes 0 and the sample's
      // -300 becomes 299: bytes 39 01 2b.
      if (x.as_integer() >= 0)
        indep_head(o, 0, static_cast<uint64_t>(x.as_integer()));
      else
        indep_head(o, 1, static_cast<uint64_t>(-1 - x.as_integer()));
      break;
    case CborKind::Bytes:
      indep_head(o, 2, x.as_bytes().size());
      o.insert(o.end(), x.as_bytes().begin(), x.as_bytes().end());
      break;
    case CborKind::Text:
      // The length is in bytes, as std::string counts them, not in characters.
      indep_head(o, 3, x.as_text().size());
      o.insert(o.end(), x.as_text().begin(), x.as_text().end());
      break;
    case CborKind::Bool: o.push_back(x.as_bool() ? 0xf5 : 0xf4); break;
    case CborKind::Null: o.push_back(0xf6); break;
    // A tag is its number followed by exactly one item, with no length in between.
    case CborKind::Tag: {
      indep_head(o, 6, x.as_tag().number);
      Bytes in = indep_encode(*x.as_tag().item);
      o.insert(o.end(), in.begin(), in.end());
      break;
    }
    case CborKind::Array:
      indep_head(o, 4, x.as_array().size());
      for (const auto &e : x.as_array()) {
        Bytes in = indep_encode(e);
        o.insert(o.end(), in.begin(), in.end());
      }
      break;
    case CborKind::Map: {
      // Keys are encoded before sorting because the order is defined on their encoded bytes, not
      // on the text or number they hold.
      std::vector<std::pair<Bytes, Bytes>> kv;
      for (const auto &e : x.as_map()) kv.push_back({indep_encode(e.key), indep_encode(e.value)});
      // Bytes compare unsigned. In the sample, key 1 is 01, -2 is 21, the byte key starts 42,
      // short text keys start with 0x60 plus their length, the 40-byte one starts 78 28 and the
      // array key is 81 01, so they sort in that order. The stable sort leaves equal keys in their
      // original order.
      std::stable_sort(kv.begin(), kv.end(), [](const auto &a, const auto &b) {
        size_t n = std::min(a.first.size(), b.first.size());
        for (size_t i = 0; i < n; ++i)
          if (a.first[i] != b.first[i]) return a.first[i] < b.first[i];
        return a.first.size() < b.first.size();
      });
      indep_head(o, 5, kv.size());
      for (const auto &[k, v] : kv) {
        o.insert(o.end(), k.begin(), k.end());
        o.insert(o.end(), v.begin(), v.end());
      }
      break;
    }
    // ADD_FAILURE records the failure without stopping, so a float adds no bytes and the caller
    // goes on with a short encoding.
    case CborKind::Float: ADD_FAILURE() << "no floats here"; break;
  }
  return o;
}

// Round brackets matter: Bytes(32, 0x11) is 32 bytes of 0x11, while braces would make a two-byte
// string.
const Bytes kUid(32, 0x11);
// Also 32 bytes, the length at which prev is accepted as a hash; TypedAccessors has 31 and 33
// refused.
const Bytes kPrev(32, 0x22);

// A document whose keys differ in length and kind, with every system key present.
Document sample() {
  // There are 18 entries, four of which the hash leaves out. The keys are not in encoded order,
  // neither here nor inside "nested", so an encoder that failed to sort would give other bytes. A
  // field added here changes the expected head byte in the hash test and the name lists in
  // UserAndSigningEntries.
  return D({{T("title"), T("hello")},
            {T("_id"), T("local-row-7")},
            {T("uid"), By(kUid)},
            {T("_type"), T("note")},
            {T("time"), I(1700000000123)},
            {T("prev"), By(kPrev)},
            {T("root"), By(kPrev)},
            {T("hash"), By(Bytes(32, 0x33))},
            {T("luid"), By(Bytes(32, 0x44))},
            {T("signed"), A({M({{T("uid"), By(kUid)}})})},
            {T("a_much_longer_key_than_twenty_four_bytes"), I(-300)},
            {I(1), T("integer key")},
            {I(-2), T("negative key")},
            {By({0x01, 0x02}), T("bytes key")},
            {A({I(1)}), T("array key")},
            {T("tags"), A({T("x"), CborItem::tag(1, I(5)), CborItem::null(), CborItem::boolean(true)})},
            {T("nested"), M({{T("zz"), I(1)}, {T("b"), M({{T("y"), I(2)}, {T("x"), I(3)}})}})},
            {T("share"), M({{T("public"), CborItem::boolean(true)}})}});
}

// Drops each entry with this text key, repeats included; a byte-string key with the same letters
// stays. The argument is left as it was, so calls can be chained.
Document without(const Document &d, std::string_view key) {
  Document out;
  for (const auto &e : d.entries())
    if (!(e.key.is_text() && e.key.as_text() == key)) out.entries().push_back(e);
  return out;
}

}  // namespace

// Compares the signing bytes first and the digest second, so a failure tells whether the encoding
// or the hashing is off.
TEST(Document, HashIsSha256OfIndependentlyEncodedSigningMap) {
  const Document doc = sample();
  CborMap signed_part;
  for (const auto &e : doc.entries()) {
    // is_text is asked first because the sample also has integer, bytes and array keys, which hold
    // no text.
    if (e.key.is_text() && (e.key.as_text() == "_id" || e.key.as_text() == "signed" || e.key.as_text() == "hash" ||
                            e.key.as_text() == "luid"))
      continue;
    signed_part.push_back(e);
  }
  const Bytes want = indep_encode(CborItem::map(signed_part));
  auto got = signing_bytes(doc);
  // Ends the test if encoding failed, since the next line reads the value.
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(to_hex(*got), to_hex(want));
  // The independent encoder puts integer keys first and the 40-byte text key last.
  ASSERT_GE(want.size(), 3u);
  // 18 entries less the four skipped: 0xa0 + 14.
  EXPECT_EQ(want[0], 0xae);  // 14 entries
  // Key 1 encodes as the single byte 01, the lowest first byte among the keys.
  EXPECT_EQ(want[1], 0x01);
  auto h = document_hash(doc);
  ASSERT_TRUE(h.ok());
  // The digest is plain SHA-256 over exactly these bytes, with no prefix added.
  EXPECT_EQ(*h, sha256_digest(want));
}

// Starts from the sample and says for each change whether the hash must stay. Entry order, _id,
// hash, luid and signed do not count. The other changes do, down to a value inside a nested map
// and an added createdAt, which user_entries filters but the hash covers.
TEST(Document, WhatTheHashDependsOn) {
  const Document base = sample();
  const Hash h0 = *document_hash(base);
  // The document is taken by value, so base stays unchanged for the next case.
  auto changed = [](Document d, std::string_view key, CborItem v) {
    set_field(d, key, std::move(v));
    return d;
  };
  Document reversed;
  for (auto it = base.entries().rbegin(); it != base.entries().rend(); ++it) reversed.entries().push_back(*it);
  const struct {
    const char *name;
    Document doc;
    bool same;
  } cases[] = {
      {"entries in reverse order", reversed, true},
      {"other _id", changed(base, "_id", I(9)), true},
      {"other hash", changed(base, "hash", By(Bytes(32, 0))), true},
      {"other luid", changed(base, "luid", By(Bytes(32, 0x55))), true},
      {"other signatures", changed(base, "signed", A({})), true},
      {"no _id, hash, luid or signed", without(without(without(without(base, "_id"), "hash"), "luid"), "signed"), true},
      {"other time", changed(base, "time", I(1700000000124)), false},
      {"other uid", changed(base, "uid", By(Bytes(32, 0x12))), false},
      {"other user field", changed(base, "title", T("hello!")), false},
      {"other nested value", changed(base, "nested", M({{T("zz"), I(2)}})), false},
      {"other type", changed(base, "_type", T("task")), false},
      {"other prev", changed(base, "prev", By(Bytes(32, 0x23))), false},
      {"createdAt added", changed(base, "createdAt", I(1)), false},
  };
  for (const auto &c : cases) {
    auto h = document_hash(c.doc);
    ASSERT_TRUE(h.ok()) << c.name;
    // Comparing two bools checks both directions: a hash that moves when it should not, and one
    // that stays when it should move.
    EXPECT_EQ(*h == h0, c.same) << c.name;
  }
}

// The fixed part takes 8 bytes, so n = 16777208 fills the 16777216 limit exactly and one byte more
// passes it.
TEST(Document, SigningPayloadLimit) {
  // {"d": h'..'}: 1 + 2 + 5 head bytes + n.
  const struct {
    size_t n;
    bool ok;
  } cases[] = {{16777208, true}, {16777209, false}};
  for (const auto &c : cases) {
    // The luid is in the document but not in the signing map. If its 64 bytes counted, the first
    // case would be over the limit too.
    Document doc = D({{T("luid"), By(Bytes(64, 1))}});
    set_field(doc, "d", By(Bytes(c.n, 0x61)));
    auto r = signing_bytes(doc);
    ASSERT_EQ(r.ok(), c.ok) << c.n;
    if (c.ok) {
      EXPECT_EQ(r->size(), MAX_PAYLOAD_BYTES);
    } else {
      EXPECT_EQ(r.error().to_string(), "encoded payload exceeds 16777216 bytes (16777217 bytes)");
      // Without an encoding there is nothing to digest, so document_hash has to fail as well.
      EXPECT_FALSE(document_hash(doc).ok());
    }
  }
}

TEST(Document, FromCbor) {
  // The loop starts at 1 because the closing a0 is itself a map: nested_maps(2) is a16161a0, two
  // maps.
  auto nested_maps = [](size_t levels) {
    std::string h;
    for (size_t i = 1; i < levels; ++i) h += "a16161";
    return unhex(h + "a0");
  };
  const struct {
    const char *name;
    Bytes in;
    std::optional<DocumentError::Kind> err;
  } cases[] = {
      {"map", unhex("a1616101"), std::nullopt},
      {"map then more bytes", unhex("a1616101" "ffff00"), std::nullopt},
      {"array", unhex("820102"), DocumentError::Kind::NotAMap},
      {"text", unhex("6161"), DocumentError::Kind::NotAMap},
      {"truncated", unhex("a26161"), DocumentError::Kind::Cbor},
      {"empty", {}, DocumentError::Kind::Cbor},
      {"256 maps deep", nested_maps(256), std::nullopt},
      {"257 maps deep", nested_maps(257), DocumentError::Kind::Cbor},
  };
  for (const auto &c : cases) {
    auto r = document_from_cbor(c.in);
    // err doubles as the flag: no value means that reading must succeed.
    ASSERT_EQ(r.ok(), !c.err) << c.name;
    if (!c.err) continue;
    EXPECT_EQ(r.error().kind, *c.err) << c.name;
    if (*c.err == DocumentError::Kind::Cbor) {
      // With position 0, rfind can match only at the start, so this tests a prefix and leaves the
      // decoder's own wording open.
      EXPECT_EQ(r.error().message.rfind("decode: ", 0), 0u) << r.error().message;
      EXPECT_EQ(r.error().to_string().rfind("cbor: decode: ", 0), 0u);
    }
  }
  // The item must be the first map alone; the three bytes after it are neither an error nor part
  // of the document.
  auto tail = document_from_cbor(unhex("a1616101" "ffff00"));
  EXPECT_EQ(tail->item(), M({{T("a"), I(1)}}));
}

TEST(Document, ErrorForms) {
  EXPECT_EQ(DocumentError::not_a_map().to_string(), "document must be a CBOR map at the top level");
  EXPECT_EQ(DocumentError::not_a_map().debug(), "NotAMap");
  EXPECT_EQ(DocumentError::cbor("decode: x").to_string(), "cbor: decode: x");
  EXPECT_EQ(DocumentError::cbor("decode: x").debug(), "Cbor(\"decode: x\")");
  auto r = Document::from_item(A({}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), DocumentError::not_a_map());
}

TEST(Document, SetFieldReplacesFirstOrAppends) {
  // Two "k" entries show which one is replaced, and the byte-string key shows that lookup compares
  // kind as well as letters.
  Document d = D({{T("k"), I(1)}, {T("x"), I(0)}, {T("k"), I(2)}, {By({'n'}), I(0)}});
  // Only the first "k" changes, and it keeps its place; the later one still holds 2.
  set_field(d, "k", T("new"));
  EXPECT_EQ(d.item(), M({{T("k"), T("new")}, {T("x"), I(0)}, {T("k"), I(2)}, {By({'n'}), I(0)}}));
  set_field(d, "n", I(5));  // the Bytes key "n" is not the Text key "n"
  EXPECT_EQ(d.entries().size(), 5u);
  EXPECT_EQ(d.entries().back().key, T("n"));
  EXPECT_EQ(*get_field(d, "n"), I(5));
  EXPECT_EQ(get_field(d, "missing"), nullptr);

  set_uid(d, Bytes{1, 2});
  set_type(d, "note");
  EXPECT_EQ(doc_uid(d), Bytes({1, 2}));
  EXPECT_EQ(doc_type(d), "note");
  Hash h;
  h.bytes.fill(7);
  const Document with = with_hash(d, h);
  EXPECT_EQ(*get_field(with, "hash"), By(Bytes(32, 7)));
  EXPECT_EQ(get_field(d, "hash"), nullptr);  // the original is untouched
}

// Each accessor gives a value or nothing: a wrong kind, length or range counts as absent, not as
// an error.
TEST(Document, TypedAccessors) {
  Hash h32;
  h32.bytes.fill(0x22);
  // The cast comes before the shift because shifting a plain int by 64 is undefined. two64 - 1 is
  // the largest time a uint64_t holds and two64 the first one refused.
  const Int128 two64 = static_cast<Int128>(1) << 64;
  const struct {
    const char *name;
    Document doc;
    std::optional<Hash> prev;
    std::optional<uint64_t> time;
    std::optional<std::string> type;
    std::optional<Bytes> uid;
  } cases[] = {
      {"well formed", D({{T("prev"), By(kPrev)}, {T("time"), I(5)}, {T("_type"), T("t")}, {T("uid"), By({9})}}), h32,
       5, "t", Bytes{9}},
      {"empty", D({}), {}, {}, {}, {}},
      {"31-byte prev, negative time", D({{T("prev"), By(Bytes(31, 0x22))}, {T("time"), I(-1)}}), {}, {}, {}, {}},
      {"33-byte prev, time too big", D({{T("prev"), By(Bytes(33, 0x22))}, {T("time"), I(two64)}}), {}, {}, {}, {}},
      {"largest time", D({{T("time"), I(two64 - 1)}}), {}, UINT64_MAX, {}, {}},
      {"wrong kinds", D({{T("prev"), T("x")}, {T("time"), CborItem::floating(5)}, {T("_type"), By({1})}, {T("uid"), T("u")}}),
       {}, {}, {}, {}},
      {"first entry decides", D({{T("prev"), T("x")}, {T("prev"), By(kPrev)}, {T("time"), I(-1)}, {T("time"), I(3)}}),
       {}, {}, {}, {}},
      {"byte key is not a name", D({{By({'p', 'r', 'e', 'v'}), By(kPrev)}}), {}, {}, {}, {}},
  };
  // In "first entry decides" the good second prev and time go unused: lookup stops at the first
  // entry with the name and judges only that one.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(doc_prev(c.doc), c.prev);
    EXPECT_EQ(doc_time(c.doc), c.time);
    EXPECT_EQ(doc_type(c.doc), c.type);
    EXPECT_EQ(doc_uid(c.doc), c.uid);
  }
  // Different fill bytes, so a root read in place of a parent would show.
  const Document chain = D({{T("root"), By(Bytes(32, 1))}, {T("parent"), By(Bytes(32, 2))}});
  EXPECT_EQ(doc_root(chain)->bytes[0], 1);
  EXPECT_EQ(doc_parent(chain)->bytes[0], 2);

  // No rules, and rules that are not a map, both give an empty map, so a caller cannot tell the
  // two apart from the result.
  EXPECT_TRUE(doc_write_rules(D({})).empty());
  EXPECT_TRUE(doc_write_rules(D({{T("write"), A({I(1)})}})).empty());
  EXPECT_EQ(doc_write_rules(D({{T("write"), M({{T("edit"), T("owner")}})}})), M({{T("edit"), T("owner")}}).as_map());
}

TEST(Document, UserAndSigningEntries) {
  const Document doc = sample();
  // Text keys show as themselves and others as their kind in angle brackets, so 1 and -2 both read
  // "<integer>".
  auto names = [](const CborMap &m) {
    std::vector<std::string> out;
    for (const auto &e : m) out.push_back(e.key.is_text() ? e.key.as_text() : std::string("<") + kind_name(e.key.kind()) + ">");
    return out;
  };
  using V = std::vector<std::string>;
  // The entries stay in document order. uid is not among the filtered keys; it goes only when the
  // caller names it, as in the next check.
  EXPECT_EQ(names(user_entries(doc)),
            (V{"title", "uid", "a_much_longer_key_than_twenty_four_bytes", "<integer>", "<integer>", "<bytes>", "<array>",
               "tags", "nested", "share"}));
  EXPECT_EQ(names(user_entries(doc, {"uid", "share"})),
            (V{"title", "a_much_longer_key_than_twenty_four_bytes", "<integer>", "<integer>", "<bytes>", "<array>", "tags",
               "nested"}));
  // 18 entries less four give 14 names, still in document order; sorting happens when they are
  // encoded.
  EXPECT_EQ(names(signing_entries(doc)),
            (V{"title", "uid", "_type", "time", "prev", "root", "a_much_longer_key_than_twenty_four_bytes", "<integer>",
               "<integer>", "<bytes>", "<array>", "tags", "nested", "share"}));
  EXPECT_EQ(user_fields_map(doc, {"uid"}), CborItem::map(user_entries(doc, {"uid"})));
  // Every system key is filtered from user entries.
  Document sys;
  for (std::string_view k : SYSTEM_KEYS) set_field(sys, k, I(0));
  set_field(sys, "createdAt", I(1));
  EXPECT_TRUE(user_entries(sys).empty());
  // Eleven distinct fields less the four that signing leaves out make 7.
  EXPECT_EQ(signing_entries(sys).size(), 11u - 4u);
}

// The root is a 32-byte root field, failing that a 32-byte prev, and failing that the hash of the
// edit itself. A field of the wrong kind or length is passed over like a missing one.
TEST(Document, EditRoot) {
  // Different fill bytes tell which of the two fields was picked.
  const Bytes r32(32, 0xaa), p32(32, 0xbb);
  const struct {
    const char *name;
    CborItem edit;
    std::optional<Bytes> want;  // none: SHA-256 of the encoded edit
  } cases[] = {
      {"root wins", M({{T("prev"), By(p32)}, {T("root"), By(r32)}}), r32},
      {"text root falls back to prev", M({{T("root"), T("x")}, {T("prev"), By(p32)}}), p32},
      {"short root falls back to prev", M({{T("root"), By(Bytes(31, 0xaa))}, {T("prev"), By(p32)}}), p32},
      {"genesis", M({{T("uid"), By(kUid)}, {T("time"), I(1)}}), std::nullopt},
      {"short prev is genesis", M({{T("prev"), By(Bytes(33, 0xbb))}}), std::nullopt},
  };
  for (const auto &c : cases) {
    const Bytes enc = encode_cbor(c.edit);
    auto r = edit_root(enc);
    ASSERT_TRUE(r.ok()) << c.name;
    // With neither field usable, the digest is taken over the bytes as passed in, so the first
    // edit of a chain is its own root.
    const Hash want = c.want ? *Hash::from_bytes(*c.want) : sha256_digest(enc);
    EXPECT_EQ(*r, want) << c.name;
  }
  // a2 promises two entries and then ends, so decoding fails; 80 below is a complete empty array
  // and fails only for not being a map.
  auto bad = edit_root(unhex("a2"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, DocumentError::Kind::Cbor);
  EXPECT_EQ(edit_root(unhex("80")).error(), DocumentError::not_a_map());
}

TEST(Document, CollectListIds) {
  // Both are 64 hex digits long and differ only in case; the lowercase one is taken as an id and
  // the uppercase one skipped.
  const std::string lower(64, 'a'), upper(64, 'A');
  const std::string other = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // In order: the field holding the list, the key of the id inside a map element, and the key of
  // its label.
  const ListIdSpec spec{"members", "id", "name"};
  const struct {
    const char *name;
    Document doc;
    std::optional<std::vector<ListId>> want;
  } cases[] = {
      {"mixed list",
       D({{T("members"), A({T(upper), By(Bytes(16, 0xab)), M({{T("id"), T(other)}, {T("name"), T("Ann")}})})}}),
       std::vector<ListId>{{to_hex(Bytes(16, 0xab)), std::nullopt},
                           {other, "Ann"}}},
      {"text of 64 lowercase digits", D({{T("members"), A({T(lower)})}}), std::vector<ListId>{{lower, std::nullopt}}},
      {"map with bytes id and non-text label",
       D({{T("members"), A({M({{T("name"), I(1)}, {T("id"), By({0x0f})}})})}}), std::vector<ListId>{{"0f", std::nullopt}}},
      {"map id key holding upper hex or a number is skipped",
       D({{T("members"), A({M({{T("id"), T(upper)}}), M({{T("id"), I(1)}}), M({}), By({1})})}}),
       std::vector<ListId>{{"01", std::nullopt}}},
      {"short hex text, integer, null are skipped", D({{T("members"), A({T("abc"), I(1), CborItem::null()})}}),
       std::nullopt},
      {"absent", D({{T("other"), A({By({1})})}}), std::nullopt},
      {"not an array", D({{T("members"), M({{T("id"), By({1})}})}}), std::nullopt},
      {"empty", D({{T("members"), A({})}}), std::nullopt},
      {"first entry decides", D({{T("members"), I(0)}, {T("members"), A({By({1})})}}), std::nullopt},
  };
  // Unusable elements are skipped one by one without failing the rest, and bytes of whatever
  // length become lowercase hex, so 0x01 gives "01". When nothing is collected the result has no
  // value; it is not an empty list.
  for (const auto &c : cases) EXPECT_EQ(collect_list_ids(c.doc, spec), c.want) << c.name;
}

// Without a label key the element's "name" is not looked at, and the id comes back with no label.
TEST(Document, CollectListIdsWithoutLabelKey) {
  const Document doc = D({{T("signers"), A({M({{T("uid"), By({1})}, {T("name"), T("x")}})})}});
  EXPECT_EQ(collect_list_ids(doc, {"signers", "uid", std::nullopt}), (std::vector<ListId>{{"01", std::nullopt}}));
}

TEST(Document, NowMillisFollowsTheWallClock) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // Read between two readings of the same clock, all cut to whole milliseconds, so the three may
  // be equal; hence the checks with "or equal".
  const uint64_t now = now_millis();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now, static_cast<uint64_t>(before));
  EXPECT_LE(now, static_cast<uint64_t>(after));
}

// The heads a3, a4 and a5 count the entries, so an absent field is left out rather than written as
// null. A claim that is present but empty is still written, as 40. The key starting 68 comes
// before the one starting 65, which sorting would swap, so encode_cbor writes the map in the order
// it was built.
TEST(Signature, CborFormKeepsKeyOrderAndOmitsAbsentFields) {
  const struct {
    const char *name;
    Signature sig;
    const char *want;
  } cases[] = {
      {"no signer id, no claim", {Bytes{1}, std::nullopt, "ed25519", Bytes{2}, std::nullopt},
       "a3" "63756964" "4101" "64616c676f" "6765643235353139" "647369676e" "4102"},
      {"all fields", {Bytes{1}, Bytes{3}, "ed25519", Bytes{2}, Bytes{}},
       "a5" "63756964" "4101" "64616c676f" "6765643235353139" "647369676e" "4102" "687369676e65724964" "4103"
       "65636c61696d" "40"},
      {"claim only", {Bytes{1}, std::nullopt, "ed25519", Bytes{2}, Bytes{4}},
       "a4" "63756964" "4101" "64616c676f" "6765643235353139" "647369676e" "4102" "65636c61696d" "4104"},
  };
  for (const auto &c : cases) EXPECT_EQ(to_hex(encode_cbor(signature_to_cbor(c.sig))), c.want) << c.name;
}

}  // namespace domain_test
