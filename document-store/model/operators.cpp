// Reading, writing and applying updates; the debug form of items used in their error texts.
// Parsing is deterministic and parse(update_to_cbor(u)) gives u back for every parsed u.
#include "document-store/model/operators.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "document-store/model/cbor.hpp"

namespace vorn {

// ---- debug form ----------------------------------------------------------------------------

std::string debug_quoted(std::string_view text) {
  // Bytes are read as unsigned char, so UTF-8 bytes from 0x80 up pass through unchanged. As a
  // signed char they would be negative and the c < 0x20 test would escape them.
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

std::string shortest_float_text(double d) {
  // NaN has to leave first, because it never compares equal to what strtod reads back and the loop
  // below would run to its end.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[40];
  // The shortest precision that reads back as the same double.
  for (int prec = 1; prec <= 17; ++prec) {
    // For 0.1 one digit is enough. Seventeen digits identify any IEEE double, so the last round
    // always reads back.
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string s = buf;
  // %g prints 5.0 as "5", which would look like an integer, so it becomes "5.0". 100.0 comes out
  // as "1e+02" at one digit and keeps that form.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Appends to one shared string and calls itself for the contents of tags, arrays and maps, so the
// call depth follows the nesting of the item.
void debug_into(const CborItem &item, std::string &out) {
  switch (item.kind()) {
    case CborKind::Integer:
      out += "Integer(Integer(" + int128_to_string(item.as_integer()) + "))";
      return;
    case CborKind::Bytes: {
      out += "Bytes([";
      bool first = true;
      for (uint8_t b : item.as_bytes()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(b);
      }
      out += "])";
      return;
    }
    case CborKind::Float: out += "Float(" + shortest_float_text(item.as_float()) + ")"; return;
    case CborKind::Text: out += "Text(" + debug_quoted(item.as_text()) + ")"; return;
    case CborKind::Bool: out += item.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case CborKind::Null: out += "Null"; return;
    case CborKind::Tag: {
      const CborTag &t = item.as_tag();
      out += "Tag(" + std::to_string(t.number) + ", ";
      // A tag with no item prints the same text as a tag around Null.
      if (t.item) debug_into(*t.item, out); else out += "Null";
      out += ")";
      return;
    }
    case CborKind::Array: {
      out += "Array([";
      bool first = true;
      for (const auto &e : item.as_array()) {
        if (!first) out += ", ";
        first = false;
        debug_into(e, out);
      }
      out += "])";
      return;
    }
    case CborKind::Map: {
      out += "Map([";
      bool first = true;
      for (const auto &e : item.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += "(";
        debug_into(e.key, out);
        out += ", ";
        debug_into(e.value, out);
        out += ")";
      }
      out += "])";
      return;
    }
  }
}

}  // namespace

std::string debug_string(const CborItem &item) {
  std::string out;
  debug_into(item, out);
  return out;
}

// ---- errors and the value --------------------------------------------------------------------

std::string OperatorError::message() const {
  switch (kind) {
    case Kind::IncNonNumeric: return "$inc on non-numeric field '" + detail + "'";
    case Kind::PushNonArray: return "$push on non-array field '" + detail + "'";
    case Kind::AddToSetNonArray: return "$addToSet on non-array field '" + detail + "'";
    case Kind::Invalid: return "invalid update shape: " + detail;
    case Kind::IncOverflow: return "$inc on field '" + detail + "' leaves the i64 range";
  }
  // Reached only when kind holds a value outside the enumerators; the bare detail is then the best
  // text there is.
  return detail;
}

const char *OperatorError::debug_name() const {
  // Indexed by the numeric value of Kind, so the names must stay in the order of the enum, and a
  // new kind needs its name here as well.
  static const char *const names[] = {"IncNonNumeric", "PushNonArray", "AddToSetNonArray", "Invalid",
                                      "IncOverflow"};
  return names[static_cast<size_t>(kind)];
}

// An operator with no entries leaves no trace after parsing, so {"$set": {}} gives an empty
// update. A lone restore flag counts as content, although apply_update makes no edit for it.
bool Update::empty() const {
  return unset.empty() && set.empty() && inc.empty() && push.empty() && pull.empty() &&
         pull_all.empty() && add_to_set.empty() && !delete_ && !restore;
}

// ---- parsing ---------------------------------------------------------------------------------

namespace {

// Replaces every occurrence in a key, not just a leading one: "@set" becomes "$set" and "a:b:c"
// becomes "a.b.c". Text values are not touched. Two keys that become equal this way both stay in
// the map.
void unescape_in_place(CborItem &item) {
  if (item.is_array()) {
    for (auto &e : item.as_array()) unescape_in_place(e);
  } else if (item.is_map()) {
    for (auto &e : item.as_map()) {
      if (e.key.is_text()) {
        for (char &c : e.key.as_text()) {
          if (c == '@') c = '$';
          else if (c == ':') c = '.';
        }
      }
      // Values are walked even under a key that is not text; keys that are themselves arrays or
      // maps are not entered.
      unescape_in_place(e.value);
    }
  }
  // Tags and scalars stay as they are: a map inside a tag keeps its keys.
}

// The entries of an operator's operand, keys checked to be Text.
Result<const CborMap *, OperatorError> operand_entries(const std::string &op, const CborItem &v) {
  // The result points into v, so v must outlive it. All keys are checked before any entry is used,
  // which lets parse_update call as_text on them freely.
  if (!v.is_map()) return fail(OperatorError::invalid(op + " must be a CBOR map"));
  for (const auto &e : v.as_map())
    if (!e.key.is_text())
      return fail(OperatorError::invalid(op + " key must be text, got " + debug_string(e.key)));
  return &v.as_map();
}

}  // namespace

CborItem unescape_keys(const CborItem &item) {
  CborItem copy = item;
  unescape_in_place(copy);
  return copy;
}

Result<Update, OperatorError> parse_update(const CborItem &raw) {
  // Unescaping covers the whole update, so operator names, paths and field names inside values all
  // change. {"@set": {"a:b": 1}} is read as $set of 1 at path a.b. The copy must live to the end
  // of the loop, since op, val and the entries refer into it.
  const CborItem item = unescape_keys(raw);
  if (!item.is_map()) return fail(OperatorError::invalid("update must be a CBOR map"));
  Update u;
  for (const auto &top : item.as_map()) {
    if (!top.key.is_text())
      return fail(OperatorError::invalid("update operator key must be text, got " + debug_string(top.key)));
    const std::string &op = top.key.as_text();
    const CborItem &val = top.value;

    // Only true sets the flag; false or another kind of value is passed over without an error.
    // With the operator given twice, a later false does not clear an earlier true.
    if (op == "$delete" || op == "$restore") {
      if (val.is_bool() && val.as_bool()) (op == "$delete" ? u.delete_ : u.restore) = true;
      continue;
    }
    // These three operators keep their operand values as they are, so they share one branch below.
    // A null plain means the operator needs its own handling.
    PathMap<CborItem> *plain = op == "$set" ? &u.set : op == "$push" ? &u.push : op == "$pull" ? &u.pull : nullptr;
    bool known = plain || op == "$unset" || op == "$inc" || op == "$pullAll" || op == "$addToSet";
    // This comes before the operand check, so an unknown operator is ignored whatever its value
    // is, even when that is no map.
    if (!known) continue;  // unknown operator names are ignored

    auto entries = operand_entries(op, val);
    if (!entries) return fail(std::move(entries).error());
    for (const auto &e : **entries) {
      const std::string &path = e.key.as_text();
      if (plain) {
        // When a path occurs twice under one operator, the last value wins. $unset differs: it is
        // a list and keeps both.
        plain->insert_or_assign(path, e.value);
      } else if (op == "$unset") {
        u.unset.push_back(path);
      } else if (op == "$inc") {
        if (!e.value.is_integer()) return fail(OperatorError::invalid("$inc." + path + " must be an integer"));
        // The range is tested at 128 bits, before narrowing. 9223372036854775807 is accepted,
        // while 9223372036854775808 is refused instead of turning negative in the cast.
        Int128 n = e.value.as_integer();
        if (n < std::numeric_limits<int64_t>::min() || n > std::numeric_limits<int64_t>::max())
          return fail(OperatorError::invalid("$inc." + path + " value " + int128_to_string(n) +
                                             " doesn't fit in i64"));
        u.inc.insert_or_assign(path, static_cast<int64_t>(n));
      } else if (op == "$pullAll") {
        if (!e.value.is_array()) return fail(OperatorError::invalid("$pullAll." + path + " must be an array"));
        u.pull_all.insert_or_assign(path, e.value.as_array());
      } else {  // $addToSet
        // The operand counts as a list only when "$each" holds an array, and other keys beside it
        // are then dropped. {"$each": 5} is kept whole, as a single item to add.
        const CborItem *each = e.value.get("$each");
        if (each && each->is_array())
          u.add_to_set.insert_or_assign(path, AddToSetEach{each->as_array()});
        else
          u.add_to_set.insert_or_assign(path, AddToSetSingle{e.value});
      }
    }
  }
  return u;
}

// Writes the operators in a fixed order and leaves out the empty ones. Keys go out in unescaped
// form. Parsed paths contain no "@" or ":", so reading them again changes nothing; a path built by
// hand with either character would come back altered.
CborItem update_to_cbor(const Update &u) {
  CborMap out;
  auto text = [](const std::string &s) { return CborItem::text(s); };
  auto plain = [&](const char *name, const PathMap<CborItem> &m) {
    if (m.empty()) return;
    CborMap ops;
    for (const auto &[p, v] : m) ops.push_back({text(p), v});
    out.push_back({text(name), CborItem::map(std::move(ops))});
  };
  plain("$set", u.set);
  if (!u.unset.empty()) {
    CborMap ops;
    // parse_update reads only the keys of $unset, so the value written here carries no meaning.
    for (const auto &p : u.unset) ops.push_back({text(p), CborItem::text("")});
    out.push_back({text("$unset"), CborItem::map(std::move(ops))});
  }
  if (!u.inc.empty()) {
    CborMap ops;
    for (const auto &[p, n] : u.inc) ops.push_back({text(p), CborItem::integer(n)});
    out.push_back({text("$inc"), CborItem::map(std::move(ops))});
  }
  plain("$push", u.push);
  plain("$pull", u.pull);
  if (!u.pull_all.empty()) {
    CborMap ops;
    for (const auto &[p, items] : u.pull_all) ops.push_back({text(p), CborItem::array(items)});
    out.push_back({text("$pullAll"), CborItem::map(std::move(ops))});
  }
  if (!u.add_to_set.empty()) {
    CborMap ops;
    for (const auto &[p, operand] : u.add_to_set) {
      // A single item goes out bare and a list gets its "$each" wrapper back. parse_update never
      // makes a single item of a map whose "$each" is an array, so the two forms stay distinct for
      // parsed updates.
      if (const auto *single = std::get_if<AddToSetSingle>(&operand))
        ops.push_back({text(p), single->item});
      else
        ops.push_back({text(p), cbor_text_map({{"$each", CborItem::array(std::get<AddToSetEach>(operand).items)}})});
    }
    out.push_back({text("$addToSet"), CborItem::map(std::move(ops))});
  }
  if (u.delete_) out.push_back({text("$delete"), CborItem::boolean(true)});
  if (u.restore) out.push_back({text("$restore"), CborItem::boolean(true)});
  return CborItem::map(std::move(out));
}

// ---- paths -----------------------------------------------------------------------------------

std::vector<std::string> split_path(std::string_view path) {
  // The result always has at least one segment, which locate relies on when it takes the last one.
  // "a..b" gives "a", "" and "b", and "a." gives "a" and "".
  std::vector<std::string> segs;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      segs.emplace_back(path.substr(start));
      return segs;
    }
    segs.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

std::optional<uint64_t> parse_index(std::string_view s) {
  // "0" is an index but "01" is not, so each array position has exactly one spelling.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161, digit 5 gives the
    // largest 64-bit value and passes, while digit 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

// Once one map is created, all later segments are missing too and get created beneath it, so the
// walk then ends on a map. A null result therefore means that nothing was added, even with create
// set.
CborItem *walk_parent(CborItem &item, std::span<const std::string> segments, bool create) {
  CborItem *cur = &item;
  for (const auto &seg : segments) {
    if (cur->is_map()) {
      CborItem *next = cur->get(seg);
      if (!next) {
        if (!create) return nullptr;
        auto &m = cur->as_map();
        // The push may move the entries of this map, so next is taken afterwards, and pointers
        // obtained earlier into the same map must not be used again.
        m.push_back({CborItem::text(seg), CborItem::map()});
        next = &m.back().value;
      }
      cur = next;
    } else if (cur->is_array()) {
      auto idx = parse_index(seg);
      auto &a = cur->as_array();
      // An index equal to the size is refused as well: a path can enter an existing element but
      // never extends an array.
      if (!idx || *idx >= a.size()) return nullptr;
      cur = &a[*idx];
    } else {
      return nullptr;
    }
  }
  // The parent must be a map, so the last segment of a path cannot be an array index. With an
  // array at "a", "a.0" finds no parent, while "a.0.b" works if element 0 is a map.
  return cur->is_map() ? cur : nullptr;
}

CborItem *find_entry(CborItem &map, const std::string &name) { return map.get(name); }

// Splits a path into its parent segments and last name, then finds the parent.
struct Target {
  // Null when the path cannot be followed. apply_update then skips that path and does not fail.
  CborItem *parent = nullptr;
  std::string name;
};

// For "a.b.c" the parent is looked up through a and b, and the name is c. With create set, missing
// maps are added to doc right away, before the caller has checked anything else.
Target locate(CborItem &doc, const std::string &path, bool create) {
  auto segs = split_path(path);
  std::string last = std::move(segs.back());
  segs.pop_back();
  return {walk_parent(doc, segs, create), std::move(last)};
}

// A document nested deeper than the decoder reads could not be stored, sent or read back, and
// the code that walks values recurses: an update that would build one is refused, the same
// way on every peer. `below` is the nesting the operator adds under the path's last segment.
bool too_deep(const std::string &path, size_t below) {
  // Each segment stands for one map or array above the value, the document itself included.
  // Setting an array of scalars at "a.b" gives 2 + 1 = 3 levels. The first test below keeps the
  // subtraction in the second from wrapping.
  const size_t segments = static_cast<size_t>(std::count(path.begin(), path.end(), '.')) + 1;
  return segments > MAX_DECODE_DEPTH || below > MAX_DECODE_DEPTH - segments;
}


// Levels of nesting below and including the item: every array, map and tag one, a scalar none.
// Stops once past MAX_DECODE_DEPTH, which is all the check above needs to know.
size_t levels_within(const CborItem &item) {
  // [[1]] counts 2, [] counts 1 and a plain 1 counts 0. An explicit stack replaces recursion, so a
  // deeply nested value cannot exhaust the call stack here.
  if (!(item.is_array() || item.is_map() || item.is_tag())) return 0;
  size_t deepest = 0;
  std::vector<std::pair<const CborItem *, size_t>> todo{{&item, 1}};
  // A child lies just one level below its parent, so the result never exceeds MAX_DECODE_DEPTH +
  // 1. That value means too deep, not the exact depth.
  while (!todo.empty() && deepest <= MAX_DECODE_DEPTH) {
    const CborItem *x = todo.back().first;
    const size_t level = todo.back().second;
    todo.pop_back();
    deepest = std::max(deepest, level);
    auto visit = [&](const CborItem &c) {
      if (c.is_array() || c.is_map() || c.is_tag()) todo.push_back({&c, level + 1});
    };
    if (x->is_array()) {
      for (const auto &c : x->as_array()) visit(c);
    } else if (x->is_map()) {
      for (const auto &e : x->as_map()) {
        visit(e.key);
        visit(e.value);
      }
    } else if (x->as_tag().item) {
      visit(*x->as_tag().item);
    }
  }
  return deepest;
}

// Follow a dotted criterion key through maps only, as "$pull" reads its criterion.
const CborItem *follow_maps(const CborItem &item, std::string_view key) {
  const CborItem *cur = &item;
  for (const auto &seg : split_path(key)) {
    // Unlike walk_parent, this never enters an array by index, so a criterion key such as "tags.0"
    // finds nothing when tags is an array.
    if (!cur->is_map() || cur->as_map().empty()) return nullptr;
    cur = cur->get(seg);
    if (!cur) return nullptr;
  }
  return cur;
}

bool pull_matches(const CborItem &element, const CborItem &criterion) {
  // A criterion that is no map must equal the whole element. A map criterion is a partial match:
  // {a: 1} matches {a: 1, b: 2}. An empty map asks for nothing and so matches every element,
  // scalars too.
  if (!criterion.is_map()) return element == criterion;
  for (const auto &c : criterion.as_map()) {
    // A key that is not text cannot be followed, so such a criterion matches no element.
    if (!c.key.is_text()) return false;
    const CborItem *reached = follow_maps(element, c.key.as_text());
    // Only the top level is partial; the value reached must equal the criterion's value in full,
    // nested maps included.
    if (!reached || !(*reached == c.value)) return false;
  }
  return true;
}

// Keeps the order of the remaining elements. The caller must have checked that the item is an
// array. Each element is moved only after pred has seen it.
template <class Pred>
void remove_if_array(CborItem &array, Pred pred) {
  auto &a = array.as_array();
  CborArray kept;
  kept.reserve(a.size());
  for (auto &e : a)
    if (!pred(e)) kept.push_back(std::move(e));
  a = std::move(kept);
}

void add_unique(CborArray &a, const CborItem &candidate) {
  // One candidate needs one pass, so building an ItemSet would gain nothing here.
  for (const auto &e : a)
    if (e == candidate) return;
  a.push_back(candidate);
}

// ---- equality by hash ------------------------------------------------------------------------

// Equal items hash alike: kinds, map entries in order, tag numbers, and floats by value with
// -0.0 as 0.0 (NaN equals nothing, so where it lands does not matter). The key is drawn per
// process so that nobody can line up items in one bucket; results never depend on it.
class ItemHasher {
 public:
  // Flattens the item into buf_ and hashes those bytes. Both buffers are members so that their
  // memory is reused between calls, which also means that one hasher must not be used by two
  // threads at once.
  uint64_t operator()(const CborItem &item) {
    buf_.clear();
    todo_.assign(1, &item);
    while (!todo_.empty()) {
      const CborItem *x = todo_.back();
      todo_.pop_back();
      // The kind byte separates values whose contents might otherwise give the same bytes.
      buf_.push_back(static_cast<uint8_t>(x->kind()));
      switch (x->kind()) {
        case CborKind::Integer: put(x->as_integer()); break;
        case CborKind::Bytes: put_run(x->as_bytes().data(), x->as_bytes().size()); break;
        case CborKind::Float: {
          const double d = x->as_float() == 0 ? 0.0 : x->as_float();
          put(d);
          break;
        }
        case CborKind::Text: put_run(x->as_text().data(), x->as_text().size()); break;
        case CborKind::Bool: buf_.push_back(x->as_bool() ? 1 : 0); break;
        case CborKind::Null: break;
        case CborKind::Tag:
          put(x->as_tag().number);
          buf_.push_back(x->as_tag().item ? 1 : 0);
          if (x->as_tag().item) todo_.push_back(x->as_tag().item.get());
          break;
        case CborKind::Array: {
          const auto &a = x->as_array();
          // Counts come before the elements so that structure shows in the bytes: [[1], 2] and
          // [[1, 2]] hold the same scalars in the same order. Pushing in reverse makes the stack
          // hand the elements back in order.
          put(static_cast<uint64_t>(a.size()));
          for (auto it = a.rbegin(); it != a.rend(); ++it) todo_.push_back(&*it);
          break;
        }
        case CborKind::Map: {
          const auto &m = x->as_map();
          put(static_cast<uint64_t>(m.size()));
          for (auto it = m.rbegin(); it != m.rend(); ++it) {
            // The value is pushed first so that the key is popped, and hence written, before it.
            todo_.push_back(&it->value);
            todo_.push_back(&it->key);
          }
          break;
        }
      }
    }
    uint64_t h;
    // crypto_shorthash writes 8 bytes, exactly the size of h.
    crypto_shorthash(reinterpret_cast<unsigned char *>(&h), buf_.data(), buf_.size(), key());
    return h;
  }

 private:
  std::vector<uint8_t> buf_;
  std::vector<const CborItem *> todo_;

  template <class T>
  void put(const T &v) {
    // Copies the value's memory in native byte order, which suffices because hashes are only
    // compared within the process. T must have no padding, or equal values could hash apart.
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    buf_.insert(buf_.end(), p, p + sizeof v);
  }
  void put_run(const void *p, size_t n) {
    // The length goes first, so the end of a run cannot be confused with what follows it.
    put(static_cast<uint64_t>(n));
    const auto *b = static_cast<const uint8_t *>(p);
    buf_.insert(buf_.end(), b, b + n);
  }
  static const unsigned char *key() {
    // Initialised once, on first use, and safely across threads. sodium_init must run before the
    // key is drawn; it returns 1 when the library is already set up, so only a negative result is
    // a failure.
    static const auto k = [] {
      if (sodium_init() < 0) {
        std::fputs("vorn: libsodium failed to initialise\n", stderr);
        std::abort();
      }
      std::array<unsigned char, crypto_shorthash_KEYBYTES> bytes;
      crypto_shorthash_keygen(bytes.data());
      return bytes;
    }();
    return k.data();
  }
};

// A set of items under item equality, so $addToSet and $pullAll over n items cost n lookups
// rather than n^2 comparisons.
class ItemSet {
 public:
  bool contains(const CborItem &item) { return find(item, hasher_(item)); }

  // Adds the item unless an equal one is there; true when added.
  bool insert(const CborItem &item) {
    // Hashed once and used for both the lookup and the new entry.
    const uint64_t h = hasher_(item);
    if (find(item, h)) return false;
    index_.emplace(h, &item);
    return true;
  }

 private:
  struct Identity {
    // The key is already a well-mixed hash, so it is passed on unchanged.
    size_t operator()(uint64_t h) const { return static_cast<size_t>(h); }
  };
  ItemHasher hasher_;
  // Points at items the caller keeps alive and in place.
  std::unordered_multimap<uint64_t, const CborItem *, Identity> index_;

  bool find(const CborItem &item, uint64_t h) const {
    // Different items may share a hash, so this is a multimap and item equality has the last word.
    // A collision costs an extra comparison, never a wrong answer.
    auto [from, to] = index_.equal_range(h);
    for (auto it = from; it != to; ++it)
      if (*it->second == item) return true;
    return false;
  }
};

}  // namespace

CborItem *resolve_parent(CborItem &item, std::span<const std::string> segments) {
  return walk_parent(item, segments, true);
}

CborItem *lookup_parent(CborItem &item, std::span<const std::string> segments) {
  return walk_parent(item, segments, false);
}

void map_insert(CborItem &map, const std::string &name, CborItem value) {
  // Replacing in place keeps the field's position in the map.
  if (CborItem *existing = map.get(name)) {
    *existing = std::move(value);
    return;
  }
  map.as_map().push_back({CborItem::text(name), std::move(value)});
}

// ---- applying --------------------------------------------------------------------------------

Result<std::optional<CborItem>, OperatorError> apply_update(const CborItem &document, const Update &u) {
  using Out = std::optional<CborItem>;
  // Deletion wins over everything else in the update; the other operators are not even checked, so
  // none of them can make it fail.
  if (u.delete_) return Out{};
  // All edits go to this copy. A refusal halfway drops it along with the edits and maps already
  // made, so an update applies in full or not at all.
  CborItem doc = document;

  // Operators run in the order of these loops, not in the order they were written. $set of [] and
  // $push of 1 on the same path leave [1], and a $set overrides an $inc of the same field.
  for (const auto &[path, delta] : u.inc) {
    Target t = locate(doc, path, true);
    if (!t.parent) continue;
    if (too_deep(path, 0)) return fail(nests_too_deep());
    CborItem *entry = find_entry(*t.parent, t.name);
    if (!entry) {
      // A missing field counts as 0, so the delta itself becomes its value.
      map_insert(*t.parent, t.name, CborItem::integer(delta));
      continue;
    }
    if (!entry->is_integer()) return fail(OperatorError{OperatorError::Kind::IncNonNumeric, path});
    // Peers replay each other's edits, so the edge of the range must never wrap: a stored
    // value outside i64, or a sum that leaves it, refuses the whole update.
    Int128 sum = entry->as_integer() + delta;
    // The stored value is checked as well as the sum: 9223372036854775808 with a delta of -1 would
    // land back in range but is still refused.
    if (entry->as_integer() < std::numeric_limits<int64_t>::min() ||
        entry->as_integer() > std::numeric_limits<int64_t>::max() ||
        sum < std::numeric_limits<int64_t>::min() || sum > std::numeric_limits<int64_t>::max())
      return fail(OperatorError{OperatorError::Kind::IncOverflow, path});
    *entry = CborItem::integer(sum);
  }

  // Paths come in byte order with a prefix first, so setting "a" to {} and "a.b" to 1 together
  // gives {a: {b: 1}}.
  for (const auto &[path, value] : u.set) {
    Target t = locate(doc, path, true);
    if (!t.parent) continue;
    if (too_deep(path, levels_within(value))) return fail(nests_too_deep());
    map_insert(*t.parent, t.name, value);
  }

  for (const auto &path : u.unset) {
    // Looks up without creating, so removing a field that is not there leaves no empty maps
    // behind.
    Target t = locate(doc, path, false);
    if (!t.parent) continue;
    auto &m = t.parent->as_map();
    for (auto it = m.begin(); it != m.end(); ++it) {
      if (it->key.is_text() && it->key.as_text() == t.name) {
        // Erasing invalidates the iterator, so the loop must stop here. Only the first entry of
        // that name goes.
        m.erase(it);
        break;
      }
    }
  }

  for (const auto &[path, crit] : u.pull) {
    const CborItem &criterion = crit;  // a named reference: lambdas cannot capture bindings
    Target t = locate(doc, path, false);
    // A missing field or one that is no array is left alone; unlike $push, $pull does not fail on
    // it.
    CborItem *entry = t.parent ? find_entry(*t.parent, t.name) : nullptr;
    if (entry && entry->is_array())
      remove_if_array(*entry, [&](const CborItem &e) { return pull_matches(e, criterion); });
  }

  for (const auto &[path, listed] : u.pull_all) {
    const std::vector<CborItem> &items = listed;
    Target t = locate(doc, path, false);
    CborItem *entry = t.parent ? find_entry(*t.parent, t.name) : nullptr;
    if (!entry || !entry->is_array() || items.empty()) continue;
    // The set points at the items inside u, which outlive it. Pulling [1, 3] from [1, 2, 1, 3]
    // leaves [2].
    ItemSet pulled;
    for (const auto &x : items) pulled.insert(x);
    remove_if_array(*entry, [&](const CborItem &e) { return pulled.contains(e); });
  }

  for (const auto &[path, value] : u.push) {
    Target t = locate(doc, path, true);
    if (!t.parent) continue;
    // The extra level is the array that holds the value, whether it exists already or is created
    // below.
    if (too_deep(path, 1 + levels_within(value))) return fail(nests_too_deep());
    CborItem *entry = find_entry(*t.parent, t.name);
    if (!entry) {
      map_insert(*t.parent, t.name, CborItem::array({value}));
    } else if (entry->is_array()) {
      entry->as_array().push_back(value);
    } else {
      return fail(OperatorError{OperatorError::Kind::PushNonArray, path});
    }
  }

  for (const auto &[path, operand] : u.add_to_set) {
    Target t = locate(doc, path, true);
    if (!t.parent) continue;
    // Only the deepest item matters, since all of them land in the same array.
    size_t below = 0;
    if (const auto *single = std::get_if<AddToSetSingle>(&operand))
      below = levels_within(single->item);
    else
      for (const auto &c : std::get<AddToSetEach>(operand).items)
        below = std::max(below, levels_within(c));
    if (too_deep(path, 1 + below)) return fail(nests_too_deep());
    CborItem *entry = find_entry(*t.parent, t.name);
    if (entry && !entry->is_array()) return fail(OperatorError{OperatorError::Kind::AddToSetNonArray, path});
    CborArray fresh;
    // Edits the stored array directly, or a new one that is put into the document only at the end.
    CborArray &target = entry ? entry->as_array() : fresh;
    if (const auto *single = std::get_if<AddToSetSingle>(&operand)) {
      add_unique(target, single->item);
    } else {
      const auto &items = std::get<AddToSetEach>(operand).items;
      ItemSet present;
      target.reserve(target.size() + items.size());  // the set points at the elements in place
      for (const auto &e : target) present.insert(e);
      // Each item added is indexed too, so repeats within the list go in once: [1] with $each [2,
      // 2, 1] becomes [1, 2]. Duplicates that were already in the array stay.
      for (const auto &c : items)
        if (present.insert(c)) target.push_back(c);
    }
    // Runs even when nothing was added, so an empty $each on a missing field creates an empty
    // array.
    if (!entry) map_insert(*t.parent, t.name, CborItem::array(std::move(fresh)));
  }

  return Out{std::move(doc)};
}

OperatorError nests_too_deep() {
  return OperatorError::invalid("the edited document would nest deeper than " + std::to_string(MAX_DECODE_DEPTH) +
                                " levels");
}

}  // namespace vorn
