// Turning a list of filter predicates into one SELECT over the documents table: the WHERE
// text with plain "?" placeholders and the values to bind, in placeholder order.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "document-store/model/filter.hpp"
#include "document-store/persistence/persistence_error.hpp"

namespace vorn {

// A value bound to a statement: NULL, INTEGER, TEXT or BLOB.
using SqlValue = std::variant<std::monostate, int64_t, std::string, Bytes>;

struct DocumentQuery {
  std::string sql;
  std::vector<SqlValue> binds;
};

// True for a dotted path of non-empty segments made of letters, digits, "_", "$" and "-":
// the only names written into a statement, where they cannot end the quoted JSON path.
bool is_safe_field_path(std::string_view field);

// Fails with Backend "query: ..." for a field or key that is not a safe path; no SQL is built.
Result<DocumentQuery, PersistenceError> build_document_query(const std::vector<FilterPredicate> &predicates);

}  // namespace vorn
