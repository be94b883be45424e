// Three backend processes: a, the store under test; h, an honest contact on a fast link; c, a
// contact reached through a link that carries little, or whose services never answer. What c
// makes a send or wait for holds back neither h's documents nor a's own writes.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "app-base/tests/support/sync_backend.hpp"
#include "core/tests/support/shaping_proxy.h"
#include "sdk/sync_runner.hpp"

namespace vorn::test {
namespace harness_sync_contacts_test {

namespace {

using Clock = std::chrono::steady_clock;

// The threads of a process, those named `skip` left out.
size_t threads_of(pid_t pid, const std::string &skip) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  size_t n = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(dir + "/" + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind(skip, 0) != 0) ++n;
    }
    closedir(d);
  }
  return n;
}

struct Row {
  const char *name;
  double line_rate;        // bytes a second each way between a and c, once the row starts
  size_t shared_bytes;     // the body of a document a shares with c then; 0: none
  bool c_gets_it;          // that document is to reach c
  int silent_services;     // services of c and h that take a's requests and never answer
};

const Row kRows[] = {
    // c's line carries 2 KB a second: a's output towards her fills and stays full.
    {"AContactThatStopsReading", 2000, 1 << 20, false, 0},
    // A reply longer than 15 s of the line: 400 KB at 25 KB a second.
    {"AnHonestContactOnASlowLine", 25000, 400 * 1000, true, 0},
    {"SilentServices", 0, 0, false, 8},
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

struct Contacts : ::testing::TestWithParam<Row> {
  SyncBackend a, h, c;
  // Every link between a and c passes one of these, whichever side dials.
  std::unique_ptr<coretest::ShapingProxy> to_c, to_a;
  std::vector<AppConnection> silent;

  void SetUp() override {
    for (SyncBackend *s : {&a, &h, &c}) ASSERT_EQ(s->start(), "");
    ASSERT_EQ(a.create_identity("a"), "");
    ASSERT_EQ(h.create_identity("h"), "");
    ASSERT_EQ(c.create_identity("c"), "");
    // Capped from the start, so that each link's socket buffers are small; fast until the row.
    to_c = std::make_unique<coretest::ShapingProxy>(c.h.port, 0, 50e6, 65536);
    to_a = std::make_unique<coretest::ShapingProxy>(a.h.port, 0, 50e6, 65536);
    ASSERT_EQ(a.add_contact(h), "");
    ASSERT_EQ(h.add_contact(a), "");
    ASSERT_EQ(a.add_contact(c, to_c->port), "");
    ASSERT_EQ(c.add_contact(a, to_a->port), "");
    for (SyncBackend *s : {&h, &c}) (void)a.core("connection.connect", A({B(a.uid), B(s->uid)}));
    ASSERT_TRUE(within(20000, [&] { return linked(a, h) && linked(a, c) && linked(h, a) && linked(c, a); }))
        << a.h.stderr_text();
  }
  static bool linked(SyncBackend &from, SyncBackend &to) {
    auto r = from.core("connection.list");
    if (!r || !r->is_array()) return false;
    for (const CborItem &conn : r->as_array()) {
      const CborItem *state = conn.get("protocolState"), *ruid = conn.get("ruid");
      if (state != nullptr && *state == T("vorn_running") && ruid != nullptr && *ruid == B(to.uid)) return true;
    }
    return false;
  }
  // Bytes of a's output towards c that wait in a's core.
  long pending_to_c() {
    auto r = a.core("connection.list");
    long n = 0;
    if (r && r->is_array())
      for (const CborItem &conn : r->as_array())
        if (const CborItem *ruid = conn.get("ruid"); ruid != nullptr && *ruid == B(c.uid))
          if (const CborItem *p = conn.get("outBufferPending"); p != nullptr && p->is_integer())
            n += static_cast<long>(p->as_integer());
    return n;
  }
  CborItem shared_with(SyncBackend &with, std::vector<CborEntry> fields) {
    fields.push_back({T("share"), M({{T("users"), M({{T(hex_encode(with.uid)), CborItem::boolean(true)}})}})});
    return writable(std::move(fields));
  }
  Bytes add(SyncBackend &on, const CborItem &doc) {
    CborItem got = on.call("document.add", A({B(on.uid), T("note"), doc}));
    EXPECT_TRUE(got.is_bytes()) << ::testing::PrintToString(got) << on.h.stderr_text();
    return got.is_bytes() ? got.as_bytes() : Bytes{};
  }
  // Pulls a started from services named "silent…".
  size_t silent_pulls() {
    const std::string err = a.h.stderr_text();
    size_t n = 0;
    for (size_t at = err.find("[sync] pull from "); at != std::string::npos; at = err.find("[sync] pull from ", at + 1))
      if (const size_t slash = err.find('/', at); slash != std::string::npos && err.compare(slash, 7, "/silent") == 0) ++n;
    return n;
  }
  // Services on the contact's core that take a's requests and never answer them.
  void add_silent(SyncBackend &on, int n) {
    for (int i = 0; i < n; i++) {
      auto fd = connect_unix_socket(on.h.app_socket());
      ASSERT_TRUE(fd);
      auto app = app_connect(*fd, "silent" + std::to_string(i), LoginOptions{{"dashboard"}, true}, std::nullopt);
      ASSERT_TRUE(app) << app.error().display();
      silent.push_back(std::move(*app));
    }
  }
};

}  // namespace

// h's new document reaches a within 10 s and a's own write answers within a second, whatever
// c's line or services make a send or wait for; a document on a line too slow to carry it
// within 15 s still arrives; calls waiting on silent services hold no threads of a.
TEST_P(Contacts, WhatOneContactMakesTheBackendSendOrWaitForHoldsBackNoOneElse) {
  const Row &row = GetParam();
  // Each link's first pulls are over before the row begins.
  ASSERT_TRUE(within(20000, [&] { return a.pull_lines() >= 2 && c.pull_lines() >= 1 && h.pull_lines() >= 1; }));
  const size_t threads_before = threads_of(a.h.pid, "sync-peer-signa");
  Bytes big;
  if (row.line_rate > 0) {
    to_c->rate = row.line_rate;
    to_a->rate = row.line_rate;
  }
  if (row.shared_bytes > 0) {
    big = add(a, shared_with(c, {{T("title"), T("big")}, {T("body"), T(std::string(row.shared_bytes, 'b'))}}));
    // The reply carrying it leaves a's core slower than it is handed over.
    ASSERT_TRUE(within(20000, [&] { return pending_to_c() > 0; })) << a.h.stderr_text();
  }
  if (row.silent_services > 0) {
    add_silent(c, row.silent_services);
    add_silent(h, row.silent_services);
    // Their links are made and pulled, all the room each host has: every such call waits.
    const size_t linked = 2 * (SYNC_LINKS_PER_HOST - 1);
    ASSERT_TRUE(within(15000, [&] { return silent_pulls() >= linked; })) << a.h.stderr_text();
    // Each of those calls waits 15 s for its answer; none may take a thread of a for it.
    size_t most = 0;
    EXPECT_FALSE(within(3000, [&] {
      most = std::max(most, threads_of(a.h.pid, "sync-peer-signa"));
      return most >= threads_before + linked / 2;
    })) << "threads of a held by calls to services that never answer: " << threads_before << " -> " << most;
  }

  const auto t0 = Clock::now();
  const Bytes mine = add(a, writable({{T("title"), T("a's own")}}));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1)) << "a's own write waited";
  EXPECT_EQ(mine.size(), 32u);

  const Bytes from_h = add(h, shared_with(a, {{T("title"), T("from h")}}));
  const auto t1 = Clock::now();
  EXPECT_TRUE(within(10000, [&] { return a.holds(from_h); })) << a.h.stderr_text();
  std::printf("h's document waited %lld ms for a\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t1).count()));
  if (row.c_gets_it) {
    EXPECT_TRUE(within(60000, [&] { return c.holds(big); })) << c.h.stderr_text();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Contacts, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

}  // namespace harness_sync_contacts_test
}  // namespace vorn::test
