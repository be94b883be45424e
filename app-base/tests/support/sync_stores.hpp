// Several sync backends whose identities are each other's contacts, linked pairwise, and what
// each shows of a document (its bytes or trashed copy, its log, its rendered row) read from outside.
#pragma once

#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app-base/tests/support/sync_backend.hpp"

namespace vorn::test {

// The rows of `sql` on a file of a backend, read from outside the process: the columns of each
// joined by "|". Empty while the file or table is not there yet.
inline std::vector<std::string> rows(const std::string &path, const std::string &sql) {
  std::vector<std::string> out;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          if (i > 0) row += "|";
          if (const unsigned char *t = sqlite3_column_text(st, i)) row += reinterpret_cast<const char *>(t);
        }
        out.push_back(std::move(row));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

inline std::string ds_db(const SyncBackend &s) { return s.h.state_dir + "/ds.db"; }
inline std::string rendered_db(const SyncBackend &s) { return s.h.data_dir + "/rendered.db"; }

inline std::string joined(const std::vector<std::string> &v) {
  std::string out;
  for (const auto &s : v) out += s + "\n";
  return out;
}

// The rendered row's content without what differs by who rendered it and when.
inline constexpr const char *kRenderedContent = "json_remove(content, '$.luid', '$.updatedAt', '$.createdAt')";
// The same with the time of the change the row shows, which every store's replay must agree on.
inline constexpr const char *kRenderedWithUpdate = "json_remove(content, '$.luid', '$.createdAt')";

// Backends whose identities are all each other's contacts, with their cores linked pairwise.
struct Stores : ::testing::Test {
  std::vector<std::unique_ptr<SyncBackend>> side;
  std::vector<std::vector<std::string>> envs;  // each store's own environment, at every start
  bool compare_updated = false;                 // views include the rows' updatedAt
  size_t compared = 0;  // the first this many stores are held to agree (0: all of them)

  void up(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      side.push_back(std::make_unique<SyncBackend>());
      if (i < envs.size()) side.back()->env = envs[i];
      ASSERT_EQ(side.back()->start(), "");
      ASSERT_EQ(side.back()->create_identity("store" + std::to_string(i)), "");
    }
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j)
        if (i != j) {
          ASSERT_EQ(side[i]->add_contact(*side[j]), "");
        }
    link();
  }
  bool running(size_t i) const { return side[i]->h.pid > 0; }
  // Whether store i's core runs a connection to store j's identity.
  bool linked(size_t i, size_t j) {
    auto r = side[i]->core("connection.list");
    if (!r || !r->is_array()) return false;
    for (const CborItem &c : r->as_array()) {
      const CborItem *state = c.get("protocolState");
      const CborItem *ruid = c.get("ruid");
      if (state != nullptr && *state == T("vorn_running") && ruid != nullptr && *ruid == B(side[j]->uid)) return true;
    }
    return false;
  }
  // Every running pair linked, both ways: a dial that a loaded machine let fail is made again
  // until each pair runs.
  void link() {
    const auto missing = [&] {
      std::vector<std::pair<size_t, size_t>> out;
      for (size_t i = 0; i < side.size(); ++i)
        for (size_t j = i + 1; j < side.size(); ++j)
          if (running(i) && running(j) && !(linked(i, j) && linked(j, i))) out.push_back({i, j});
      return out;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (auto pairs = missing(); !pairs.empty(); pairs = missing()) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "pairs still unlinked: " << pairs.size() << "\n" << logs();
      for (const auto &[i, j] : pairs) (void)side[i]->core("connection.connect", A({B(side[i]->uid), B(side[j]->uid)}));
      (void)within(5000, [&] { return missing().empty(); });
    }
  }
  void stop(size_t i) { side[i]->stop(); }
  void start(size_t i) {
    ASSERT_EQ(side[i]->start(), "");
    link();
  }
  void kill_hard(size_t i) {
    ::kill(side[i]->h.pid, SIGKILL);
    (void)side[i]->h.wait_exit(10000);
    side[i]->stop();
  }
  // Waits until no running store's standard error grows for a while: the passes it logs are over.
  bool quiet(int ms = 20000) {
    size_t said = 0;
    const auto total = [&] {
      size_t n = 0;
      for (size_t i = 0; i < side.size(); ++i)
        if (running(i)) n += side[i]->h.stderr_text().size();
      return n;
    };
    return within(ms, [&] {
      const size_t before = std::exchange(said, total());
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      return before == said && total() == said;
    });
  }
  std::string logs() {
    std::string out;
    for (auto &s : side) out += s->h.stderr_text().substr(s->h.stderr_text().size() > 6000 ? s->h.stderr_text().size() - 6000 : 0) + "\n----\n";
    return out;
  }

  // A document anyone may edit, shared with every store, its maker included, so that each
  // offers the others the edits it makes.
  CborItem shared(std::vector<CborEntry> fields) const {
    CborMap users;
    for (size_t j = 0; j < side.size(); ++j) users.push_back({T(hex_encode(side[j]->uid)), CborItem::boolean(true)});
    fields.push_back({T("share"), M({{T("users"), CborItem::map(std::move(users))}})});
    return open_to_all(std::move(fields));
  }
  // Anyone may edit, delete and restore it.
  static CborItem open_to_all(std::vector<CborEntry> fields) {
    fields.push_back({T("write"), M({{T("*"), T("any")}, {T("$delete"), T("any")}})});
    return CborItem::map(std::move(fields));
  }
  CborItem add_raw(size_t i, const CborItem &doc) {
    return side[i]->call("document.add", A({B(side[i]->uid), T("note"), doc}));
  }
  Bytes add(size_t i, const CborItem &doc) {
    CborItem h = add_raw(i, doc);
    EXPECT_TRUE(h.is_bytes()) << ::testing::PrintToString(h);
    return h.is_bytes() ? h.as_bytes() : Bytes{};
  }
  CborItem edit(size_t i, const Bytes &root, CborItem update) {
    return side[i]->call("document.edit", A({B(side[i]->uid), B(root), std::move(update)}));
  }
  CborItem set(size_t i, const Bytes &root, const std::string &key, CborItem value) {
    return edit(i, root, M({{T("$set"), M({{T(key), std::move(value)}})}}));
  }
  bool remove(size_t i, const Bytes &root) {
    CborItem r = side[i]->call("document.delete", A({B(side[i]->uid), B(root)}));
    EXPECT_TRUE(r.is_array()) << ::testing::PrintToString(r);
    return r.is_array();
  }
  CborItem restore(size_t i, const Bytes &root) {
    return edit(i, root, M({{T("$restore"), CborItem::boolean(true)}}));
  }

  // What store i shows of the root: its live document as canonical bytes or its trashed copy,
  // its log, and its rendered row.
  std::string view(size_t i, const Bytes &root) {
    const std::string x = "x'" + hex_encode(root) + "'";
    std::string out;
    CborItem live = side[i]->get(root);
    // The maker keeps the signatures in the document, the others in their logs only.
    if (live.is_map() && live.get("err") == nullptr)
      out += "live " + hex_encode(encode_cbor(canonicalize(without(live, "signed")))) + "\n";
    else
      out += "trash " + joined(rows(ds_db(*side[i]), "SELECT json_remove(doc, '$.signed') FROM _ds_trash WHERE root = " + x));
    out += "log\n" + joined(rows(ds_db(*side[i]), "SELECT hex(hash) FROM _ds_log WHERE root = " + x + " ORDER BY hash"));
    out += "rendered " +
           joined(rows(rendered_db(*side[i]), std::string("SELECT ") +
                                                   (compare_updated ? kRenderedWithUpdate : kRenderedContent) +
                                                   " FROM note WHERE hash = " + x));
    return out;
  }
  size_t held_to_agree() const { return compared != 0 ? compared : side.size(); }
  bool agree(const Bytes &root) {
    const std::string first = view(0, root);
    for (size_t i = 1; i < held_to_agree(); ++i)
      if (view(i, root) != first) return false;
    return true;
  }
  // Waits until every store shows the same of each root, then checks it once more.
  void expect_settled(const std::vector<Bytes> &roots, int ms = 30000) {
    const bool settled = within(ms, [&] {
      for (const Bytes &r : roots)
        if (!agree(r)) return false;
      return true;
    });
    for (const Bytes &r : roots)
      for (size_t i = 1; i < held_to_agree(); ++i) EXPECT_EQ(view(i, r), view(0, r)) << "store " << i << " and store 0";
    EXPECT_TRUE(settled) << logs();
  }
  bool shows(size_t i, const Bytes &root, const std::string &key, const CborItem &value) {
    CborItem doc = side[i]->get(root);
    return doc.is_map() && doc.get(key) != nullptr && *doc.get(key) == value;
  }
  bool trashed(size_t i, const Bytes &root) {
    return !rows(ds_db(*side[i]), "SELECT 1 FROM _ds_trash WHERE root = x'" + hex_encode(root) + "'").empty();
  }
};

}  // namespace vorn::test
