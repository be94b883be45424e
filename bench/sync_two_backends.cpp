// Benchmark of document sync between two backend processes on loopback: A's page creates 1,000
// (then 10,000; or the counts given as arguments) documents shared with B, 8 requests in flight,
// and B's "ds.db" is watched until it holds them all, B's page read meanwhile as a page would;
// once while connected (live) and once with B down until A is done (catch-up). The processes keep
// their files under TMPDIR: on a disk each commit's syncs dominate both sides' times.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <deque>
#include <sstream>
#include <string>

#include "app-base/tests/support/sync_backend.hpp"

namespace {

using vorn::Bytes;
using vorn::CborItem;
using vorn::test::A;
using vorn::test::B;
using vorn::test::SyncPair;
using vorn::test::T;
using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 8;
// The wait for B: a floor, and time per document beyond it.
constexpr int kSyncTimeoutMs = 120000;
constexpr int kSyncMsPerDocument = 60;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Documents B's store holds, read through a connection of its own that only reads.
class StoreCount {
 public:
  explicit StoreCount(const std::string &path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  ~StoreCount() { sqlite3_close(db_); }
  long now() {
    if (db_ == nullptr) return -1;
    sqlite3_stmt *st = nullptr;
    long n = -1;
    if (sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM _ds_documents", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  }

 private:
  sqlite3 *db_ = nullptr;
};

// Looks at B's store every 10 ms until it holds `want` documents, reading B's page output in
// between (a page left unread would stop B's signals); the seconds since `from`, or -1.
double until_b_holds(SyncPair &p, long want, Clock::time_point from) {
  StoreCount count(p.b.h.state_dir + "/ds.db");
  const auto end = Clock::now() + std::chrono::milliseconds(kSyncTimeoutMs + kSyncMsPerDocument * want);
  while (Clock::now() < end) {
    if (count.now() >= want) return seconds_since(from);
    p.b.page.read_for(10);
  }
  return -1;
}

// A's page adds the documents, kInFlight requests at a time; false when one is refused.
bool create_on_a(SyncPair &p, int documents) {
  std::deque<uint64_t> open;
  for (int i = 0; i < documents || !open.empty();) {
    while (i < documents && open.size() < kInFlight) {
      const uint64_t id = ++p.a.next_id;
      CborItem doc = p.shared_with_b({{T("title"), T("doc " + std::to_string(i))}, {T("n"), vorn::test::I(i)}});
      if (!p.a.page.send(id, "document.add", A({B(p.a.uid), T("note"), doc}))) return false;
      open.push_back(id);
      ++i;
    }
    CborItem reply = p.a.page.final_reply(open.front());
    open.pop_front();
    if (reply.get("ack") == nullptr) {
      std::ostringstream why;
      vorn::print_item(reply, why);
      std::fprintf(stderr, "document.add refused: %s\n", why.str().c_str());
      return false;
    }
  }
  return true;
}

long pull_lines(SyncPair &p) { return p.b.pull_lines(); }

struct Figures {
  double local = -1, sync = -1;
  long pulls = 0;
};

Figures live(int documents) {
  SyncPair p;
  Figures f;
  if (std::string e = p.up(); !e.empty() || !(e = p.connect()).empty()) {
    std::fprintf(stderr, "live: %s\n", e.c_str());
    return f;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the first pull at Online is over
  const long pulls_before = pull_lines(p);
  const auto t0 = Clock::now();
  double sync = -1;
  std::thread watch([&] { sync = until_b_holds(p, documents, t0); });
  if (create_on_a(p, documents)) f.local = seconds_since(t0);
  watch.join();
  f.sync = sync;
  f.pulls = pull_lines(p) - pulls_before;
  return f;
}

Figures catch_up(int documents) {
  SyncPair p;
  Figures f;
  if (std::string e = p.up(); !e.empty()) {
    std::fprintf(stderr, "catch-up: %s\n", e.c_str());
    return f;
  }
  // B is down while A creates: its core would otherwise reach A's by itself during a long run,
  // and B would take most documents in live.
  p.b.stop();
  const auto t0 = Clock::now();
  if (!create_on_a(p, documents)) return f;
  f.local = seconds_since(t0);
  if (std::string e = p.b.start(); !e.empty()) {
    std::fprintf(stderr, "catch-up: %s\n", e.c_str());
    return f;
  }
  const auto t1 = Clock::now();
  if (std::string e = p.connect(); !e.empty()) {
    std::fprintf(stderr, "catch-up: %s\n", e.c_str());
    return f;
  }
  f.sync = until_b_holds(p, documents, t1);
  f.pulls = pull_lines(p);
  return f;
}

void report(const char *name, const Figures &f) {
  std::printf("%-9s t_local %7.3f s   t_sync %7.3f s   t_sync/t_local %5.2f (goal <= 2)   pulls %ld\n", name, f.local,
              f.sync, f.local > 0 && f.sync > 0 ? f.sync / f.local : -1.0, f.pulls);
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; i++) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1000, 10000};
  for (int documents : counts) {
    if (documents <= 0) continue;
    std::printf("%d documents shared with B, created through A's page with %d in flight\n", documents, kInFlight);
    report("live", live(documents));
    report("catch-up", catch_up(documents));
  }
  return 0;
}
