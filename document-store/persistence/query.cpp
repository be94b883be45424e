// Statement building for document queries. Names are checked, never quoted: a checked name
// cannot leave the JSON path literal, and every value travels as a bound parameter.
#include "document-store/persistence/query.hpp"

#include <limits>

#include "document-store/model/json.hpp"

namespace vorn {

namespace {

bool is_column(const std::string &f) { return f == "hash" || f == "luid" || f == "prev_edit"; }

bool safe_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '-';
}

// The equality condition for one value, or "0" (no row) when the value has no SQL form.
struct Condition {
  std::string sql;
  std::vector<SqlValue> binds;
};

// json_extract reads an integer past int64 as a REAL and a text only up to a U+0000, so those
// compare as the JSON text stored, which `->` gives as written. A text is compared by
// json_extract too, up to its own U+0000, where an index on the field can serve it.
Condition equality(const std::string &field, const CborItem &value) {
  if (is_column(field)) {
    if (value.is_bytes()) return {field + " = ?", {SqlValue(value.as_bytes())}};
    return {"0", {}};
  }
  const std::string path = "'$." + field + "'";
  const std::string extract = "json_extract(doc, " + path + ")";
  switch (value.kind()) {
    case CborKind::Integer: {
      const Int128 v = value.as_integer();
      if (v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max())
        return {extract + " = ?", {SqlValue(static_cast<int64_t>(v))}};
      if (v < 0 || v > std::numeric_limits<uint64_t>::max()) return {"0", {}};  // never stored
      return {"doc -> " + path + " = ?", {SqlValue(std::to_string(static_cast<uint64_t>(v)))}};
    }
    case CborKind::Bytes:
      return {"json_extract(doc, '$." + field + ".__buf') = ?", {SqlValue(to_hex(value.as_bytes()))}};
    case CborKind::Text: {
      auto stored = cbor_to_json_text_strict(value);
      if (!stored) return {"0", {}};
      const std::string &text = value.as_text();
      return {"(" + extract + " = ? AND doc -> " + path + " = ?)",
              {SqlValue(text.substr(0, text.find('\0'))), SqlValue(*stored)}};
    }
    case CborKind::Bool: return {extract + " = ?", {SqlValue(int64_t(value.as_bool() ? 1 : 0))}};
    default: return {"0", {}};
  }
}

PersistenceError refuse(const char *what, const std::string &name) {
  return PersistenceError::backend(std::string("query: ") + what + " not allowed: " + debug_quoted(name));
}

}  // namespace

bool is_safe_field_path(std::string_view field) {
  if (field.empty()) return false;
  bool segment_start = true;
  for (char c : field) {
    if (c == '.') {
      if (segment_start) return false;
      segment_start = true;
      continue;
    }
    if (!safe_char(c)) return false;
    segment_start = false;
  }
  return !segment_start;
}

Result<DocumentQuery, PersistenceError> build_document_query(const std::vector<FilterPredicate> &predicates) {
  DocumentQuery q;
  std::vector<std::string> conds;
  for (const auto &pred : predicates) {
    const std::string &field = pred.field();
    if (!is_safe_field_path(field)) return fail(refuse("field name", field));

    if (const auto *eq = std::get_if<FilterPredicate::Eq>(&pred.v)) {
      Condition c = equality(field, eq->value);
      conds.push_back(std::move(c.sql));
      for (auto &b : c.binds) q.binds.push_back(std::move(b));
    } else if (std::get_if<FilterPredicate::IsNull>(&pred.v)) {
      conds.push_back(is_column(field) ? field + " IS NULL" : "json_extract(doc, '$." + field + "') IS NULL");
    } else if (const auto *hk = std::get_if<FilterPredicate::HasKey>(&pred.v)) {
      if (!is_safe_field_path(hk->key)) return fail(refuse("key", hk->key));
      conds.push_back("json_extract(doc, '$." + field + "." + hk->key + "') IS NOT NULL");
    } else if (const auto *in = std::get_if<FilterPredicate::In>(&pred.v)) {
      // One equality per value: a value without an equality form matches nothing rather than
      // turning the whole list into a comparison against a constant.
      std::string any;
      int usable = 0;
      for (const auto &v : in->values) {
        Condition c = equality(field, v);
        if (c.binds.empty()) continue;
        any += usable++ ? " OR " : "(";
        any += c.sql;
        for (auto &b : c.binds) q.binds.push_back(std::move(b));
      }
      conds.push_back(usable ? any + ")" : "0");
    }
  }
  q.sql = "SELECT hash, doc, luid, prev_edit FROM _ds_documents";
  for (size_t i = 0; i < conds.size(); ++i) q.sql += (i ? " AND " : " WHERE ") + conds[i];
  return q;
}

}  // namespace vorn
