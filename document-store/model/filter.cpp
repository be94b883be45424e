// Checking an edit filter against the stored document and resolving positional "$" paths
// from the array matches it found. Both only read their inputs.
#include "document-store/model/filter.hpp"

namespace vorn {

namespace {

// Decides whether an edit's equality predicates hold on a stored document, then turns "$" path
// segments into array indexes. filter_matches walks each predicate through check_eq, which records
// the array and element whenever it had to search. Those records are the input of
// resolve_positional, so the filter has to be checked first, and against the document the update
// will be applied to. resolve_update_positions runs every path of an update through that step and
// stops at the first error.
FilterError mismatch(std::string text) { return {FilterError::Kind::Mismatch, std::move(text)}; }
FilterError invalid(std::string text) { return {FilterError::Kind::Invalid, std::move(text)}; }

std::string quoted(const std::string &s) { return "'" + s + "'"; }

// Joins the half-open range from..to: {"a","b","c"} with 0 and 2 gives "a.b", and equal bounds
// give an empty string.
std::string join(const std::vector<std::string> &segs, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '.';
    out += segs[i];
  }
  return out;
}

// Follows segments inside one array element: maps by name, arrays by index only.
const CborItem *follow_in_element(const CborItem &element, const std::vector<std::string> &segs, size_t from) {
  const CborItem *cur = &element;
  for (size_t i = from; i < segs.size(); ++i) {
    if (cur->is_map()) {
      cur = cur->get(segs[i]);
      if (!cur) return nullptr;
    } else if (cur->is_array()) {
      // A nested array is not searched again: a name here ends the walk with null, so one
      // predicate yields at most one recorded index.
      auto idx = parse_index(segs[i]);
      if (!idx || *idx >= cur->as_array().size()) return nullptr;
      cur = &cur->as_array()[*idx];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// One Eq predicate; appends a match when it held through an array search.
Result<void, FilterError> check_eq(const CborItem &doc, const FilterPredicate::Eq &p,
                                   std::vector<PositionMatch> &matches) {
  // Take "items.id" equal to 7 on {items: [{id: 5}, {id: 7}]}. "items" steps into the array, "id"
  // is no index, so the elements are searched from "id" on and {"items", 1} is recorded.
  const auto segs = split_path(p.field);
  const CborItem *cur = &doc;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string &seg = segs[i];
    // Maps are tested first, so a segment of digits is looked up as a key there and read as an
    // index only on an array.
    if (cur->is_map()) {
      const CborItem *next = cur->get(seg);
      if (!next) return fail(mismatch(quoted(p.field) + " does not match: no field " + quoted(seg)));
      cur = next;
    } else if (cur->is_array()) {
      const auto &arr = cur->as_array();
      // An explicit index goes straight to the element and records no match, so it cannot serve a
      // "$" later.
      if (auto idx = parse_index(seg)) {
        if (*idx >= arr.size())
          return fail(mismatch(quoted(p.field) + " does not match: index " + std::to_string(*idx) + " out of range"));
        cur = &arr[*idx];
        continue;
      }
      // Earlier explicit indexes stay in the recorded path: "a.0.b.c" searched at b records
      // "a.0.b", and only "a.0.b.$" will find it.
      const std::string array_path = join(segs, 0, i);
      for (size_t e = 0; e < arr.size(); ++e) {
        const CborItem *reached = follow_in_element(arr[e], segs, i);
        if (reached && *reached == p.value) {
          // follow_in_element has already consumed the remaining segments, so the predicate is
          // settled here and later elements are not looked at.
          matches.push_back({array_path, e});
          return {};
        }
      }
      return fail(mismatch(quoted(p.field) + " does not match: no element of " + quoted(array_path) + " matches"));
    } else {
      return fail(mismatch(quoted(p.field) + " does not match: " + quoted(seg) + " traverses a non-container"));
    }
  }
  // An array reached by the last segment is compared whole, not searched: "tags" equal to "x"
  // fails on ["x"].
  if (!(*cur == p.value)) return fail(mismatch(quoted(p.field) + " does not match"));
  return {};
}

bool has_positional(const std::string &path) {
  for (const auto &s : split_path(path))
    if (s == "$") return true;
  return false;
}

template <class V>
Result<void, FilterError> resolve_map(const PathMap<V> &in, PathMap<V> &out, const std::vector<PositionMatch> &m) {
  // Ascending input order: when two paths resolve alike, the later (an explicit index, since
  // "$" sorts before every digit) wins.
  for (const auto &[path, value] : in) {
    auto r = resolve_positional(path, m);
    if (!r) return fail(std::move(r).error());
    // With a match at index 1, "items.$.n" and "items.1.n" both become "items.1.n", and one entry
    // remains.
    out.insert_or_assign(std::move(*r), value);
  }
  return {};
}

}  // namespace

const std::string &FilterPredicate::field() const {
  // The explicit reference return type is needed: without it the lambda would return a copy and
  // the caller would hold a dangling reference. Each alternative must have a member called field.
  return std::visit([](const auto &p) -> const std::string & { return p.field; }, v);
}

std::string FilterPredicate::debug() const {
  struct Visitor {
    std::string operator()(const Eq &p) const {
      return "Eq(" + debug_quoted(p.field) + ", " + debug_string(p.value) + ")";
    }
    std::string operator()(const IsNull &p) const { return "IsNull(" + debug_quoted(p.field) + ")"; }
    std::string operator()(const HasKey &p) const {
      return "HasKey(" + debug_quoted(p.field) + ", " + debug_quoted(p.key) + ")";
    }
    std::string operator()(const In &p) const {
      std::string out = "In(" + debug_quoted(p.field) + ", [";
      for (size_t i = 0; i < p.values.size(); ++i) {
        if (i) out += ", ";
        out += debug_string(p.values[i]);
      }
      return out + "])";
    }
  };
  return std::visit(Visitor{}, v);
}

std::string FilterError::message() const {
  return (kind == Kind::Mismatch ? "filter mismatch: " : "invalid filter: ") + detail;
}

std::vector<FilterPredicate> filter_push_eq(std::vector<FilterPredicate> list, std::string field, CborItem value) {
  list.push_back(FilterPredicate::eq(std::move(field), std::move(value)));
  return list;
}

std::vector<FilterPredicate> filter_push_hash(std::vector<FilterPredicate> list, const Hash &hash) {
  return filter_push_eq(std::move(list), "hash", hash.to_cbor());
}

Result<std::vector<PositionMatch>, FilterError> filter_matches(const CborItem &document, const EditFilter &filter) {
  std::vector<PositionMatch> matches;
  for (const auto &pred : filter) {
    const auto *eq = std::get_if<FilterPredicate::Eq>(&pred.v);
    // Predicates run in order, so a mismatch in an earlier one is reported before an unsupported
    // one further on.
    if (!eq) return fail(invalid("edit filters support only equality predicates, got " + pred.debug()));
    if (eq->field == "hash") continue;  // the store found the document by it
    auto r = check_eq(document, *eq, matches);
    if (!r) return fail(std::move(r).error());
  }
  return matches;
}

Result<std::string, FilterError> resolve_positional(const std::string &path, const std::vector<PositionMatch> &matches) {
  auto segs = split_path(path);
  size_t count = 0, at = 0;
  for (size_t i = 0; i < segs.size(); ++i)
    if (segs[i] == "$") {
      // Keeps the position of the first "$" while still counting the rest for the check below.
      if (count++ == 0) at = i;
    }
  if (count == 0) return path;
  if (count > 1) return fail(invalid("at most one positional $ per path: " + quoted(path)));
  if (at == 0) return fail(invalid("cannot resolve $ at root of path " + quoted(path)));
  const std::string prefix = join(segs, 0, at);
  // The prefix must equal a recorded path exactly. If two predicates matched in the same array,
  // perhaps at different elements, the earlier predicate's index is used. With {"items", 1},
  // "items.$.qty" becomes "items.1.qty".
  for (const auto &m : matches) {
    if (m.path == prefix) {
      segs[at] = std::to_string(m.index);
      return join(segs, 0, segs.size());
    }
  }
  return fail(invalid("cannot resolve $ in " + quoted(path) + ": no filter predicate matched an element of " +
                      quoted(prefix)));
}

Result<std::optional<Update>, FilterError> resolve_update_positions(const Update &u,
                                                                    const std::vector<PositionMatch> &matches) {
  // Looks for a "$" first so that an update without one is not rebuilt. An operator that carries
  // paths has to appear both in this scan and in the copying below, or its paths would be missed
  // or dropped.
  bool any = false;
  auto scan = [&](const auto &m) {
    for (const auto &kv : m) any = any || has_positional(kv.first);
  };
  scan(u.set), scan(u.inc), scan(u.push), scan(u.pull), scan(u.pull_all), scan(u.add_to_set);
  for (const auto &p : u.unset) any = any || has_positional(p);
  if (!any) return std::optional<Update>{};

  Update out;
  if (auto r = resolve_map(u.set, out.set, matches); !r) return fail(std::move(r).error());
  if (auto r = resolve_map(u.inc, out.inc, matches); !r) return fail(std::move(r).error());
  if (auto r = resolve_map(u.push, out.push, matches); !r) return fail(std::move(r).error());
  if (auto r = resolve_map(u.pull, out.pull, matches); !r) return fail(std::move(r).error());
  if (auto r = resolve_map(u.pull_all, out.pull_all, matches); !r) return fail(std::move(r).error());
  if (auto r = resolve_map(u.add_to_set, out.add_to_set, matches); !r) return fail(std::move(r).error());
  for (const auto &p : u.unset) {
    auto r = resolve_positional(p, matches);
    if (!r) return fail(std::move(r).error());
    // This is a list, not a map, so two paths that resolve alike both stay.
    out.unset.push_back(std::move(*r));
  }
  // These carry no paths but must be copied by hand, since the result starts out as a default
  // Update.
  out.delete_ = u.delete_;
  out.restore = u.restore;
  return std::optional<Update>(std::move(out));
}

}  // namespace vorn
