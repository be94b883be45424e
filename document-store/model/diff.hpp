// Document diff: the $set/$unset update that turns old user fields into new ones, bounded in
// changes per level and in depth, and refused when no written update can express it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "document-store/model/cbor_item.hpp"
#include "document-store/model/operators.hpp"

namespace vorn {

struct DiffLimits {
  size_t max_changes = 3;  // most changes one level collects before replacing its value whole
  size_t max_depth = 10;   // depth at which the comparison replaces at once
};

// Paths relative to the compared value; keys are joined with "." as they are.
struct ChangeSet {
  std::vector<std::pair<std::string, CborItem>> sets;
  std::vector<std::string> unsets;
  bool empty() const { return sets.empty() && unsets.empty(); }
};

// Either a change set or the verdict that the value is to be written whole.
struct DiffOutcome {
  bool replace_whole = false;
  ChangeSet changes;
  static DiffOutcome whole() { return {true, {}}; }
};

DiffOutcome diff_values(const CborItem &old_value, const CborItem &new_value, size_t max_changes, size_t max_depth,
                        size_t depth);

// A change that no written update can carry: a field name holding ".", ":" or "@", or named
// "$", would be read back as another path, so a peer replaying the edit would build another
// document. The save is refused with this rather than signed.
struct DiffError {
  std::string detail;
  std::string message() const { return "change cannot be written as an update: " + detail; }
  bool operator==(const DiffError &) const = default;
};

// None when nothing differs. The update is checked before it is returned: written, read back
// and applied to old, it gives new (map order aside; entries with non-text keys are not diffed).
Result<std::optional<Update>, DiffError> diff_documents(const CborItem &old_fields, const CborItem &new_fields,
                                                        DiffLimits limits = {});

// The check itself: applying the written and re-read update to old reproduces new.
Result<void, DiffError> check_update_reproduces(const CborItem &old_fields, const CborItem &new_fields,
                                                const Update &update);

}  // namespace vorn
