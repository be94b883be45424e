// Decoder, plain and canonical encoders of CborItem; SHA-256 and hex helpers.
// Decoding and encoding walk explicit stacks, so hostile or deep input never recurses.
#include "document-store/model/cbor.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "document-store/model/utf8.hpp"

namespace vorn {

// ---------------------------------------------------------------- errors, Hash, hex

std::string CodecError::to_string() const {
  switch (kind) {
    case Kind::Serialize: return "serialize: " + message;
    case Kind::Encode: return "encode: " + message;
    case Kind::Decode: return "decode: " + message;
    case Kind::PayloadTooLarge: {
      char buf[96];
      snprintf(buf, sizeof buf, "encoded payload exceeds %zu bytes (%zu bytes)", MAX_PAYLOAD_BYTES, length);
      return buf;
    }
  }
  return "codec error";
}

std::ostream &operator<<(std::ostream &os, const CodecError &e) { return os << e.to_string(); }

std::string to_hex(ByteView data) {
  static const char digits[] = "0123456789abcdef";
  std::string s(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    s[2 * i] = digits[data[i] >> 4];
    s[2 * i + 1] = digits[data[i] & 0x0f];
  }
  return s;
}

std::optional<Hash> Hash::from_bytes(ByteView b) {
  if (b.size() != 32) return std::nullopt;
  Hash h;
  std::memcpy(h.bytes.data(), b.data(), 32);
  return h;
}

std::optional<Hash> Hash::from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Hash h;
  for (size_t i = 0; i < 32; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    h.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return h;
}

std::string Hash::to_hex() const { return vorn::to_hex(view()); }
std::string Hash::debug() const { return "Hash(" + to_hex() + ")"; }
std::ostream &operator<<(std::ostream &os, const Hash &h) { return os << h.debug(); }

// OpenSSL's SHA-256 (the CPU's SHA instructions where present), fetched once; each thread keeps
// one digest context, so a hash costs no allocation.
namespace {

[[noreturn]] void sha256_failed() {
  fputs("vorn: SHA-256 failed\n", stderr);
  abort();
}

EVP_MD_CTX *sha256_start() {
  static EVP_MD *const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || !ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) sha256_failed();
  return ctx.get();
}

Hash sha256_finish(EVP_MD_CTX *ctx) {
  Hash h;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, h.bytes.data(), &n) != 1 || n != h.bytes.size()) sha256_failed();
  return h;
}

}  // namespace

Hash sha256_digest(ByteView data) {
  EVP_MD_CTX *ctx = sha256_start();
  if (EVP_DigestUpdate(ctx, data.data(), data.size()) != 1) sha256_failed();
  return sha256_finish(ctx);
}

// ---------------------------------------------------------------- floats

namespace {

uint64_t double_bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

double bits_double(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

// Exact widening of a narrower IEEE binary format (exp_bits, mant_bits) to binary64 bits.
uint64_t widen(uint32_t v, int exp_bits, int mant_bits) {
  const uint64_t sign = static_cast<uint64_t>(v >> (exp_bits + mant_bits)) << 63;
  const uint32_t exp = (v >> mant_bits) & ((1u << exp_bits) - 1);
  uint64_t mant = v & ((1u << mant_bits) - 1);
  const int bias = (1 << (exp_bits - 1)) - 1;
  if (exp == 0) {
    if (mant == 0) return sign;
    // Subnormal: normalise into binary64.
    int e = 1 - bias;
    while (!(mant & (1ull << mant_bits))) {
      mant <<= 1;
      --e;
    }
    mant &= (1ull << mant_bits) - 1;
    return sign | static_cast<uint64_t>(e + 1023) << 52 | mant << (52 - mant_bits);
  }
  if (exp == (1u << exp_bits) - 1) return sign | 0x7ffull << 52 | mant << (52 - mant_bits);
  return sign | static_cast<uint64_t>(static_cast<int>(exp) - bias + 1023) << 52 | mant << (52 - mant_bits);
}

// Narrows binary64 bits to the format when that is exact (widening gives the same 64 bits back).
std::optional<uint32_t> narrow_exact(uint64_t b, int exp_bits, int mant_bits) {
  const uint32_t sign = static_cast<uint32_t>(b >> 63) << (exp_bits + mant_bits);
  const int exp = static_cast<int>((b >> 52) & 0x7ff);
  const uint64_t mant = b & ((1ull << 52) - 1);
  const int bias = (1 << (exp_bits - 1)) - 1;
  const uint32_t exp_all = (1u << exp_bits) - 1;
  uint32_t cand;
  if (exp == 0x7ff) {
    cand = sign | exp_all << mant_bits | static_cast<uint32_t>(mant >> (52 - mant_bits));
  } else if (exp == 0) {
    if (mant != 0) return std::nullopt;  // binary64 subnormals never fit a narrower format
    cand = sign;
  } else {
    const int e = exp - 1023;
    if (e > bias) return std::nullopt;
    if (e >= 1 - bias) {
      cand = sign | static_cast<uint32_t>(e + bias) << mant_bits | static_cast<uint32_t>(mant >> (52 - mant_bits));
    } else {
      const int shift = (52 - mant_bits) + (1 - bias - e);
      if (shift > 63) return std::nullopt;
      cand = sign | static_cast<uint32_t>(((1ull << 52) | mant) >> shift);
    }
  }
  if (widen(cand, exp_bits, mant_bits) != b) return std::nullopt;
  return cand;
}

// ---------------------------------------------------------------- writer

// The writers' small steps are forced inline when optimising, so that the place in the block stays
// in a register. Unoptimised (sanitizer) builds would instead give every inlined copy stack slots
// of its own, and keys nested in keys recurse through the writer.
#ifdef __OPTIMIZE__
#define WRITER_INLINE [[gnu::always_inline]] inline
#else
#define WRITER_INLINE inline
#endif

// Copies a short run without a library call: two overlapping loads and stores cover 4..32 bytes.
WRITER_INLINE void copy_short(uint8_t *to, const uint8_t *from, size_t n) {
  if (n > 32) return (void)std::memcpy(to, from, n);
  if (n >= 16) {
    uint64_t a[2], b[2];
    std::memcpy(a, from, 16);
    std::memcpy(b, from + n - 16, 16);
    std::memcpy(to, a, 16);
    std::memcpy(to + n - 16, b, 16);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

// Writes the shortest head of the major type over the argument at `b` (room for 9); returns its length.
WRITER_INLINE size_t write_head(uint8_t *b, uint8_t major, uint64_t arg) {
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (arg < 24) {
    b[0] = m | static_cast<uint8_t>(arg);
    return 1;
  }
  if (arg <= 0xff) {
    b[0] = m | 24;
    b[1] = static_cast<uint8_t>(arg);
    return 2;
  }
  if (arg <= 0xffff) {
    b[0] = m | 25;
    b[1] = static_cast<uint8_t>(arg >> 8);
    b[2] = static_cast<uint8_t>(arg);
    return 3;
  }
  if (arg <= 0xffffffffull) {
    b[0] = m | 26;
    for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<uint8_t>(arg >> (24 - 8 * i));
    return 5;
  }
  b[0] = m | 27;
  for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<uint8_t>(arg >> (56 - 8 * i));
  return 9;
}

// The head of an integer: major type 0 over v, or 1 over -1 - v. False outside the CBOR range,
// where the high half is neither all zeros nor all ones.
WRITER_INLINE bool integer_head(Int128 v, uint8_t &major, uint64_t &arg) {
  const uint64_t lo = static_cast<uint64_t>(v), hi = static_cast<uint64_t>(v >> 64);
  if (hi == 0) {
    major = 0;
    arg = lo;
    return true;
  }
  if (hi == ~0ull) {
    major = 1;
    arg = ~lo;
    return true;
  }
  return false;
}

// Writes the shortest float that widens back to the same bits at `b` (room for 9); returns its
// length. Normal halves and singles are made from the bits at once: a lower fraction bit set or an
// exponent out of their range rules them out. Zeros, subnormals, infinities and NaNs take the exact
// test.
WRITER_INLINE size_t write_float(uint8_t *b, double d) {
  const uint64_t bits = double_bits(d);
  const uint64_t sign = bits >> 63, fraction = bits & ((1ull << 52) - 1);
  const int e = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
  const bool special = e == -1023 || e == 1024;
  if ((fraction & ((1ull << 42) - 1)) == 0) {
    std::optional<uint32_t> h;
    if (e >= -14 && e <= 15)
      h = static_cast<uint32_t>(sign << 15 | static_cast<uint64_t>(e + 15) << 10 | fraction >> 42);
    else if (special || e < -14)
      h = narrow_exact(bits, 5, 10);
    if (h) {
      b[0] = 0xf9;
      b[1] = static_cast<uint8_t>(*h >> 8);
      b[2] = static_cast<uint8_t>(*h);
      return 3;
    }
  }
  if ((fraction & ((1ull << 29) - 1)) == 0) {
    std::optional<uint32_t> f;
    if (e >= -126 && e <= 127)
      f = static_cast<uint32_t>(sign << 31 | static_cast<uint64_t>(e + 127) << 23 | fraction >> 29);
    else if (special || e < -126)
      f = narrow_exact(bits, 8, 23);
    if (f) {
      b[0] = 0xfa;
      for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<uint8_t>(*f >> (24 - 8 * i));
      return 5;
    }
  }
  b[0] = 0xfb;
  for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  return 9;
}

// Where encoded bytes go: appended to a Bytes, or fed to a SHA-256 as they are made, without ever
// holding the whole encoding. With a block (the caller's storage) bytes gather there first, so each
// costs a store rather than a vector's bookkeeping; without one (small encodings such as map keys)
// they are appended at once. finish() hands on what the block still holds, leaving it empty.
class ByteSink {
 public:
  explicit ByteSink(Bytes &out) : out_(&out) {}
  ByteSink(Bytes &out, std::span<uint8_t> block) : out_(&out), block_(block) {}
  ByteSink(EVP_MD_CTX *sha, std::span<uint8_t> block) : sha_(sha), block_(block) {}
  ByteSink(const ByteSink &) = delete;
  ByteSink &operator=(const ByteSink &) = delete;

  WRITER_INLINE void put(uint8_t b) {
    if (at_ == block_.size()) [[unlikely]] {
      if (block_.empty()) return hand(&b, 1);
      drain();
    }
    block_[at_++] = b;
  }
  WRITER_INLINE void put(const uint8_t *data, size_t n) {
    if (n > block_.size() - at_) [[unlikely]] {
      drain();
      if (n >= block_.size()) return hand(data, n);
    }
    copy_short(block_.data() + at_, data, n);
    at_ += n;
  }
  WRITER_INLINE void head(uint8_t major, uint64_t arg) {
    if (block_.size() - at_ < 9) [[unlikely]] {
      uint8_t b[9];
      return put(b, write_head(b, major, arg));
    }
    at_ += write_head(block_.data() + at_, major, arg);
  }
  // A head and its payload, checked against the block once.
  WRITER_INLINE void string(uint8_t major, const uint8_t *data, size_t n) {
    if (block_.size() - at_ < 9 || n > block_.size() - at_ - 9) [[unlikely]] {
      head(major, n);
      return put(data, n);
    }
    uint8_t *to = block_.data() + at_;
    const size_t h = write_head(to, major, n);
    copy_short(to + h, data, n);
    at_ += h + n;
  }
  void finish() { drain(); }
  size_t total() const { return handed_ + at_; }

  // For a writer that keeps its place in a register: it stores from cursor() up to limit() itself
  // and hands its place back with seek() before any other call on the sink.
  uint8_t *cursor() { return block_.data() + at_; }
  uint8_t *limit() { return block_.data() + block_.size(); }
  void seek(uint8_t *at) { at_ = static_cast<size_t>(at - block_.data()); }

 private:
  void drain() {
    hand(block_.data(), at_);
    at_ = 0;
  }
  void hand(const uint8_t *data, size_t n) {
    if (n == 0) return;
    handed_ += n;
    if (out_)
      out_->insert(out_->end(), data, data + n);
    else if (EVP_DigestUpdate(sha_, data, n) != 1)
      sha256_failed();
  }
  Bytes *out_ = nullptr;
  EVP_MD_CTX *sha_ = nullptr;
  std::span<uint8_t> block_;
  size_t handed_ = 0;
  size_t at_ = 0;
};

// The block a top-level encoding gathers its bytes in.
constexpr size_t kSinkBlock = 8192;

void put_float(ByteSink &out, double d) {
  uint8_t b[9];
  out.put(b, write_float(b, d));
}

// Writes a leaf or a container's head. Integers outside the CBOR range never come from the
// decoder; one built in memory is a programming error that stops the process, because writing
// into memory has no other way to fail. to_canonical_cbor checks first and reports it.
WRITER_INLINE void put_shallow(ByteSink &out, const CborItem &item) {
  switch (item.kind()) {
    case CborKind::Integer: {
      uint8_t major;
      uint64_t arg;
      if (!integer_head(item.as_integer(), major, arg)) {
        fputs("encoding Value to Vec cannot fail: integer outside the CBOR range\n", stderr);
        abort();
      }
      out.head(major, arg);
      break;
    }
    case CborKind::Bytes: {
      const auto &b = item.as_bytes();
      out.string(2, b.data(), b.size());
      break;
    }
    case CborKind::Float: put_float(out, item.as_float()); break;
    case CborKind::Text: {
      const auto &t = item.as_text();
      out.string(3, reinterpret_cast<const uint8_t *>(t.data()), t.size());
      break;
    }
    case CborKind::Bool: out.put(item.as_bool() ? 0xf5 : 0xf4); break;
    case CborKind::Null: out.put(0xf6); break;
    case CborKind::Tag: out.head(6, item.as_tag().number); break;
    case CborKind::Array: out.head(4, item.as_array().size()); break;
    case CborKind::Map: out.head(5, item.as_map().size()); break;
  }
}

// The i-th child of a container in writing order (map: key0, value0, key1, ...).
const CborItem *child_at(const CborItem &c, size_t i) {
  switch (c.kind()) {
    case CborKind::Array: return i < c.as_array().size() ? &c.as_array()[i] : nullptr;
    case CborKind::Map: {
      const auto &m = c.as_map();
      if (i >= 2 * m.size()) return nullptr;
      return i % 2 == 0 ? &m[i / 2].key : &m[i / 2].value;
    }
    case CborKind::Tag: {
      const auto &t = c.as_tag();
      if (i > 0) return nullptr;
      return t.item ? t.item.get() : nullptr;
    }
    default: return nullptr;
  }
}

bool is_container(const CborItem &c) { return c.is_array() || c.is_map() || c.is_tag(); }

// A tag whose box is empty (only a default-constructed CborTag) is written over null.
const CborItem &null_item() {
  static const CborItem n;
  return n;
}

}  // namespace

namespace {

// Visits every item of the plain encoding in writing order (a tag's empty box as null).
template <class Visit>
void walk_plain(const CborItem &root, Visit visit) {
  struct Frame {
    const CborItem *item;
    size_t next;
  };
  std::vector<Frame> stack;
  const CborItem *cur = &root;
  for (;;) {
    visit(*cur);
    if (cur->is_tag() && !cur->as_tag().item) visit(null_item());
    if (is_container(*cur)) stack.push_back({cur, 0});
    cur = nullptr;
    while (!stack.empty()) {
      Frame &f = stack.back();
      if (const CborItem *c = child_at(*f.item, f.next)) {
        ++f.next;
        cur = c;
        break;
      }
      stack.pop_back();
    }
    if (!cur) return;
  }
}

size_t head_size(uint64_t arg) { return arg < 24 ? 1 : arg <= 0xff ? 2 : arg <= 0xffff ? 3 : arg <= 0xffffffffull ? 5 : 9; }

// What put_shallow writes for the item, counted without writing it.
size_t shallow_size(const CborItem &item) {
  switch (item.kind()) {
    case CborKind::Integer: {
      const Int128 v = item.as_integer();
      return head_size(static_cast<uint64_t>(v >= 0 ? v : -1 - v));
    }
    case CborKind::Bytes: return head_size(item.as_bytes().size()) + item.as_bytes().size();
    case CborKind::Text: return head_size(item.as_text().size()) + item.as_text().size();
    case CborKind::Float: {
      const uint64_t bits = double_bits(item.as_float());
      return narrow_exact(bits, 5, 10) ? 3 : narrow_exact(bits, 8, 23) ? 5 : 9;
    }
    case CborKind::Bool:
    case CborKind::Null: return 1;
    case CborKind::Tag: return head_size(item.as_tag().number);
    case CborKind::Array: return head_size(item.as_array().size());
    case CborKind::Map: return head_size(item.as_map().size());
  }
  return 0;
}

}  // namespace

size_t encoded_cbor_size(const CborItem &item) {
  size_t n = 0;
  walk_plain(item, [&](const CborItem &x) { n += shallow_size(x); });
  return n;
}

void encode_cbor_append(const CborItem &root, Bytes &bytes) {
  uint8_t block[kSinkBlock];
  ByteSink out(bytes, block);
  walk_plain(root, [&](const CborItem &x) { put_shallow(out, x); });
  out.finish();
}

Bytes encode_cbor(const CborItem &item) {
  // Sized first, so a large encoding is written once into memory of its own size instead of
  // being copied again each time a growing buffer moves.
  Bytes out;
  out.reserve(encoded_cbor_size(item));
  encode_cbor_append(item, out);
  return out;
}

// ---------------------------------------------------------------- canonical order

namespace {

bool bytes_less(const Bytes &a, const Bytes &b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Text keys encode as a head over the length then the bytes, and heads of one major type compare
// like their arguments, so for text the encoded order is (length, bytes).
bool text_key_less(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

bool all_text_keys(const CborMap &m) {
  for (const auto &e : m)
    if (!e.key.is_text()) return false;
  return true;
}

}  // namespace

CborItem canonicalize(CborItem root) {
  // Post-order walk: a map is sorted once its keys and values are canonical, so the encodings
  // compared are those of canonical keys.
  struct Frame {
    CborItem *item;
    size_t next;
  };
  std::vector<Frame> stack;
  if (is_container(root)) stack.push_back({&root, 0});
  while (!stack.empty()) {
    Frame &f = stack.back();
    if (CborItem *c = const_cast<CborItem *>(child_at(*f.item, f.next))) {
      ++f.next;
      if (is_container(*c)) stack.push_back({c, 0});
      continue;
    }
    CborItem *done = f.item;
    stack.pop_back();
    if (!done->is_map() || done->as_map().size() < 2) continue;
    CborMap &m = done->as_map();
    std::vector<size_t> order(m.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (all_text_keys(m)) {
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return text_key_less(m[a].key.as_text(), m[b].key.as_text()); });
    } else {
      std::vector<Bytes> enc(m.size());
      for (size_t i = 0; i < m.size(); ++i) enc[i] = encode_cbor(m[i].key);
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return bytes_less(enc[a], enc[b]); });
    }
    CborMap sorted;
    sorted.reserve(m.size());
    for (size_t i : order) sorted.push_back(std::move(m[i]));
    m = std::move(sorted);
  }
  return root;
}

namespace {

// Stable sort of a small index range: insertion sort for the maps documents hold (a handful of
// entries, often already in order), std::stable_sort beyond.
template <class Less>
void stable_order(size_t *first, size_t *last, Less less) {
  if (last - first < 2) return;
  if (last - first > 32) {
    std::stable_sort(first, last, less);
    return;
  }
  for (size_t *i = first + 1; i < last; ++i) {
    const size_t v = *i;
    size_t *j = i;
    for (; j > first && less(v, *(j - 1)); --j) *j = *(j - 1);
    *j = v;
  }
}

// A text key's place in canonical order as one number: its length above its first seven bytes, or
// for keys of 255 bytes and more, 255 alone. A smaller number sorts first; keys with equal numbers
// need text_key_less.
WRITER_INLINE uint64_t text_order_word(const std::string &s) {
  const size_t n = s.size();
  if (n >= 255) [[unlikely]]
    return uint64_t{255} << 56;
  const auto *p = reinterpret_cast<const uint8_t *>(s.data());
  uint64_t v = 0;  // the first eight bytes, big-endian, zero-padded
  if (n >= 8) {
    std::memcpy(&v, p, 8);
    v = __builtin_bswap64(v);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    v = static_cast<uint64_t>(__builtin_bswap32(a)) << 32 | static_cast<uint64_t>(__builtin_bswap32(b)) << (64 - 8 * n);
  } else if (n > 0) {
    v = static_cast<uint64_t>(p[0]) << 56 | static_cast<uint64_t>(p[n / 2]) << (56 - 8 * (n / 2)) |
        static_cast<uint64_t>(p[n - 1]) << (56 - 8 * (n - 1));
  }
  return static_cast<uint64_t>(n) << 56 | v >> 8;
}

// Asks for the memory an item's content lives in (a string's bytes, a container's first items)
// before the writer reaches it. A large document is a tree of many small allocations far beyond
// the caches; walked in order, each is a miss that stalls the writer, while misses asked for ahead
// overlap.
WRITER_INLINE void prefetch_content(const CborItem &x) {
  constexpr size_t kLine = 64, kMaxLines = 16;
  const void *p = nullptr;
  size_t n = 0;
  switch (x.kind()) {
    case CborKind::Bytes: p = x.as_bytes().data(), n = x.as_bytes().size(); break;
    case CborKind::Text: p = x.as_text().data(), n = x.as_text().size(); break;
    case CborKind::Array: p = x.as_array().data(), n = x.as_array().size() * sizeof(CborItem); break;
    case CborKind::Map: p = x.as_map().data(), n = x.as_map().size() * sizeof(CborEntry); break;
    default: return;
  }
  const char *c = static_cast<const char *>(p);
  for (size_t at = 0; at < n && at < kLine * kMaxLines; at += kLine) __builtin_prefetch(c + at);
}

// A writer's place in a sink's block, kept in registers while the writer runs: the compiler must
// assume that any byte stored may change a member of an object in memory, but not a local whose
// address never leaves. sync() hands the place back before any other call on the sink; resume()
// takes it up again.
class BlockCursor {
 public:
  explicit BlockCursor(ByteSink &out) : out_(out), p_(out.cursor()), end_(out.limit()) {}

  // Makes room for n bytes (at most the block's length) by handing on what the block holds.
  WRITER_INLINE void room(ptrdiff_t n) {
    if (end_ - p_ < n) [[unlikely]] {
      sync();
      out_.finish();
      resume();
    }
  }
  // Writers below need the room made for them: kItemRoom, or less.
  WRITER_INLINE void byte(uint8_t b) { *p_++ = b; }
  WRITER_INLINE void head(uint8_t major, uint64_t arg) { p_ += write_head(p_, major, arg); }
  WRITER_INLINE void floating(double d) { p_ += write_float(p_, d); }
  WRITER_INLINE void string(uint8_t major, const void *data, size_t n) {
    if (n <= kShortString) [[likely]] {
      p_ += write_head(p_, major, n);
      copy_short(p_, static_cast<const uint8_t *>(data), n);
      p_ += n;
      return;
    }
    put_long(major, static_cast<const uint8_t *>(data), n);
  }
  // A long string, or bytes encoded elsewhere, go through the sink; room for one item is made
  // again after them.
  void put_long(uint8_t major, const uint8_t *data, size_t n) {
    sync();
    out_.string(major, data, n);
    resume();
    room(kItemRoom);
  }
  void put_encoded(const uint8_t *data, size_t n) {
    sync();
    out_.put(data, n);
    resume();
    room(kItemRoom);
  }
  void sync() { out_.seek(p_); }
  void resume() { p_ = out_.cursor(); }

  // Strings up to this length are written in place with their head; the room one item needs at
  // most (a float or an integer is shorter).
  static constexpr size_t kShortString = 32;
  static constexpr ptrdiff_t kItemRoom = 9 + kShortString;

 private:
  ByteSink &out_;
  uint8_t *p_;
  uint8_t *const end_;
};

// The order of the last small map of a size (modulo 8) whose keys' order words all differ. A map
// with the same words at the same places (the same map of the next record in an array, mostly) has
// the same order without sorting.
struct LastSmallOrder {
  size_t size = SIZE_MAX;  // none yet
  uint64_t words[16] = {};
  uint8_t order[16] = {};
};

// Orders the entries of a map of at most 16 text keys into `order`, and asks for the values' memory
// on the way. False as soon as a key is not text.
WRITER_INLINE bool order_small_text_map(const CborMap &m, uint8_t *order, LastSmallOrder &last) {
  const size_t n = m.size();
  uint64_t words[16];
  bool same = n == last.size;
  for (size_t i = 0; i < n; ++i) {
    const CborItem &key = m[i].key;
    if (!key.is_text()) return false;
    prefetch_content(m[i].value);
    words[i] = text_order_word(key.as_text());
    same &= words[i] == last.words[i];
  }
  if (same) {
    std::memcpy(order, last.order, n);
    return true;
  }
  const auto less = [&](size_t a, size_t b) {
    return words[a] < words[b] || (words[a] == words[b] && text_key_less(m[a].key.as_text(), m[b].key.as_text()));
  };
  bool distinct = true;
  for (size_t i = 0; i < n; ++i) {
    size_t j = i;
    for (; j > 0 && less(i, order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = static_cast<uint8_t>(i);
  }
  for (size_t i = 1; i < n; ++i) distinct &= words[order[i - 1]] < words[order[i]];
  last.size = distinct ? n : SIZE_MAX;
  std::memcpy(last.words, words, n * sizeof words[0]);
  std::memcpy(last.order, order, n);
  return true;
}

// One pass over a read-only item writing what canonicalize + encode_cbor would write. Leaves are
// written where they are met; arrays and maps open a frame. Keys holding containers are encoded
// canonically by a nested writer; only that nesting of keys inside keys recurses, and it is bounded.
// The sink needs a block longer than kRoom.
class CanonicalWriter {
 public:
  CanonicalWriter(ByteSink &out, size_t key_depth) : out_(out), key_depth_(key_depth) {}

  // Returns the failure's text, or null. `skip` leaves Text keys out of the root map only (the
  // signing payload of a document).
  const char *run(const CborItem &root, std::span<const std::string_view> skip);

 private:
  static constexpr size_t kAsHeld = SIZE_MAX;
  // How many items ahead in an array the writer asks for their content.
  static constexpr size_t kAhead = 4;
  // Each step makes room for a key and a value.
  static constexpr ptrdiff_t kRoom = 2 * BlockCursor::kItemRoom;
  // Maps of text keys up to this size, the records of a document, keep their order in their frame.
  static constexpr size_t kSmallMap = 16;

  // How a frame steps: through an array's items; through a map's entries writing text keys in the
  // order kept in the frame or at `order_at` in orders_ (kAsHeld: as the map holds them), or keys
  // encoded at map opening (kept in keys_); or through a map of one entry with its key as an item
  // of its own, which may nest without bound.
  enum class Form : uint8_t { Items, SmallText, Text, Encoded, KeyItem };

  // An open array or map; `count` steps (KeyItem: key and value are two).
  struct Frame {
    const CborItem *items;      // an array's
    const CborEntry *entries;   // a map's
    size_t next;
    size_t count;
    size_t order_at;
    size_t keys_at;             // Encoded: the map's keys start here in keys_, by entry index
    Form form;
    uint8_t small[kSmallMap];   // SmallText: the entries in canonical order
  };

  // Fills the frame of a map that is not a small one of text keys; writes nothing itself.
  const char *open_map(const CborMap &m, std::span<const std::string_view> skip, Frame &f);

  ByteSink &out_;
  size_t key_depth_;
  // Shared by all frames, so a map costs no allocation of its own; a popped frame gives its
  // slices back.
  std::vector<Frame> stack_;
  std::vector<size_t> orders_;
  std::vector<Bytes> keys_;
  std::vector<uint64_t> words_;  // open_map's text_order_word of each entry
  LastSmallOrder last_small_[8];
};


// Kept in one function, so the place in the block and the top frame's state live in registers: the
// compiler must assume that any byte stored may change a member, but not a local whose address
// never leaves.
const char *CanonicalWriter::run(const CborItem &root, std::span<const std::string_view> skip) {
  BlockCursor c(out_);
  // The root is the one item of an outer frame that writes no head.
  stack_.push_back({&root, nullptr, 0, 1, kAsHeld, 0, Form::Items, {}});
  Frame *top = &stack_.back();
  Form form = Form::Items;
  const CborItem *items = &root;
  const CborEntry *entries = nullptr;
  size_t next = 0, count = 1;
  // Opens a frame over the top one.
  const auto descend = [&](const Frame &f) {
    top->next = next;
    stack_.push_back(f);
    top = &stack_.back();
    form = top->form, items = top->items, entries = top->entries;
    next = 0, count = top->count;
  };

  for (;;) {
    if (next == count) {
      if (top->order_at != kAsHeld) orders_.resize(top->order_at);
      if (form == Form::Encoded) keys_.resize(top->keys_at);
      stack_.pop_back();
      if (stack_.empty()) break;
      top = &stack_.back();
      form = top->form, items = top->items, entries = top->entries;
      next = top->next, count = top->count;
      continue;
    }
    c.room(kRoom);
    const size_t n = next++;
    const CborItem *cur;
    switch (form) {
      case Form::Items:
        if (n + kAhead < count) prefetch_content(items[n + kAhead]);
        cur = items + n;
        break;
      case Form::SmallText: {
        const CborEntry &e = entries[top->small[n]];
        const std::string &k = e.key.as_text();
        c.string(3, k.data(), k.size());
        cur = &e.value;
        break;
      }
      case Form::Text: {
        const CborEntry &e = entries[top->order_at == kAsHeld ? n : orders_[top->order_at + n]];
        const std::string &k = e.key.as_text();
        c.string(3, k.data(), k.size());
        cur = &e.value;
        break;
      }
      case Form::Encoded: {
        const size_t i = orders_[top->order_at + n];
        const Bytes &k = keys_[top->keys_at + i];
        c.put_encoded(k.data(), k.size());
        cur = &entries[i].value;
        break;
      }
      case Form::KeyItem:
      default: cur = n == 0 ? &entries[0].key : &entries[0].value; break;
    }

    for (;;) {
      switch (cur->kind()) {
        case CborKind::Integer: {
          uint8_t major;
          uint64_t arg;
          if (!integer_head(cur->as_integer(), major, arg)) {
            c.sync();
            return "integer outside the CBOR range";
          }
          c.head(major, arg);
          break;
        }
        case CborKind::Bytes: {
          const Bytes &b = cur->as_bytes();
          c.string(2, b.data(), b.size());
          break;
        }
        case CborKind::Float: c.floating(cur->as_float()); break;
        case CborKind::Text: {
          const std::string &t = cur->as_text();
          c.string(3, t.data(), t.size());
          break;
        }
        case CborKind::Bool: c.byte(cur->as_bool() ? 0xf5 : 0xf4); break;
        case CborKind::Null: c.byte(0xf6); break;
        case CborKind::Tag: {
          // The content follows the head at once; an empty box is written as null.
          const CborTag &t = cur->as_tag();
          c.head(6, t.number);
          c.room(kRoom);
          cur = t.item ? t.item.get() : &null_item();
          continue;
        }
        case CborKind::Array: {
          const CborArray &a = cur->as_array();
          c.head(4, a.size());
          if (!a.empty()) {
            descend({a.data(), nullptr, 0, a.size(), kAsHeld, 0, Form::Items, {}});
          }
          break;
        }
        case CborKind::Map: {
          const CborMap &m = cur->as_map();
          Frame f{nullptr, m.data(), 0, m.size(), kAsHeld, 0, Form::SmallText, {}};
          const bool skipping = cur == &root && !skip.empty();
          if (skipping || m.size() > kSmallMap || !order_small_text_map(m, f.small, last_small_[m.size() % 8])) {
            if (const char *err = open_map(m, skipping ? skip : std::span<const std::string_view>{}, f)) {
              c.sync();
              return err;
            }
          }
          c.head(5, f.form == Form::KeyItem ? 1 : f.count);
          if (f.count > 0) {
            descend(f);
          }
          break;
        }
      }
      break;
    }
  }
  c.sync();
  return nullptr;
}

const char *CanonicalWriter::open_map(const CborMap &m, std::span<const std::string_view> skip, Frame &f) {
  f = {nullptr, m.data(), 0, m.size(), kAsHeld, 0, Form::Text, {}};
  for (const CborEntry &e : m) prefetch_content(e.value);
  const bool text = all_text_keys(m);
  if (skip.empty() && m.size() < 2) {
    // Nothing to order; a lone key that is not text is written as an item, however deep it nests.
    if (!text) {
      f.form = Form::KeyItem;
      f.count = 2;
    }
    return nullptr;
  }
  f.order_at = orders_.size();
  for (size_t i = 0; i < m.size(); ++i) {
    if (!skip.empty() && m[i].key.is_text() &&
        std::find(skip.begin(), skip.end(), std::string_view(m[i].key.as_text())) != skip.end())
      continue;
    orders_.push_back(i);
  }
  f.count = orders_.size() - f.order_at;
  size_t *first = orders_.data() + f.order_at, *last = first + f.count;
  if (text) {
    words_.resize(m.size());
    for (size_t n = 0; n < f.count; ++n) words_[first[n]] = text_order_word(m[first[n]].key.as_text());
    const uint64_t *w = words_.data();
    stable_order(first, last, [&](size_t a, size_t b) {
      return w[a] < w[b] || (w[a] == w[b] && text_key_less(m[a].key.as_text(), m[b].key.as_text()));
    });
    return nullptr;
  }
  if (key_depth_ >= MAX_DECODE_DEPTH) return "map key nesting too deep";
  f.form = Form::Encoded;
  f.keys_at = keys_.size();
  keys_.resize(f.keys_at + m.size());
  for (size_t n = 0; n < f.count; ++n) {
    const size_t i = first[n];
    uint8_t block[2 * kRoom];
    ByteSink k(keys_[f.keys_at + i], block);
    if (const char *err = CanonicalWriter(k, key_depth_ + 1).run(m[i].key, {})) return err;
    k.finish();
  }
  const Bytes *kb = keys_.data() + f.keys_at;
  stable_order(first, last, [&](size_t a, size_t b) { return bytes_less(kb[a], kb[b]); });
  return nullptr;
}

}  // namespace

#undef WRITER_INLINE

Result<Bytes, CodecError> to_canonical_cbor(const CborItem &item) { return to_canonical_cbor_without(item, {}); }

Result<Bytes, CodecError> to_canonical_cbor_without(const CborItem &item, std::span<const std::string_view> skip) {
  Bytes bytes;
  uint8_t block[kSinkBlock];
  ByteSink out(bytes, block);
  if (const char *err = CanonicalWriter(out, 0).run(item, skip)) return fail(CodecError::serialize(err));
  out.finish();
  if (bytes.size() > MAX_PAYLOAD_BYTES) return fail(CodecError::payload_too_large(bytes.size()));
  return bytes;
}

Result<Hash, CodecError> canonical_sha256(const CborItem &item) { return canonical_sha256_without(item, {}); }

Result<Hash, CodecError> canonical_sha256_without(const CborItem &item, std::span<const std::string_view> skip) {
  EVP_MD_CTX *sha = sha256_start();
  uint8_t block[kSinkBlock];
  ByteSink out(sha, block);
  if (const char *err = CanonicalWriter(out, 0).run(item, skip)) return fail(CodecError::serialize(err));
  out.finish();
  if (out.total() > MAX_PAYLOAD_BYTES) return fail(CodecError::payload_too_large(out.total()));
  return sha256_finish(sha);
}

// ---------------------------------------------------------------- reader

namespace {

// Children a definite array or map reserves room for before any of them is read.
constexpr uint64_t kMaxReservedChildren = 64;

class Reader {
 public:
  Reader(ByteView data, size_t max_depth) : p_(data.data()), n_(data.size()), max_depth_(max_depth) {}

  Result<DecodedPrefix, CodecError> run();

 private:
  // A container being filled. Maps collect a key, then its value.
  struct Frame {
    CborItem item;
    bool indefinite;
    uint64_t remaining;  // definite: children still to read (maps: keys + values)
    bool have_key = false;
    CborItem key;
  };

  std::string err_;
  const uint8_t *p_;
  size_t n_;
  size_t pos_ = 0;
  size_t max_depth_;

  bool fail_msg(const char *what) {
    char buf[128];
    snprintf(buf, sizeof buf, "%s at byte %zu", what, pos_);
    err_ = buf;
    return false;
  }

  size_t left() const { return n_ - pos_; }

  bool read_uint(uint8_t info, uint64_t &out) {
    if (info < 24) {
      out = info;
      return true;
    }
    size_t len = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : info == 27 ? 8 : 0;
    if (len == 0) return fail_msg("invalid additional information");
    if (left() < len) return fail_msg("unexpected end of input");
    out = 0;
    for (size_t i = 0; i < len; ++i) out = out << 8 | p_[pos_ + i];
    pos_ += len;
    return true;
  }

  // Reads a definite or indefinite string of the major type into dst.
  bool read_string(uint8_t major, uint8_t info, std::string &dst) {
    if (info == 31) {
      for (;;) {
        if (left() < 1) return fail_msg("unexpected end of input");
        const uint8_t ib = p_[pos_];
        if (ib == 0xff) {
          ++pos_;
          return true;
        }
        if (ib >> 5 != major || (ib & 0x1f) == 31) return fail_msg("invalid chunk in indefinite-length string");
        ++pos_;
        const size_t from = dst.size();
        if (!read_chunk(ib & 0x1f, dst)) return false;
        // Each chunk of a text is whole text: a character split across two is refused.
        if (major == 3 && !is_valid_utf8(std::string_view(dst).substr(from))) return fail_msg("invalid UTF-8 in text");
      }
    }
    return read_chunk(info, dst);
  }

  bool read_chunk(uint8_t info, std::string &dst) {
    uint64_t len;
    if (!read_uint(info, len)) return false;
    // The length is trusted only once the bytes are known to be there.
    if (len > left()) return fail_msg("unexpected end of input");
    dst.append(reinterpret_cast<const char *>(p_ + pos_), static_cast<size_t>(len));
    pos_ += static_cast<size_t>(len);
    return true;
  }

  // Reads one item's head. A leaf lands in `leaf`; a container is pushed as a frame.
  bool read_head(std::vector<Frame> &stack, CborItem &leaf, bool &is_leaf);
  // Hands a finished item to the frame on top of the stack.
  bool attach(Frame &f, CborItem item);
};

bool Reader::read_head(std::vector<Frame> &stack, CborItem &leaf, bool &is_leaf) {
  if (left() < 1) return fail_msg("unexpected end of input");
  const uint8_t ib = p_[pos_++];
  const uint8_t major = ib >> 5, info = ib & 0x1f;
  is_leaf = true;
  switch (major) {
    case 0:
    case 1: {
      uint64_t v;
      if (!read_uint(info, v)) return false;
      leaf = CborItem::integer(major == 0 ? static_cast<Int128>(v) : -1 - static_cast<Int128>(v));
      return true;
    }
    case 2:
    case 3: {
      if (major == 2 && info != 31) {  // the common case, straight into place
        uint64_t len;
        if (!read_uint(info, len)) return false;
        if (len > left()) return fail_msg("unexpected end of input");
        leaf = CborItem::bytes(p_ + pos_, static_cast<size_t>(len));
        pos_ += static_cast<size_t>(len);
        return true;
      }
      std::string s;
      if (!read_string(major, info, s)) return false;
      if (major == 2) {
        leaf = CborItem::bytes(reinterpret_cast<const uint8_t *>(s.data()), s.size());
      } else {
        if (!is_valid_utf8(s)) return fail_msg("invalid UTF-8 in text");
        leaf = CborItem::text(std::move(s));
      }
      return true;
    }
    case 4:
    case 5:
    case 6: {
      if (stack.size() >= max_depth_) return fail_msg("nesting too deep");
      Frame f{CborItem(), false, 0, false, CborItem()};
      if (major == 6) {
        uint64_t tag;
        if (!read_uint(info, tag)) return false;
        f.item = CborItem::tag(tag, CborItem());
        f.remaining = 1;
      } else if (info == 31) {
        f.indefinite = true;
        f.item = major == 4 ? CborItem::array() : CborItem::map();
      } else {
        uint64_t count;
        if (!read_uint(info, count)) return false;
        // Every child takes at least one byte: a count beyond what is left cannot be real.
        const uint64_t per = major == 5 ? 2 : 1;
        if (count > left() / per) return fail_msg("unexpected end of input");
        f.remaining = count * per;
        // Every open level checks its count against the same bytes left, so reserving counts in
        // full would stack up: kilobytes of nested heads could ask for gigabytes. Beyond a few
        // children, growth follows the children actually read.
        const size_t reserve = static_cast<size_t>(std::min<uint64_t>(count, kMaxReservedChildren));
        if (major == 4) {
          CborArray a;
          a.reserve(reserve);
          f.item = CborItem::array(std::move(a));
        } else {
          CborMap m;
          m.reserve(reserve);
          f.item = CborItem::map(std::move(m));
        }
      }
      is_leaf = false;
      stack.push_back(std::move(f));
      return true;
    }
    default: break;
  }
  // Major type 7.
  switch (info) {
    case 20: leaf = CborItem::boolean(false); return true;
    case 21: leaf = CborItem::boolean(true); return true;
    case 22: leaf = CborItem::null(); return true;
    case 23: leaf = CborItem::null(); return true;  // undefined reads as null
    case 24: {
      if (left() < 1) return fail_msg("unexpected end of input");
      const uint8_t v = p_[pos_++];
      return fail_msg(v < 32 ? "invalid two-byte simple value" : "unsupported simple value");
    }
    case 25:
    case 26:
    case 27: {
      // Half, single and double floats carry their bits as an integer head's argument does.
      uint64_t bits;
      if (!read_uint(info, bits)) return false;
      if (info == 25) bits = widen(static_cast<uint32_t>(bits), 5, 10);
      if (info == 26) bits = widen(static_cast<uint32_t>(bits), 8, 23);
      leaf = CborItem::floating(bits_double(bits));
      return true;
    }
    case 31: --pos_; return fail_msg("unexpected break");
    default:
      if (info < 20) return fail_msg("unsupported simple value");
      return fail_msg("invalid additional information");
  }
}

bool Reader::attach(Frame &f, CborItem item) {
  if (f.item.is_array()) {
    f.item.as_array().push_back(std::move(item));
  } else if (f.item.is_map()) {
    if (!f.have_key) {
      f.key = std::move(item);
      f.have_key = true;
    } else {
      f.item.as_map().push_back({std::move(f.key), std::move(item)});
      f.key = CborItem();
      f.have_key = false;
    }
  } else {
    *f.item.as_tag().item = std::move(item);
  }
  if (!f.indefinite) --f.remaining;
  return true;
}

Result<DecodedPrefix, CodecError> Reader::run() {
  std::vector<Frame> stack;
  for (;;) {
    // Close every container that is complete, handing each to its parent.
    CborItem done;
    bool have_done = false;
    for (;;) {
      if (stack.empty()) break;
      Frame &top = stack.back();
      bool closed = false;
      if (top.indefinite) {
        if (left() >= 1 && p_[pos_] == 0xff) {
          if (top.have_key) {
            fail_msg("break after a map key without its value");
            return fail(CodecError::decode(err_));
          }
          ++pos_;
          closed = true;
        }
      } else if (top.remaining == 0) {
        closed = true;
      }
      if (!closed) break;
      CborItem finished = std::move(top.item);
      stack.pop_back();
      if (stack.empty()) {
        done = std::move(finished);
        have_done = true;
        break;
      }
      attach(stack.back(), std::move(finished));
    }
    if (have_done) return DecodedPrefix{std::move(done), pos_};

    CborItem leaf;
    bool is_leaf = false;
    if (!read_head(stack, leaf, is_leaf)) return fail(CodecError::decode(err_));
    if (!is_leaf) continue;
    if (stack.empty()) return DecodedPrefix{std::move(leaf), pos_};
    attach(stack.back(), std::move(leaf));
  }
}

}  // namespace

Result<DecodedPrefix, CodecError> decode_cbor_prefix(ByteView data, size_t max_depth) {
  return Reader(data, max_depth).run();
}

Result<CborItem, CodecError> decode_cbor(ByteView data, size_t max_depth) {
  auto r = decode_cbor_prefix(data, max_depth);
  if (!r) return fail(std::move(r).error());
  if (r->used != data.size()) {
    char buf[96];
    snprintf(buf, sizeof buf, "%zu trailing bytes after the item", data.size() - r->used);
    return fail(CodecError::decode(buf));
  }
  return std::move(r->item);
}

}  // namespace vorn
