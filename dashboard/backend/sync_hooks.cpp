// The roots read under a lock that is only tried, each source failing on its own, and the
// after-pull filter.
#include "dashboard/backend/sync_hooks.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dashboard/backend/value_functions.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/persistence/sqlite_stmt.hpp"

namespace vorn::dashboard {

namespace {

// Every row's hash, or nothing at all when the table is missing or one hash is not a BLOB.
std::vector<Bytes> table_hashes(sqlite3 *db, std::string_view table) {
  const std::array<SqlCol, 1> cols{SqlCol::Blob};
  auto rows = sql_query(db, "SELECT hash FROM " + std::string(table), {}, cols);
  std::vector<Bytes> out;
  if (!rows) return out;
  for (SqlRow &row : *rows) out.push_back(std::get<Bytes>(std::move(row[0])));
  return out;
}

// uid's pull roots as stored (hex of either case) and decoded; a root that is not a byte-string
// object reads NULL and is skipped, but a "__buf" of another kind empties the list.
std::vector<Bytes> pull_roots_of(sqlite3 *db, const Bytes &uid) {
  const std::array<SqlDatum, 1> binds{SqlDatum(to_hex(ByteView(uid)))};
  const std::array<SqlCol, 1> cols{SqlCol::TextOrNull};
  auto rows = sql_query(db,
                        "SELECT json_extract(m.value, '$.__buf')\n"
                        "  FROM pullRoots p, json_each(p.content, '$.roots') m\n"
                        "  WHERE json_extract(p.content, '$.uid.__buf') = ?1",
                        binds, cols);
  std::vector<Bytes> out;
  if (!rows) return out;
  for (const SqlRow &row : *rows) {
    const auto *text = std::get_if<std::string>(&row[0]);
    if (text == nullptr) continue;
    if (auto root = hex_decode(*text)) out.push_back(std::move(*root));
  }
  return out;
}

}  // namespace

RootsProvider sync_roots(std::shared_ptr<RenderDb> rendered) {
  return [rendered = std::move(rendered)](const Bytes &uid) {
    std::vector<Hash> roots;
    auto guard = rendered->mu.try_lock();
    if (!guard) return roots;
    // One table at a time: a device that has its identities but no contact yet still asks
    // for its identities.
    std::vector<Bytes> found = table_hashes(rendered->raw(), "identity");
    for (Bytes &hash : table_hashes(rendered->raw(), "contact")) found.push_back(std::move(hash));
    for (Bytes &root : pull_roots_of(rendered->raw(), uid)) found.push_back(std::move(root));
    for (const Bytes &b : found)
      if (auto hash = Hash::from_bytes(ByteView(b))) roots.push_back(*hash);
    return roots;
  };
}

AfterPullHook sync_predicate(std::function<void()> hook) {
  return [hook = std::move(hook)](bool changed) {
    if (changed) hook();
  };
}

}  // namespace vorn::dashboard
