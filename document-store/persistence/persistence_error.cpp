// Display and debug texts of PersistenceError; the store's error shows the same debug form
// when it wraps one.
#include "document-store/persistence/persistence_error.hpp"

#include <ostream>

#include "document-store/model/operators.hpp"

namespace vorn {

std::string PersistenceError::to_string() const {
  if (kind == Kind::NotFound) return "not found: " + hash.to_hex();
  return "backend: " + message;
}

std::string PersistenceError::debug() const {
  if (kind == Kind::NotFound) return "NotFound(" + hash.debug() + ")";
  return "Backend(" + debug_quoted(message) + ")";
}

std::ostream &operator<<(std::ostream &os, const PersistenceError &e) { return os << e.to_string(); }

}  // namespace vorn
