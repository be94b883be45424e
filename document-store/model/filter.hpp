// Edit filters: the predicates an edit states about the stored document, their check, and the
// positional "$" path segment that the check's array matches resolve to an index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/model/cbor_item.hpp"
#include "document-store/model/operators.hpp"

namespace vorn {

struct FilterPredicate {
  struct Eq {
    std::string field;
    CborItem value;
    bool operator==(const Eq &) const = default;
  };
  struct IsNull {
    std::string field;
    bool operator==(const IsNull &) const = default;
  };
  struct HasKey {
    std::string field;
    std::string key;
    bool operator==(const HasKey &) const = default;
  };
  struct In {
    std::string field;
    std::vector<CborItem> values;
    bool operator==(const In &) const = default;
  };
  // Variant order is Eq, IsNull, HasKey, In.
  std::variant<Eq, IsNull, HasKey, In> v;

  static FilterPredicate eq(std::string field, CborItem value) { return {Eq{std::move(field), std::move(value)}}; }
  static FilterPredicate is_null(std::string field) { return {IsNull{std::move(field)}}; }
  static FilterPredicate has_key(std::string field, std::string key) {
    return {HasKey{std::move(field), std::move(key)}};
  }
  static FilterPredicate in(std::string field, std::vector<CborItem> values) {
    return {In{std::move(field), std::move(values)}};
  }

  const std::string &field() const;
  // Eq("hash", Bytes([...])), IsNull("f"), HasKey("f", "k"), In("f", [Integer(Integer(1))])
  std::string debug() const;
  bool operator==(const FilterPredicate &) const = default;
};

using EditFilter = std::vector<FilterPredicate>;

// The first element of the array at `path` (dotted from the root) that satisfied a predicate.
struct PositionMatch {
  std::string path;
  uint64_t index = 0;
  bool operator==(const PositionMatch &) const = default;
};

struct FilterError {
  // Mismatch: the stored document changed since the editor read it (a stale filter).
  // Invalid: the filter or a positional path cannot be used.
  enum class Kind : uint8_t { Mismatch, Invalid };
  Kind kind = Kind::Invalid;
  std::string detail;

  std::string message() const;  // "filter mismatch: ..." / "invalid filter: ..."
  bool operator==(const FilterError &) const = default;
};

std::vector<FilterPredicate> filter_push_eq(std::vector<FilterPredicate> list, std::string field, CborItem value);
std::vector<FilterPredicate> filter_push_hash(std::vector<FilterPredicate> list, const Hash &hash);

// Checks every predicate against the stored document; one match per predicate that held
// through an array search, in predicate order.
Result<std::vector<PositionMatch>, FilterError> filter_matches(const CborItem &document, const EditFilter &filter);

// The path with its one "$" segment replaced by the matched index (always Invalid on failure).
Result<std::string, FilterError> resolve_positional(const std::string &path, const std::vector<PositionMatch> &matches);

// None when no path holds a "$" segment (use the update as it is); else the resolved update.
Result<std::optional<Update>, FilterError> resolve_update_positions(const Update &update,
                                                                    const std::vector<PositionMatch> &matches);

}  // namespace vorn
