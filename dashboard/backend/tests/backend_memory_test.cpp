// A backend process's memory after a burst of work: what serving a peer's sync or a page's reads
// of every document took is given back once the work is over, in its allocator's bytes and its size.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>

#include "app-base/tests/support/sync_backend.hpp"
#include "base/freed_memory.hpp"
#include "document-store/persistence/sqlite_stmt.hpp"
#include "sdk/sync.hpp"

namespace vorn::test {
namespace backend_memory_test {

namespace {

using Clock = std::chrono::steady_clock;

// Large documents show what a pass holds with few of them: sanitized builds write slowly.
constexpr int kDocuments = 600;
constexpr int kBodyBytes = 6000;
// What a burst over the whole store may leave in use: the caches its reads fill, each bounded in
// bytes whatever the store's size: SQLite's page cache (its default, 2000 kB, for a store of this
// size), the statements kept prepared, and one sync reply's buffer. Measured: 2.6 MB at 300
// documents, 5.2 MB at 600 and 5.3 MB at 1200. A leak of what is served keeps the store's bodies
// (3.6 MB) on top of that.
constexpr long long kKeptInUse = 2000 * 1024 + SqlStatementCache::kMostKeptBytes + MAX_SYNC_REPLY_BYTES;
// What it may leave resident besides: the freed memory the process keeps for reuse, and what is
// in use. Neither depends on the libraries the process maps, whose pages are there at idle too.
constexpr long kKeptResidentKb = static_cast<long>((FREED_MEMORY_SLACK + kKeptInUse) / 1024);
// How long the process may take to give back what the burst freed: a peer connection's buffers go
// back once unused for longer than its pings come (VORN_IDLE_BUFFERS_TICKS, 12 s).
constexpr int kSettleMs = 25000;

long rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A process at rest: the lowest resident size over a second of polls while `pump` keeps the
// pipes read, and the bytes its allocator has in use.
struct Figures {
  long resident_kb;
  long long in_use;
};

template <class Pump>
Figures resting(Page &page, pid_t pid, Pump pump) {
  long low = rss_kb(pid);
  for (int i = 0; i < 10; i++) {
    pump(100);
    const long now = rss_kb(pid);
    if (now > 0 && now < low) low = now;
  }
  return {low, page.heap().first};
}

// What the process keeps of a burst once it settles: polls until both growths are within their
// bounds or the time is up; the last growths read.
template <class Pump>
Figures kept_after(Page &page, pid_t pid, const Figures &idle, Pump pump) {
  const auto end = Clock::now() + std::chrono::milliseconds(kSettleMs);
  for (;;) {
    const Figures kept{rss_kb(pid) - idle.resident_kb, page.heap().first - idle.in_use};
    if ((kept.resident_kb <= kKeptResidentKb && kept.in_use <= kKeptInUse) || Clock::now() >= end) return kept;
    pump(100);
  }
}

std::string body_text() { return std::string(kBodyBytes, 'x'); }

long documents_in(const std::string &store) {
  sqlite3 *db = nullptr;
  long n = -1;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM _ds_documents", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// A's page adds the documents shared with B, 8 requests in flight; false when one is refused.
bool create_shared(SyncPair &p) {
  std::deque<uint64_t> open;
  for (int i = 0; i < kDocuments || !open.empty();) {
    while (i < kDocuments && open.size() < 8) {
      const uint64_t id = ++p.a.next_id;
      CborItem doc = p.shared_with_b({{T("title"), T("doc " + std::to_string(i))}, {T("body"), T(body_text())}});
      if (!p.a.page.send(id, "document.add", A({B(p.a.uid), T("note"), doc}))) return false;
      open.push_back(id);
      ++i;
    }
    CborItem reply = p.a.page.final_reply(open.front());
    open.pop_front();
    if (reply.get("ack") == nullptr) return false;
  }
  return true;
}

}  // namespace

TEST(BackendMemory, ServingAPeerTheWholeStoreLeavesTheBackendAtItsIdleSizeOnceSyncSettles) {
  SyncPair p;
  ASSERT_EQ(p.up(), "");
  // A's core keeps a link's buffers for the next link once it has had one: its idle figure
  // holds them, as it holds the documents A makes while B is away.
  ASSERT_EQ(p.connect(), "");
  p.b.stop();
  ASSERT_TRUE(create_shared(p)) << p.a.h.stderr_text();
  auto pump_a = [&](int ms) { p.a.page.read_for(ms); };
  const Figures idle = resting(p.a.page, p.a.h.pid, pump_a);
  ASSERT_GE(idle.in_use, 0) << p.a.h.stderr_text();

  ASSERT_EQ(p.b.start(), "");
  ASSERT_EQ(p.connect(), "");
  long peak = idle.resident_kb;
  const std::string store = p.b.h.state_dir + "/ds.db";
  ASSERT_TRUE(within(120000, [&] {
    peak = std::max(peak, rss_kb(p.a.h.pid));
    p.a.page.read_for(1);
    p.b.page.read_for(1);
    return documents_in(store) >= kDocuments;
  })) << "B holds " << documents_in(store) << "\n" << p.b.h.stderr_text();

  auto pump_both = [&](int ms) {
    p.a.page.read_for(ms / 2);
    p.b.page.read_for(ms / 2);
  };
  const Figures kept = kept_after(p.a.page, p.a.h.pid, idle, pump_both);
  EXPECT_LE(kept.in_use, kKeptInUse) << "A keeps in use " << kept.in_use / 1024 << " kB more than at idle";
  EXPECT_LE(kept.resident_kb, kKeptResidentKb) << "A idle " << idle.resident_kb / 1024 << " MB, peak while serving "
                                               << peak / 1024 << " MB, " << kept.resident_kb / 1024 << " MB more after";
  std::printf("serving a peer: idle %ld kB (%lld kB in use), peak %ld kB, kept %ld kB (%lld kB in use)\n",
              idle.resident_kb, idle.in_use / 1024, peak, kept.resident_kb, kept.in_use / 1024);
}

TEST(BackendMemory, ReadingEveryDocumentFiveTimesLeavesTheBackendAtItsIdleSize) {
  SyncBackend b;
  ASSERT_EQ(b.start({"--dashboard"}), "");
  // The rendered rows as the renderer leaves them, written beside the running backend.
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open((b.h.data_dir + "/rendered.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  const std::string fill =
      "CREATE TABLE note (hash BLOB PRIMARY KEY, content TEXT NOT NULL);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kDocuments * 4) +
      ") INSERT INTO note SELECT randomblob(32), json_object('title', 'doc ' || i, 'time', 1700000000000 + i, "
      "'body', printf('%." + std::to_string(kBodyBytes / 4) + "c', 'x')) FROM n;";
  ASSERT_EQ(sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  // One page of them first: the table, its statement and the reply path are warm before the idle figure.
  const CborItem first = b.call("schema.documents", A({T("note"), M({{T("limit"), I(1)}})}));
  ASSERT_TRUE(first.is_array() && first.as_array().size() == 1) << ::testing::PrintToString(first);
  auto pump = [&](int ms) { b.page.read_for(ms); };
  const Figures idle = resting(b.page, b.h.pid, pump);
  ASSERT_GE(idle.in_use, 0) << b.h.stderr_text();

  long peak = idle.resident_kb;
  for (int i = 0; i < 5; i++) {
    const CborItem page = b.call("schema.documents", A({T("note")}));
    ASSERT_TRUE(page.is_array()) << ::testing::PrintToString(page);
    peak = std::max(peak, rss_kb(b.h.pid));
  }
  const Figures kept = kept_after(b.page, b.h.pid, idle, pump);
  EXPECT_LE(kept.in_use, kKeptInUse) << "keeps in use " << kept.in_use / 1024 << " kB more than at idle";
  EXPECT_LE(kept.resident_kb, kKeptResidentKb) << "idle " << idle.resident_kb / 1024 << " MB, peak " << peak / 1024
                                               << " MB, " << kept.resident_kb / 1024 << " MB more after";
  std::printf("five reads: idle %ld kB (%lld kB in use), peak %ld kB, kept %ld kB (%lld kB in use)\n",
              idle.resident_kb, idle.in_use / 1024, peak, kept.resident_kb, kept.in_use / 1024);
}

}  // namespace backend_memory_test
}  // namespace vorn::test
