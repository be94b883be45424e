// The bounded recursive comparison behind whole-content saves, and the check that the update it
// yields means the same thing once written, read back and applied by a peer.
#include "document-store/model/diff.hpp"

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <vector>

namespace vorn {

namespace {

// A nested path always names an entry, so it is never the value itself: an empty one is the
// empty field name and still needs its full stop ("" inside "" is ".", not "").
std::string prefixed(const std::string &head, const std::string &rest) { return head + "." + rest; }

// Moves a nested level's changes under `head`; returns how many there were.
size_t absorb(ChangeSet &into, ChangeSet &&nested, const std::string &head) {
  size_t n = nested.sets.size() + nested.unsets.size();
  for (auto &[p, v] : nested.sets) into.sets.emplace_back(prefixed(head, p), std::move(v));
  for (auto &p : nested.unsets) into.unsets.push_back(prefixed(head, p));
  return n;
}

// ---- the check -------------------------------------------------------------------------------

bool same_float(double a, double b) {
  uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

// Exact identity, NaN included: a written and re-read update must come back as it was.
bool same_item(const CborItem &a, const CborItem &b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case CborKind::Float: return same_float(a.as_float(), b.as_float());
    case CborKind::Tag: {
      const auto &x = a.as_tag(), &y = b.as_tag();
      if (x.number != y.number || !x.item != !y.item) return false;
      return !x.item || same_item(*x.item, *y.item);
    }
    case CborKind::Array: {
      const auto &x = a.as_array(), &y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!same_item(x[i], y[i])) return false;
      return true;
    }
    case CborKind::Map: {
      const auto &x = a.as_map(), &y = b.as_map();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!same_item(x[i].key, y[i].key) || !same_item(x[i].value, y[i].value)) return false;
      return true;
    }
    default: return a == b;
  }
}

template <class V, class Eq>
bool same_map(const PathMap<V> &a, const PathMap<V> &b, Eq eq) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first || !eq(i->second, j->second)) return false;
  return true;
}

bool same_items(const std::vector<CborItem> &a, const std::vector<CborItem> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_item(a[i], b[i])) return false;
  return true;
}

bool same_update(const Update &a, const Update &b) {
  auto item_eq = [](const CborItem &x, const CborItem &y) { return same_item(x, y); };
  auto op_eq = [](const AddToSetOperand &x, const AddToSetOperand &y) {
    if (x.index() != y.index()) return false;
    if (const auto *s = std::get_if<AddToSetSingle>(&x)) return same_item(s->item, std::get<AddToSetSingle>(y).item);
    return same_items(std::get<AddToSetEach>(x).items, std::get<AddToSetEach>(y).items);
  };
  return a.unset == b.unset && same_map(a.set, b.set, item_eq) && a.inc == b.inc && same_map(a.push, b.push, item_eq) &&
         same_map(a.pull, b.pull, item_eq) && same_map(a.pull_all, b.pull_all, same_items) &&
         same_map(a.add_to_set, b.add_to_set, op_eq) && a.delete_ == b.delete_ && a.restore == b.restore;
}

// Same document as far as a diff can tell: the order of different keys does not matter,
// entries without a Text key are not compared, floats compare as numbers with NaN matching NaN.
// A key held more than once is compared entry by entry, in order: the extra entries are as much
// part of what a peer stores as the first.
bool equivalent(const CborItem &a, const CborItem &b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case CborKind::Float: {
      double x = a.as_float(), y = b.as_float();
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case CborKind::Tag: {
      const auto &x = a.as_tag(), &y = b.as_tag();
      if (x.number != y.number || !x.item != !y.item) return false;
      return !x.item || equivalent(*x.item, *y.item);
    }
    case CborKind::Array: {
      const auto &x = a.as_array(), &y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!equivalent(x[i], y[i])) return false;
      return true;
    }
    case CborKind::Map: {
      auto by_key = [](const CborItem &m) {
        std::map<std::string_view, std::vector<const CborItem *>> values;
        for (const auto &e : m.as_map())
          if (e.key.is_text()) values[e.key.as_text()].push_back(&e.value);
        return values;
      };
      const auto va = by_key(a), vb = by_key(b);
      if (va.size() != vb.size()) return false;
      for (auto i = va.begin(), j = vb.begin(); i != va.end(); ++i, ++j) {
        if (i->first != j->first || i->second.size() != j->second.size()) return false;
        for (size_t n = 0; n < i->second.size(); ++n)
          if (!equivalent(*i->second[n], *j->second[n])) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

// The first Text key, outside tags, that a written update cannot carry: one that reads as
// another path (".", ":", "@", or exactly "$"), or one a map holds twice.
std::optional<std::string> awkward_key(const CborItem &item) {
  if (item.is_array()) {
    for (const auto &e : item.as_array())
      if (auto k = awkward_key(e)) return k;
  } else if (item.is_map()) {
    std::set<std::string> seen;
    for (const auto &e : item.as_map()) {
      if (e.key.is_text()) {
        const std::string &k = e.key.as_text();
        if (k == "$" || k.find_first_of(".:@") != std::string::npos)
          return "field name '" + k + "' would be read back as another path";
        if (!seen.insert(k).second) return "field name '" + k + "' appears twice in one map";
      }
      if (auto k = awkward_key(e.value)) return k;
    }
  }
  return std::nullopt;
}

DiffError refuse(const CborItem &old_fields, const CborItem &new_fields, const std::string &fallback) {
  if (auto k = awkward_key(new_fields)) return {*k};
  if (auto k = awkward_key(old_fields)) return {*k};
  return {fallback};
}

}  // namespace

DiffOutcome diff_values(const CborItem &old_v, const CborItem &new_v, size_t max_changes, size_t max_depth,
                        size_t depth) {
  if (depth >= max_depth) return DiffOutcome::whole();
  if (old_v == new_v) return {};
  if (old_v.kind() != new_v.kind() || old_v.is_bytes() || !(old_v.is_array() || old_v.is_map()))
    return DiffOutcome::whole();

  ChangeSet cs;
  size_t count = 0;
  if (old_v.is_array()) {
    const auto &a = old_v.as_array(), &b = new_v.as_array();
    if (a.size() != b.size()) return DiffOutcome::whole();
    for (size_t i = 0; i < a.size(); ++i) {
      DiffOutcome sub = diff_values(a[i], b[i], max_changes, max_depth, depth + 1);
      // An update can only name map entries: a path ending in an index reaches nothing, so an
      // element that must be replaced whole takes its whole array with it.
      if (sub.replace_whole) return DiffOutcome::whole();
      count += absorb(cs, std::move(sub.changes), std::to_string(i));
      if (count > max_changes) return DiffOutcome::whole();
    }
    return {false, std::move(cs)};
  }

  std::set<std::string> seen;
  for (const auto &e : old_v.as_map()) {
    if (!e.key.is_text()) continue;
    const std::string &key = e.key.as_text();
    seen.insert(key);
    const CborItem *now = new_v.get(key);
    if (!now) {
      cs.unsets.push_back(key);
      ++count;
    } else if (!(*now == e.value)) {
      DiffOutcome sub = diff_values(e.value, *now, max_changes, max_depth, depth + 1);
      if (sub.replace_whole) {
        cs.sets.emplace_back(key, *now);
        ++count;
      } else {
        count += absorb(cs, std::move(sub.changes), key);
      }
    }
    if (count > max_changes) return DiffOutcome::whole();
  }
  for (const auto &e : new_v.as_map()) {
    if (!e.key.is_text() || seen.count(e.key.as_text())) continue;
    cs.sets.emplace_back(e.key.as_text(), e.value);
    if (++count > max_changes) return DiffOutcome::whole();
  }
  return {false, std::move(cs)};
}

Result<void, DiffError> check_update_reproduces(const CborItem &old_fields, const CborItem &new_fields,
                                                const Update &update) {
  auto reread = parse_update(update_to_cbor(update));
  if (!reread || !same_update(*reread, update))
    return fail(refuse(old_fields, new_fields, "the update reads back differently once written"));
  auto has_positional = [](const std::string &path) {
    for (const auto &s : split_path(path))
      if (s == "$") return true;
    return false;
  };
  for (const auto &[p, v] : reread->set)
    if (has_positional(p)) return fail(refuse(old_fields, new_fields, "path '" + p + "' holds a positional segment"));
  for (const auto &p : reread->unset)
    if (has_positional(p)) return fail(refuse(old_fields, new_fields, "path '" + p + "' holds a positional segment"));
  auto applied = apply_update(old_fields, *reread);
  if (!applied) return fail(DiffError{applied.error().message()});
  if (!*applied || !equivalent(**applied, new_fields))
    return fail(refuse(old_fields, new_fields, "applying the update does not give the new content"));
  return {};
}

Result<std::optional<Update>, DiffError> diff_documents(const CborItem &old_fields, const CborItem &new_fields,
                                                        DiffLimits limits) {
  DiffOutcome d = diff_values(old_fields, new_fields, limits.max_changes, limits.max_depth, 0);
  Update u;
  if (!d.replace_whole) {
    for (auto &[p, v] : d.changes.sets) u.set.insert_or_assign(std::move(p), std::move(v));
    u.unset = std::move(d.changes.unsets);
  } else {
    if (new_fields.is_map())
      for (const auto &e : new_fields.as_map())
        if (e.key.is_text()) u.set.insert_or_assign(e.key.as_text(), e.value);
    if (old_fields.is_map())
      for (const auto &e : old_fields.as_map())
        if (e.key.is_text() && !new_fields.get(e.key.as_text())) u.unset.push_back(e.key.as_text());
  }
  if (auto ok = check_update_reproduces(old_fields, new_fields, u); !ok) return fail(std::move(ok).error());
  if (u.empty()) return std::optional<Update>{};
  return std::optional<Update>(std::move(u));
}

}  // namespace vorn
