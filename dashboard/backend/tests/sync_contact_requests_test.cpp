// A contact that floods a backend's sync with "signals" requests over a real link, against the
// harness with "--sync" and its own core: a local change reaches her once per link however many
// streams she asked for, and what her requests make the process hold stays bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/backend/tests/support/flooded_store.hpp"

namespace vorn::test {
namespace sync_contact_requests_test {

namespace {

using Clock = std::chrono::steady_clock;

// alice's store with the contact linked.
struct Backend : FloodedStore {
  FloodingContact contact;

  std::string up() {
    if (std::string e = FloodedStore::up(); !e.empty()) return e;
    return contact.join(*this);
  }
};

long mib(long kb) { return kb / 1024; }

}  // namespace

// A contact opens 200,000 "signals" streams on one link, each with its own id, as fast as her link
// takes them, for a few seconds; then the backend makes a local change. She keeps one stream open
// (each new one ends the one before), so the change reaches her once, and what her requests make
// the process hold stays under 64 MiB. Before, every stream stayed open, and each local change
// queued one item to each of them (115 to 192 sent within a second of the change here, 400,000
// frames per change at 200,000 streams), every other peer's frames waiting behind them.
TEST(SyncContactRequests, AContactsSignalsFloodLeavesOneStreamPerLinkAndABoundedShare) {
  constexpr long kHeldKb = 64 * 1024;
  Backend a;
  ASSERT_EQ(a.up(), "");
  const long resting = a.resting_kb();
  PeakWatch watch(a, resting);
  const long sent = a.contact.flood(signals_request, Clock::now() + std::chrono::seconds(6), 200'000);
  const long changed_before = a.contact.changed.load();
  const auto changed_at = Clock::now();
  ASSERT_TRUE(a.add_note("after the flood").is_bytes()) << a.b.h.stderr_text();
  // The change reaches the stream she opened last; give any other a second to show.
  ASSERT_TRUE(within(20000, [&] { return a.contact.changed.load() > changed_before; })) << a.b.h.stderr_text();
  const long reached_ms = ms_since(changed_at);
  a.b.page.read_for(1000);
  const long peak = watch.stop();
  const long changed = a.contact.changed.load() - changed_before;
  std::printf("%ld signals requests, %ld streams ended; resting %ld MiB, peak %ld MiB; the change told %ld times, "
              "after %ld ms\n",
              sent, a.contact.fins.load(), mib(resting), mib(peak), changed, reached_ms);
  EXPECT_GT(sent, 2000) << "the flood was no flood";
  EXPECT_EQ(changed, 1) << "one local change told to her streams";
  EXPECT_LE(peak - resting, kHeldKb) << "kB held over the resting size while she flooded";

#ifndef SANITIZED_ALLOCATOR
  // And what she made it hold goes with her link.
  a.contact.link.hang_up();
  ASSERT_TRUE(within(20000, [&] { return !a.b.running_connection(); }));
  const long bound = resting + 8 * 1024;
  const long after = a.settled_kb(bound);
  EXPECT_LE(after, bound) << "kB after her link closed, resting " << resting;
#endif
}

namespace {

// One link of a contact from a host of her own, with services of the "dashboard" protocol: it
// answers the backend's pulls with nothing new at once and leaves its "signals" requests
// unanswered, as a service that never tells of a change.
struct SilentLink {
  std::atomic<long> watches{0};  // "signals" requests of the backend
  LinkDouble link;               // last: its reader goes before the count it updates

  SilentLink() {
    link.on_request = [this](const CborItem &request) {
      auto sent = LinkDouble::sync_send(request);
      if (!sent) return;
      const CborItem *what = sent->message.get("op");
      if (what == nullptr || !what->is_text()) return;
      if (*what == T("signals")) ++watches;
      else link.answer_empty(*sent);
    };
  }
  bool announce(int services) {
    std::vector<Bytes> items;
    for (int i = 0; i < services; i++) items.push_back(link.announcement(peerwire::random_bytes(32), true));
    return link.write(items);
  }
};

}  // namespace

// One contact on 16 links (the 16 an identity may hold), 15 of them from hosts of her own with 8
// services each whose "signals" never answer: the backend watches all 121 services on its own threads
// (within kThreads of its resting count once the pulls are over), and is back at rest within
// 10 s of her links closing. Before, each watched service held a thread of its own for as long
// as its stream did not open, and another one after each new try (rest + 128 and more here).
TEST(SyncContactRequests, AContactsSilentServicesCostNoThreadEach) {
  constexpr int kLinks = 15, kServices = 8, kThreads = 16;
  Backend a;
  ASSERT_EQ(a.up(), "");
  const Bytes pk = a.pk;
  ASSERT_TRUE(within(20000, [&] { return a.contact.asked.load() > 0; }));
  const long resting = proc_status(a.b.h.pid, "Threads");
  std::vector<std::unique_ptr<SilentLink>> links;
  for (int i = 0; i < kLinks; i++) {
    links.push_back(std::make_unique<SilentLink>());
    ASSERT_EQ(links.back()->link.connect(a.b.h.port, a.contact.self, a.b.uid, pk, peerwire::random_bytes(32)), "")
        << a.b.h.stderr_text();
    ASSERT_TRUE(links.back()->announce(kServices));
  }
  auto watched = [&] {
    long n = 0;
    for (auto &l : links) n += l->watches.load();
    return n;
  };
  ASSERT_TRUE(within(30000, [&] { return watched() >= kLinks * kServices; }))
      << watched() << " watched\n" << a.b.h.stderr_text();
  // The pulls were answered at once; their blocking threads go once idle for 10 s, as the
  // streams still wait for their first item (15 s).
  std::this_thread::sleep_for(std::chrono::milliseconds(11000));
  const long watching = proc_status(a.b.h.pid, "Threads");
  for (auto &l : links) l->link.hang_up();
  const auto closed = Clock::now();
  long after = proc_status(a.b.h.pid, "Threads");
  while (after > resting + 2 && Clock::now() - closed < std::chrono::seconds(10)) {
    a.b.page.read_for(100);
    after = proc_status(a.b.h.pid, "Threads");
  }
  const long back_ms = ms_since(closed);
  std::printf("threads: %ld at rest, %ld while %ld services were watched, %ld %ld ms after her links closed\n", resting,
              watching, watched(), after, back_ms);
  EXPECT_LE(watching, resting + kThreads) << "threads while her services were watched";
  EXPECT_LE(after, resting + 2) << "threads 10 s after her links closed";
}

}  // namespace sync_contact_requests_test
}  // namespace vorn::test

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
