// PersistenceError: the one error of every storage operation, with its display and debug forms.
// The store wraps it unchanged in its own error; nothing here knows the store.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "document-store/model/cbor.hpp"

namespace vorn {

// Backend carries a text whose prefix names the failed step ("sqlite: ", "spawn_blocking: ",
// "doc to json: ", ...); NotFound is a write batch's condition that did not hold, naming the
// hash it was about.
struct PersistenceError {
  enum class Kind : uint8_t { NotFound, Backend };
  Kind kind = Kind::Backend;
  Hash hash;            // NotFound
  std::string message;  // Backend

  static PersistenceError not_found(const Hash &h) { return {Kind::NotFound, h, {}}; }
  static PersistenceError backend(std::string m) { return {Kind::Backend, Hash{}, std::move(m)}; }

  std::string to_string() const;  // "not found: <hex>" / "backend: <text>"
  std::string debug() const;      // NotFound(Hash(<hex>)) / Backend("<text>")
  bool operator==(const PersistenceError &) const = default;
};
std::ostream &operator<<(std::ostream &os, const PersistenceError &e);  // display form

}  // namespace vorn
