/* A strict bencode reader and writer of the tests' own, apart from the engine's field search:
 * it follows the nesting, insists on canonical form and sorted keys, and builds test messages. */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dhttest {

struct Value {
  enum Kind { Integer, Bytes, List, Dict };
  Kind kind = Bytes;
  bool negative = false;
  uint64_t integer = 0;
  std::string bytes;
  std::vector<Value> list;
  std::vector<std::pair<std::string, Value>> dict; /* wire order when decoded */

  Value() = default;
  Value(std::string b) : bytes(std::move(b)) {}
  Value(const char *b) : bytes(b) {}
  static Value number(uint64_t v, bool negative = false);
  static Value list_of(std::vector<Value> items);
  static Value dict_of(std::vector<std::pair<std::string, Value>> entries);

  const Value *find(const std::string &key) const;
  std::vector<std::string> keys() const;
};

/* One whole value and nothing after it, or nullopt with the reason in *why. Refuses leading zeros,
 * "-0", lengths past the end, and dictionary keys that are not in strictly ascending byte order. */
std::optional<Value> decode(const std::string &bytes, std::string *why = nullptr);

/* Canonical bytes; dictionary keys are sorted whatever order they were given in. */
std::string encode(const Value &v);

}  // namespace dhttest
