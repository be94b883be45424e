/* Test helpers: decode CBOR with libcbor, an implementation independent of the core's reader,
 * into a compact JSON-like text ("[_ " / "{_ " mark indefinite containers), and walk paths;
 * python3-cbor2 as a second, separate decoder. */
#pragma once

#include <cbor.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace cbordiag {

inline std::string hex(const unsigned char *p, size_t n) {
  std::string s;
  // Two digits and the terminating zero.
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

/* Hex digits to bytes; white space between them is skipped. */
inline std::vector<unsigned char> from_hex(const std::string &text) {
  std::vector<unsigned char> out;
  std::string digits;
  for (char c : text)
    if (!isspace((unsigned char)c)) digits += c;
  // Works on whole pairs, so an odd last digit is dropped: "a1 0" gives the single byte a1. A pair
  // that does not start with a hex digit makes std::stoul throw.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back((unsigned char)std::stoul(digits.substr(i, 2), nullptr, 16));
  return out;
}

// For strings of indefinite length only, byte or text: puts the chunks together in order, so where
// one chunk ended is lost. libcbor has separate accessors for the two kinds, hence the choice at
// every step.
inline std::string joined(cbor_item_t *item) {
  std::string s;
  bool bytes = cbor_isa_bytestring(item);
  size_t count = bytes ? cbor_bytestring_chunk_count(item) : cbor_string_chunk_count(item);
  cbor_item_t **chunks = bytes ? cbor_bytestring_chunks_handle(item) : cbor_string_chunks_handle(item);
  for (size_t i = 0; i < count; i++) {
    unsigned char *h = bytes ? cbor_bytestring_handle(chunks[i]) : cbor_string_handle(chunks[i]);
    size_t n = bytes ? cbor_bytestring_length(chunks[i]) : cbor_string_length(chunks[i]);
    s.append(reinterpret_cast<const char *>(h), n);
  }
  return s;
}

// Takes text strings only. Both forms give the same characters, which lets lookup() match a key
// however it was encoded.
inline std::string text_of(cbor_item_t *item) {
  if (cbor_string_is_definite(item))
    return std::string(reinterpret_cast<const char *>(cbor_string_handle(item)), cbor_string_length(item));
  return joined(item);
}

// Calls itself for array elements, map pairs and tag contents. Strings are not escaped, so a quote
// inside a text appears as it is.
inline std::string diag(cbor_item_t *item) {
  char b[64];
  switch (cbor_typeof(item)) {
    case CBOR_TYPE_UINT:
      snprintf(b, sizeof b, "%llu", (unsigned long long)cbor_get_int(item));
      return b;
    case CBOR_TYPE_NEGINT: {
      // CBOR stores a negative number as n, meaning -1 - n: a stored 9 prints as -10. From 2^63 on
      // the value does not fit a long long, so it is printed as "-1-" and n, the same form the
      // Python script below uses.
      unsigned long long n = (unsigned long long)cbor_get_int(item);
      if (n < (1ull << 63))
        snprintf(b, sizeof b, "%lld", -1 - (long long)n);
      else
        snprintf(b, sizeof b, "-1-%llu", n);
      return b;
    }
    case CBOR_TYPE_BYTESTRING: {
      if (cbor_bytestring_is_definite(item))
        return "h'" + hex(cbor_bytestring_handle(item), cbor_bytestring_length(item)) + "'";
      std::string s = joined(item);
      return "(_ h'" + hex(reinterpret_cast<const unsigned char *>(s.data()), s.size()) + "')";
    }
    case CBOR_TYPE_STRING: {
      const bool definite = cbor_string_is_definite(item);
      std::string s = definite ? "\"" : "(_ \"";
      s += text_of(item);
      return s + (definite ? "\"" : "\")");
    }
    case CBOR_TYPE_ARRAY: {
      std::string s = cbor_array_is_indefinite(item) ? "[_ " : "[";
      for (size_t i = 0; i < cbor_array_size(item); i++) {
        if (i) s += ",";
        s += diag(cbor_array_handle(item)[i]);
      }
      return s + "]";
    }
    case CBOR_TYPE_MAP: {
      std::string s = cbor_map_is_indefinite(item) ? "{_ " : "{";
      for (size_t i = 0; i < cbor_map_size(item); i++) {
        // libcbor keeps pairs as they were encoded, so key order and repeated keys show in the
        // text.
        cbor_pair p = cbor_map_handle(item)[i];
        if (i) s += ",";
        s += diag(p.key) + ":" + diag(p.value);
      }
      return s + "}";
    }
    case CBOR_TYPE_TAG:
      snprintf(b, sizeof b, "%llu(", (unsigned long long)cbor_tag_value(item));
      return b + diag(cbor_tag_item(item)) + ")";
    case CBOR_TYPE_FLOAT_CTRL:
      // libcbor's control-value accessors assert on floats: ask for the width first.
      if (cbor_float_get_width(item) != CBOR_FLOAT_0) {
        // %g prints six significant digits, so floats that differ only beyond that look the same.
        snprintf(b, sizeof b, "%g", cbor_float_get_float(item));
        return b;
      }
      if (cbor_is_bool(item)) return cbor_get_bool(item) ? "true" : "false";
      if (cbor_is_null(item)) return "null";
      if (cbor_is_undef(item)) return "undefined";
      snprintf(b, sizeof b, "simple(%u)", cbor_ctrl_value(item));
      return b;
  }
  return "?";
}

/* libcbor's item for the first item of the bytes (the caller's to decref), or null when there are
 * none or libcbor refuses them. */
inline cbor_item_t *load(const std::vector<unsigned char> &bytes, cbor_load_result *res) {
  if (bytes.empty()) return nullptr;
  cbor_item_t *item = cbor_load(bytes.data(), bytes.size(), res);
  // This drops the last reference, and cbor_decref then sets the pointer to null, so the return
  // below hands back null and not a freed item.
  if (item && res->error.code != CBOR_ERR_NONE) cbor_decref(&item);
  return item;
}

/* The diagnostic text of the first item of the bytes, or nothing when libcbor refuses them.
 * consumed receives the length of that item. */
inline std::optional<std::string> decode(const std::vector<unsigned char> &bytes, size_t *consumed = nullptr) {
  cbor_load_result res;
  cbor_item_t *item = load(bytes, &res);
  if (!item) return std::nullopt;
  std::string s = diag(item);
  // Written only on success. Bytes after the first item are no error, which is what lets
  // raw_value() step through a map item by item.
  if (consumed) *consumed = res.read;
  cbor_decref(&item);
  return s;
}

/* Walks a dotted path the way the core's reader does: first text key in a map, a decimal
 * index in an array; the diagnostic text of the value reached, or nothing. */
inline std::optional<std::string> lookup(const std::vector<unsigned char> &bytes, const std::string &path) {
  cbor_load_result res;
  cbor_item_t *root = load(bytes, &res);
  if (!root) return std::nullopt;
  std::optional<std::string> out;
  // Points into the tree owned by root without a reference of its own, so the text must be made
  // before root is released.
  cbor_item_t *cur = root;
  // A root that is neither array nor map gives nothing, even for an empty path.
  if (cbor_isa_array(cur) || cbor_isa_map(cur)) {
    size_t start = 0;
    bool ok = true;
    while (ok && start < path.size()) {
      size_t dot = path.find('.', start);
      std::string comp = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      // An empty component ends the walk at the value reached so far, so an empty path returns the
      // whole document and "a..b" returns the value of "a".
      if (comp.empty()) break;
      if (cbor_isa_array(cur)) {
        char *stop = nullptr;
        long index = strtol(comp.c_str(), &stop, 10);
        // The whole component must be a number within the array: "3x" is refused because strtol
        // stops before its end.
        ok = *stop == 0 && index >= 0 && (size_t)index < cbor_array_size(cur);
        if (ok) cur = cbor_array_handle(cur)[index];
      } else if (cbor_isa_map(cur)) {
        cbor_item_t *found = nullptr;
        // Stops at the first match, so with a repeated key the earlier pair counts.
        for (size_t i = 0; i < cbor_map_size(cur) && !found; i++) {
          cbor_pair p = cbor_map_handle(cur)[i];
          if (cbor_isa_string(p.key) && text_of(p.key) == comp) found = p.value;
        }
        ok = found != nullptr;
        if (ok) cur = found;
      } else {
        // Parts of the path are left but the value has no children.
        ok = false;
      }
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (ok) out = diag(cur);
  }
  cbor_decref(&root);
  return out;
}

/* Decodes each document with python3-cbor2 (run by /usr/bin/python3); one line per
 * document: "ok <bytes consumed> <text>" (no indefinite markers) or "err". */
inline std::vector<std::string> cbor2_decode(const std::vector<std::vector<unsigned char>> &docs) {
  // The script tests for True and False before int because in Python a bool is also an int and
  // would print as a number. Its texts follow diag(), apart from the indefinite markers.
  static const char *script = R"PY(
import sys, io, cbor2
def d(x):
    if x is True: return "true"
    if x is False: return "false"
    if x is None: return "null"
    if isinstance(x, int): return str(x) if x >= -2**63 else "-1-%d" % (-1 - x)
    if isinstance(x, bytes): return "h'" + x.hex() + "'"
    if isinstance(x, str): return '"' + x + '"'
    if isinstance(x, list): return "[" + ",".join(d(i) for i in x) + "]"
    if isinstance(x, dict): return "{" + ",".join(d(k) + ":" + d(v) for k, v in x.items()) + "}"
    if isinstance(x, float): return "%g" % x
    if isinstance(x, cbor2.CBORSimpleValue): return "simple(%d)" % x.value
    if "break" in type(x).__name__.lower(): raise ValueError("break marker as a value")
    return "?" + type(x).__name__
for line in open(sys.argv[1]):
    data = bytes.fromhex(line.strip())
    try:
        f = io.BytesIO(data)
        v = cbor2.CBORDecoder(f).decode()
        print("ok %d %s" % (f.tell(), d(v)))
    except Exception:
        print("err")
)PY";
  char dir[] = "/tmp/vorn-cbor2-XXXXXX";
  std::vector<std::string> out;
  // A failure here or in popen gives an empty list, so callers should compare the number of
  // results with the number of documents.
  if (!mkdtemp(dir)) return out;
  std::string script_path = std::string(dir) + "/check.py", input_path = std::string(dir) + "/docs.hex";
  std::ofstream(script_path) << script;
  {
    // The enclosing block closes the stream, so the file is completely written before Python opens
    // it.
    std::ofstream in(input_path);
    // An empty document becomes an empty line, which the script answers with "err", so results
    // stay in step with the input.
    for (const auto &doc : docs) in << hex(doc.data(), doc.size()) << "\n";
  }
  std::string cmd = "/usr/bin/python3 " + script_path + " " + input_path;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    std::string line;
    int c;
    while ((c = fgetc(p)) != EOF) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += (char)c;
      }
    }
    pclose(p);
  }
  std::remove(script_path.c_str());
  std::remove(input_path.c_str());
  // rmdir only removes an empty directory, so both files have to go first.
  rmdir(dir);
  return out;
}

/* The encoded bytes of one value of a map's top level, exactly as they were written. */
inline std::vector<unsigned char> raw_value(const std::vector<unsigned char> &map, const std::string &key) {
  using Bytes = std::vector<unsigned char>;
  // Accepts an indefinite map or one whose pair count, 0 to 23, sits in the head byte itself.
  // Anything else gives an empty result, as does a missing key.
  if (map.empty() || (map[0] != 0xbf && (map[0] < 0xa0 || map[0] > 0xb7))) return {};
  // 0xa2 gives 2 pairs. An indefinite map has no count, so there the loop runs until the 0xff
  // break byte.
  size_t entries = map[0] == 0xbf ? SIZE_MAX : map[0] - 0xa0u;
  size_t at = 1;
  auto item = [&](size_t from, size_t *length) {
    // Decodes from the given offset to the end of the map and learns from it how long that one
    // item is.
    return from < map.size() ? decode(Bytes(map.begin() + (long)from, map.end()), length) : std::nullopt;
  };
  for (size_t i = 0; i < entries && at < map.size() && map[at] != 0xff; i++) {
    size_t k = 0, v = 0;
    auto name = item(at, &k);
    if (!name || !item(at + k, &v)) return {};
    // Compares with the quoted form diag() gives, so only a definite text key matches. For a1 61
    // 78 80 and key "x", the key starts at 1 and takes 2 bytes, the value takes 1, and the result
    // is the byte 80.
    if (*name == "\"" + key + "\"") return Bytes(map.begin() + (long)(at + k), map.begin() + (long)(at + k + v));
    at += k + v;
  }
  return {};
}

}  // namespace cbordiag
