// Writing and strict reading of SignedEdit lists: the wire form between peers, so a reader
// refuses every list it cannot take whole.
#include "sdk/signed_edit.hpp"

#include <string_view>

#include "document-store/model/operators.hpp"

namespace vorn {

namespace {

// Turns SignedEdit lists into CBOR items and back. Writing builds one map per edit, with its
// signatures as nested maps, then encodes and decodes the whole array before handing it out.
// Reading descends from the list through read_record to read_signature. Both give walk_map a table
// of field names and a callback that stores each value by its position in that table. A failure at
// any depth travels up as error text and ends the whole read, and no state outlives a call.
CborItem text(std::string_view s) { return CborItem::text(std::string(s)); }

// Appends without looking for an equal key, so a caller puts each key once, and the order of its
// calls is the order of the entries.
void put(CborMap &m, std::string_view key, CborItem value) { m.push_back({text(key), std::move(value)}); }

CborItem signature_item(const Signature &sig) {
  CborMap m;
  put(m, "uid", CborItem::bytes(sig.uid));
  // An absent optional leaves its key out instead of writing null; the reader takes both as
  // absent.
  if (sig.signer_id) put(m, "signerId", CborItem::bytes(*sig.signer_id));
  put(m, "algo", CborItem::text(sig.algo));
  put(m, "sign", CborItem::bytes(sig.sign));
  if (sig.claim) put(m, "claim", CborItem::bytes(*sig.claim));
  return CborItem::map(std::move(m));
}

CborItem record_item(const SignedEdit &e) {
  CborMap m;
  put(m, "hash", e.hash.to_cbor());
  put(m, "data", CborItem::bytes(e.data));
  put(m, "time", CborItem::integer(e.time));
  if (e.received_at) put(m, "receivedAt", CborItem::integer(*e.received_at));
  // A present but empty signature list is written as an empty array and reads back as present, so
  // it stays distinct from an absent one.
  if (e.signed_) {
    CborArray sigs;
    sigs.reserve(e.signed_->size());
    for (const auto &s : *e.signed_) sigs.push_back(signature_item(s));
    put(m, "signed", CborItem::array(std::move(sigs)));
  }
  return CborItem::map(std::move(m));
}

// ---- reading ----------------------------------------------------------------------------------

using Err = std::string;

// Tags around containers, keys, byte strings and texts carry no meaning here.
const CborItem &untag(const CborItem &item) {
  // Peels nested tags by pointer, so the result refers into the caller's item and must not outlive
  // it. A tag that holds no item is returned as it is and then fails the caller's kind check.
  const CborItem *p = &item;
  while (p->is_tag() && p->as_tag().item) p = p->as_tag().item.get();
  return *p;
}

// An empty field name drops the "for" part, as for the outer list or a map itself; `found` should
// be the untagged item wherever tags are ignored, so that the message names the real kind.
Err type_error(std::string_view field, const CborItem &found, std::string_view expected) {
  std::string where = field.empty() ? std::string() : " for `" + std::string(field) + "`";
  return "invalid type" + where + ": found " + kind_name(found.kind()) + ", expected " + std::string(expected);
}

Result<Bytes, Err> read_bytes(std::string_view field, const CborItem &item) {
  const CborItem &v = untag(item);
  if (!v.is_bytes()) return fail(type_error(field, v, "byte string"));
  return v.as_bytes();
}

Result<std::string, Err> read_text(std::string_view field, const CborItem &item) {
  const CborItem &v = untag(item);
  if (!v.is_text()) return fail(type_error(field, v, "text"));
  return v.as_text();
}

// An unsigned integer up to 2^64 - 1, also as a positive bignum (tag 2) that fits.
Result<uint64_t, Err> read_u64(std::string_view field, const CborItem &item) {
  const std::string range = "invalid value for `" + std::string(field) + "`: ";
  if (item.is_integer()) {
    // The wide type holds negative values and those above 2^64 - 1, so the range is tested before
    // the cast, which would otherwise wrap without notice.
    Int128 v = item.as_integer();
    if (v < 0 || v > static_cast<Int128>(UINT64_MAX))
      return fail(range + int128_to_string(v) + ", expected an unsigned 64-bit integer");
    return static_cast<uint64_t>(v);
  }
  // Tags are not peeled here, because tag 2 gives the bytes their meaning as a number. An integer
  // under any other tag falls through to the type error.
  if (item.is_tag() && item.as_tag().number == 2 && item.as_tag().item && item.as_tag().item->is_bytes()) {
    const Bytes &b = item.as_tag().item->as_bytes();
    // Leading zeros do not count towards the 8-byte limit: nine bytes starting with 00 still fit,
    // and an empty or all-zero string gives 0.
    size_t first = 0;
    while (first < b.size() && b[first] == 0) ++first;
    if (b.size() - first > 8)
      return fail(range + "bignum of " + std::to_string(b.size() - first) +
                  " significant bytes, expected an unsigned 64-bit integer");
    uint64_t v = 0;
    // The most significant byte comes first: 01 02 gives 1, then 1 << 8 | 2 = 258. With at most 8
    // bytes left, no bits are shifted out.
    for (size_t i = first; i < b.size(); ++i) v = v << 8 | b[i];
    return v;
  }
  return fail(type_error(field, item, "unsigned integer"));
}

// Walks a map's entries: keys must be texts; known keys may occur once; the rest is skipped.
template <size_t N, class OnField>
Result<void, Err> walk_map(const CborItem &map_item, std::string_view what, const std::string_view (&known)[N],
                           bool (&seen)[N], OnField on_field) {
  const CborItem &m = untag(map_item);
  if (!m.is_map()) return fail(type_error({}, m, what));
  for (const auto &entry : m.as_map()) {
    const CborItem &k = untag(entry.key);
    if (!k.is_text()) return fail("invalid map key in " + std::string(what) + ": found " + kind_name(k.kind()) +
                                  ", expected text");
    // N stands for "no match", as valid positions run from 0 to N - 1.
    size_t idx = N;
    for (size_t i = 0; i < N; ++i)
      if (k.as_text() == known[i]) idx = i;
    // The value of an unknown key is never looked at, and such a key may repeat.
    if (idx == N) continue;
    if (seen[idx]) return fail("duplicate field `" + std::string(known[idx]) + "`");
    // Set before the value is read, so a null optional also counts as seen and a second entry for
    // it is refused.
    seen[idx] = true;
    if (auto r = on_field(idx, entry.value); !r) return r;
  }
  return {};
}

Result<Signature, Err> read_signature(const CborItem &item) {
  // A name's position here is the idx used by the switch and by the missing-field check below;
  // reordering the names means changing both.
  static constexpr std::string_view known[] = {"uid", "signerId", "algo", "sign", "claim"};
  bool seen[5] = {};
  Signature sig;
  auto r = walk_map(item, "signature map", known, seen, [&](size_t idx, const CborItem &v) -> Result<void, Err> {
    auto take_bytes = [&](Bytes &out) -> Result<void, Err> {
      auto b = read_bytes(known[idx], v);
      if (!b) return fail(std::move(b).error());
      out = std::move(*b);
      return {};
    };
    auto take_optional = [&](std::optional<Bytes> &out) -> Result<void, Err> {
      // Only a bare null means absent; a tagged null reaches read_bytes and is refused.
      if (v.is_null()) return {};
      auto b = read_bytes(known[idx], v);
      if (!b) return fail(std::move(b).error());
      out = std::move(*b);
      return {};
    };
    switch (idx) {
      case 0: return take_bytes(sig.uid);
      case 1: return take_optional(sig.signer_id);
      case 2: {
        auto t = read_text(known[idx], v);
        if (!t) return fail(std::move(t).error());
        sig.algo = std::move(*t);
        return {};
      }
      case 3: return take_bytes(sig.sign);
      default: return take_optional(sig.claim);
    }
  });
  if (!r) return fail(std::move(r).error());
  // Positions 1 and 4, signerId and claim, may be missing. A required field given as null has
  // already failed in its reader.
  for (size_t i : {0, 2, 3})
    if (!seen[i]) return fail("missing field `" + std::string(known[i]) + "`");
  return sig;
}

// Checks shape only: whether the hash matches the data is tested later, in take_pulled_edits.
Result<SignedEdit, Err> read_record(const CborItem &item) {
  static constexpr std::string_view known[] = {"hash", "data", "time", "receivedAt", "signed"};
  bool seen[5] = {};
  SignedEdit e;
  auto r = walk_map(item, "record map", known, seen, [&](size_t idx, const CborItem &v) -> Result<void, Err> {
    switch (idx) {
      case 0: {
        auto b = read_bytes("hash", v);
        if (!b) return fail(std::move(b).error());
        auto h = Hash::from_bytes(ByteView(b->data(), b->size()));
        if (!h) return fail("Hash must be 32 bytes, got " + std::to_string(b->size()));
        e.hash = *h;
        return {};
      }
      case 1: {
        auto b = read_bytes("data", v);
        if (!b) return fail(std::move(b).error());
        e.data = std::move(*b);
        return {};
      }
      case 2: {
        auto t = read_u64("time", v);
        if (!t) return fail(std::move(t).error());
        e.time = *t;
        return {};
      }
      case 3: {
        if (v.is_null()) return {};
        auto t = read_u64("receivedAt", v);
        if (!t) return fail(std::move(t).error());
        e.received_at = *t;
        return {};
      }
      default: {
        if (v.is_null()) return {};
        // Tags around the list are dropped, but the null test above sees the raw item, so a tagged
        // null is a type error.
        const CborItem &list = untag(v);
        if (!list.is_array()) return fail(type_error("signed", list, "array of signature maps"));
        std::vector<Signature> sigs;
        sigs.reserve(list.as_array().size());
        for (const auto &s : list.as_array()) {
          auto sig = read_signature(s);
          // One bad signature refuses the record, and with it the whole list.
          if (!sig) return fail(std::move(sig).error());
          sigs.push_back(std::move(*sig));
        }
        e.signed_ = std::move(sigs);
        return {};
      }
    }
  });
  if (!r) return fail(std::move(r).error());
  // Only hash, data and time are required; receivedAt and signed keep their empty defaults.
  for (size_t i : {0, 1, 2})
    if (!seen[i]) return fail("missing field `" + std::string(known[i]) + "`");
  return e;
}

}  // namespace

CborItem serialize_signed_edit(const std::vector<SignedEdit> &edits) {
  CborArray records;
  records.reserve(edits.size());
  for (const auto &e : edits) records.push_back(record_item(e));
  // What goes out is what the encoded bytes read back as, so the sender sees what the peer will.
  Bytes encoded = encode_cbor(CborItem::array(std::move(records)));
  auto back = decode_cbor(ByteView(encoded.data(), encoded.size()));
  // One edit that does not read back turns the whole list into null, which is why capped_reply
  // serializes edits one at a time and skips a result that is not an array.
  if (!back) return CborItem::null();
  return std::move(*back);
}

Result<std::vector<SignedEdit>, std::string> deserialize_signed_edit(const CborItem &item) {
  // An empty array is a valid list and gives an empty vector, while null is a type error.
  const CborItem &list = untag(item);
  if (!list.is_array()) return fail(type_error({}, list, "array of records"));
  std::vector<SignedEdit> out;
  out.reserve(list.as_array().size());
  for (const auto &rec : list.as_array()) {
    auto e = read_record(rec);
    if (!e) return fail(std::move(e).error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace vorn
