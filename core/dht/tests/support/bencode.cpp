/* The tests' strict bencode reader and canonical writer: byte strings, integers, lists and
 * dictionaries as the message tables describe them. */
#include "core/dht/tests/support/bencode.h"

#include <algorithm>

namespace dhttest {

// Turns bytes into a tree of Value nodes and back. decode runs a recursive descent Reader over the
// input; its methods share one read position and one failure message, and the text is accepted
// only if a single value uses it all up. encode walks a tree with write, which appends to one
// output string and sorts dictionary entries on the way.
Value Value::number(uint64_t v, bool negative) {
  Value out;
  out.kind = Integer;
  out.integer = v;
  // Zero drops its sign, so number(0, true) encodes as "i0e" and not as "i-0e", which decode
  // refuses.
  out.negative = negative && v != 0;
  return out;
}

Value Value::list_of(std::vector<Value> items) {
  Value out;
  out.kind = List;
  out.list = std::move(items);
  return out;
}

Value Value::dict_of(std::vector<std::pair<std::string, Value>> entries) {
  Value out;
  out.kind = Dict;
  out.dict = std::move(entries);
  return out;
}

const Value *Value::find(const std::string &key) const {
  // A value of another kind yields nullptr like a missing key. A found pointer points into this
  // Value, so it must not outlive it.
  if (kind != Dict) return nullptr;
  for (const auto &e : dict)
    if (e.first == key) return &e.second;
  return nullptr;
}

std::vector<std::string> Value::keys() const {
  std::vector<std::string> out;
  for (const auto &e : dict) out.push_back(e.first);
  return out;
}

namespace {

struct Reader {
  const std::string &in;
  size_t pos = 0;
  std::string why;

  bool fail(const std::string &reason) {
    // Only the first reason is kept, with the position at that moment.
    if (why.empty()) why = reason + " at " + std::to_string(pos);
    return false;
  }

  /* Digits up to the terminator; canonical: no leading zero unless the number is 0. */
  bool digits(char terminator, uint64_t *out) {
    size_t start = pos;
    uint64_t v = 0;
    while (pos < in.size() && in[pos] >= '0' && in[pos] <= '9') {
      uint64_t d = (uint64_t)(in[pos] - '0');
      // Tests before multiplying, so v cannot wrap. With v at 1844674407370955161 a digit 5 still
      // fits and gives UINT64_MAX, while a 6 is refused.
      if (v > (UINT64_MAX - d) / 10) return fail("number too large");
      v = v * 10 + d;
      pos++;
    }
    if (pos == start) return fail("digits expected");
    if (in[start] == '0' && pos - start > 1) return fail("leading zero");
    if (pos >= in.size() || in[pos] != terminator) return fail(std::string("expected ") + terminator);
    pos++;
    *out = v;
    return true;
  }

  bool string(std::string *out) {
    uint64_t n;
    if (!digits(':', &n)) return false;
    // digits leaves pos at or before the end, so the subtraction cannot wrap, and a huge n is
    // never added to pos.
    if (n > in.size() - pos) return fail("string runs past the end");
    *out = in.substr(pos, (size_t)n);
    pos += (size_t)n;
    return true;
  }

  bool value(Value *out, int depth) {
    // Bounds the recursion: the outermost value has depth 0, so depth 64 is still read and 65 is
    // refused.
    if (depth > 64) return fail("too deep");
    if (pos >= in.size()) return fail("value expected");
    char c = in[pos];
    if (c == 'i') {
      pos++;
      out->kind = Value::Integer;
      if (pos < in.size() && in[pos] == '-') {
        out->negative = true;
        pos++;
      }
      if (!digits('e', &out->integer)) return false;
      if (out->negative && out->integer == 0) return fail("negative zero");
      return true;
    }
    if (c == 'l' || c == 'd') {
      pos++;
      out->kind = c == 'l' ? Value::List : Value::Dict;
      while (pos < in.size() && in[pos] != 'e') {
        if (c == 'l') {
          // The element is added first and filled in place; the nested call grows only the
          // element's own containers, so the pointer to it stays valid.
          out->list.emplace_back();
          if (!value(&out->list.back(), depth + 1)) return false;
          continue;
        }
        std::string key;
        if (!string(&key)) return false;
        // Strictly less, so a repeated key is refused as well as a smaller one.
        if (!out->dict.empty() && !(out->dict.back().first < key)) return fail("key out of order: " + key);
        out->dict.emplace_back(key, Value());
        if (!value(&out->dict.back().second, depth + 1)) return false;
      }
      if (pos >= in.size()) return fail("unterminated container");
      pos++;
      return true;
    }
    // Any other first character is taken as a string length, so a stray letter fails in digits.
    out->kind = Value::Bytes;
    return string(&out->bytes);
  }
};

void write(const Value &v, std::string *out) {
  switch (v.kind) {
    case Value::Integer:
      out->append(v.negative ? "i-" : "i").append(std::to_string(v.integer)).append("e");
      break;
    case Value::Bytes:
      out->append(std::to_string(v.bytes.size())).append(":").append(v.bytes);
      break;
    case Value::List:
      *out += "l";
      for (const auto &item : v.list) write(item, out);
      *out += "e";
      break;
    case Value::Dict: {
      // Sorts a copy, because the caller's tree is const and keeps its own order.
      auto entries = v.dict;
      std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
      *out += "d";
      for (const auto &e : entries) {
        out->append(std::to_string(e.first.size())).append(":").append(e.first);
        write(e.second, out);
      }
      *out += "e";
      break;
    }
  }
}

}  // namespace

std::optional<Value> decode(const std::string &bytes, std::string *why) {
  Reader r{bytes, 0, {}};
  Value v;
  bool ok = r.value(&v, 0);
  // "i1ei2e" stops at position 3 of 6 and is refused here.
  if (ok && r.pos != bytes.size()) ok = r.fail("bytes after the value");
  if (!ok) {
    if (why) *why = r.why;
    return std::nullopt;
  }
  return v;
}

std::string encode(const Value &v) {
  std::string out;
  write(v, &out);
  return out;
}

}  // namespace dhttest
