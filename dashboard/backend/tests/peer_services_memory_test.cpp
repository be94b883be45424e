// A contact that announces services without end, against the backend and its own core: what its
// announcements make the process hold stays bounded and goes once the link closes, and the core keeps answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/freed_memory.hpp"
#include "dashboard/backend/tests/support/flooded_store.hpp"

namespace vorn::test {
namespace peer_services_memory_test {

namespace {

using Clock = std::chrono::steady_clock;

// How long a "version" call may wait while a flood lasts. A sanitized core on a loaded machine
// takes seconds over the 4 MiB of small frames a link buffers at once, whatever the flood's
// length; before, the wait grew with the square of the count.
#ifdef SANITIZED_ALLOCATOR
constexpr auto kVersionWithin = std::chrono::seconds(8);
#else
constexpr auto kVersionWithin = std::chrono::seconds(1);
#endif
// How long the core may take to read a flood. A withdrawn 50k takes about 65 s under the
// sanitizers beside other work and passed 120 s among eight heavy tests on eight cores; the
// "version" calls above are what must stay quick meanwhile.
constexpr auto kFloodWithin = std::chrono::seconds(240);

// A service id no other announcement uses.
Bytes service(uint32_t n) {
  Bytes b = peerwire::random_bytes(32);
  for (int i = 0; i < 4; i++) b[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  return b;
}

// The test's peer, a contact of the backend's identity on an established link: it notes whom the
// core's "send" requests are for, and announces services on the core's "peers" request as fast
// as the link takes them.
struct Announcer {
  peerwire::Identity self = peerwire::Identity::make("announcer");
  Bytes host = peerwire::random_bytes(32);
  std::mutex seen_mu;
  std::vector<Bytes> sends_to;  // the receiving service of each "send" the core asked
  LinkDouble link;              // last, so that its reader ends before what it notes in goes

  std::string connect(uint16_t port, const Bytes &uid, const Bytes &pk) {
    link.on_request = [this](const CborItem &request) {
      if (auto sent = LinkDouble::sync_send(request)) {
        std::lock_guard<std::mutex> l(seen_mu);
        sends_to.push_back(sent->to);
      }
    };
    return link.connect(port, self, uid, pk, host);
  }
  bool sent_to(const Bytes &rsid) {
    std::lock_guard<std::mutex> l(seen_mu);
    return std::find(sends_to.begin(), sends_to.end(), rsid) != sends_to.end();
  }
};

// What a flood showed: whether the core took all of it in time, the slowest "version" call
// meanwhile, and the highest resident size and bytes in use (-1 while the harness never answered).
struct Flood {
  bool taken = false;
  Clock::duration slowest{};
  long peak_kb = 0;
  long long peak_in_use = -1;
};

// Writes `plains` in batches from a thread of its own, then a ping whose pong says the core
// read them all; meanwhile asks the core its "version", and the harness what is in use, every
// 100 ms. Ends early when a call waits longer than kVersionWithin.
Flood flood(FloodedStore &a, Announcer &peer, const std::vector<Bytes> &plains, std::chrono::seconds limit) {
  SyncBackend &b = a.b;
  Flood got;
  const int pongs = peer.link.pongs.load();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    constexpr size_t kBatch = 256;
    for (size_t i = 0; i < plains.size() && !peer.link.stop; i += kBatch) {
      std::vector<Bytes> batch(plains.begin() + static_cast<long>(i),
                               plains.begin() + static_cast<long>(std::min(plains.size(), i + kBatch)));
      if (!peer.link.write(batch)) return;
    }
    written = peer.link.write({peerwire::ping_message()});
  });
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    const auto t = Clock::now();
    const bool answered = static_cast<bool>(b.core("version"));
    got.slowest = std::max(got.slowest, Clock::now() - t);
    got.peak_kb = std::max(got.peak_kb, a.rss_kb());
    got.peak_in_use = std::max(got.peak_in_use, b.page.heap().first);
    if (!answered || got.slowest > kVersionWithin) break;
    if (written && peer.link.pongs.load() > pongs) {
      got.taken = true;
      break;
    }
    b.page.read_for(100);
  }
  if (!got.taken) peer.link.hang_up();
  writer.join();
  return got;
}

long ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

}  // namespace

// Each row: a contact's announcements of fresh services, each withdrawn at once or not, and
// a last one that stays. The core lists a bounded number of a link's services and each update
// costs one lookup, so "version" answers within kVersionWithin throughout; the backend links, pulls
// and forgets within the same bounds; once the link closes the process is back at its resting
// size. Before, the core walked its list of every service announced (150k: 85 s of CPU,
// "version" unanswered for 30 s) and the backend kept a link, session and thread per service
// ever online and fired a pull at each (200k: 58 to 326 MiB, kept after the link closed); and
// while the backend waited on a call to its core it queued every report the core sent meanwhile
// (a withdrawn 50k: all 100k held at once, +26 MiB on two loaded cores, where now a withdrawn
// service not yet taken is told to no one); and the core stopped reading a link that fed an app
// falling behind only for payloads, so it queued every report for its apps (200k withdrawn: 74 MiB
// over the resting size while the flood lasted, 12 MiB now that the link waits too); and each huge
// page of the core's output for the backend took two from the heap for its alignment (200k
// withdrawn: 22 MiB more in use at the peak, idle or loaded, and resident 16 to 22 MiB, past 24 on
// a loaded machine; now 10 to 12 MiB in use).
TEST(PeerServicesMemory, AContactsAnnouncementsStayBoundedAndGoWithTheLink) {
  struct Row {
    const char *name;
    uint32_t services;
    bool withdrawn;  // each one offline right after it came
  };
  const Row rows[] = {
      {"150k services online", 150000, false},
      {"50k services online then offline", 50000, true},
  // 200k outlast kFloodWithin under the sanitizers, where resident sizes are not
  // checked anyway.
#ifndef SANITIZED_ALLOCATOR
      {"200k services online then offline", 200000, true},
#endif
  };
  // Growth in use over the resting size while a flood lasts: the core's output for the backend,
  // which fills to its high mark (8 MiB) and a frame past it whenever the backend reads slower than
  // the core writes, loaded or not, in chunks of one huge page, those emptied kept for the next
  // (up to 12 MiB);
  // and what the reader's events, the runner's links and the page's calls hold meanwhile (3 MiB).
  constexpr long long kFloodInUse = 15LL << 20;
  // Resident growth besides: the freed memory the process keeps for reuse, and what it may hold
  // freed past that until its next look.
  constexpr long kFloodKb = static_cast<long>((kFloodInUse + FREED_MEMORY_SLACK + FREED_MEMORY_NEW) / 1024);
  // Once the link closes what it made the process hold goes with it: in use, all but what a
  // page's calls leave in flight; resident, besides, the freed memory the process keeps for reuse.
  constexpr long long kAfterInUse = 1 << 20;
  constexpr long kAfterKb = static_cast<long>((FREED_MEMORY_SLACK + kAfterInUse) / 1024);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    FloodedStore a;
    ASSERT_EQ(a.up({"--dashboard"}), "");
    SyncBackend &b = a.b;
    Announcer peer;
    ASSERT_EQ(a.add_contact(peer.self, peer.host, "vorn://127.0.0.1:1"), "");
    ASSERT_EQ(peer.connect(b.h.port, b.uid, a.pk), "") << b.h.stderr_text();
    const long resting = a.resting_kb(1000);
    const long long resting_in_use = b.page.heap().first;
    ASSERT_GE(resting_in_use, 0) << b.h.stderr_text();

    std::vector<Bytes> plains;
    for (uint32_t i = 0; i < row.services; i++) {
      const Bytes rsid = service(i);
      plains.push_back(peer.link.announcement(rsid, true));
      if (row.withdrawn) plains.push_back(peer.link.announcement(rsid, false));
    }
    const Bytes last = service(row.services);
    plains.push_back(peer.link.announcement(last, true));
    const auto t0 = Clock::now();
    const Flood f = flood(a, peer, plains, kFloodWithin);
    const auto took = Clock::now() - t0;
    EXPECT_TRUE(f.taken) << "the core did not take the flood in time; the slowest \"version\" took " << ms(f.slowest)
                         << " ms";
    EXPECT_LE(f.slowest, kVersionWithin) << "a \"version\" call waited";
    if (!f.taken) continue;
    // A withdrawn flood leaves the last service listed, and the backend pulls from it once its
    // link settles: every event before it was taken. Under the sanitizers on a loaded machine
    // the core answers none of the backend's calls for the flood's length, and the pull is
    // made again once it does.
    if (row.withdrawn) {
      EXPECT_TRUE(within(60000, [&] { return peer.sent_to(last); })) << "the service that stayed was never pulled";
    }
    const CborItem listed = b.call("identity.list", A({}));
    EXPECT_TRUE(listed.is_array()) << "the page's identity.list: " << ::testing::PrintToString(listed);
    const long flooded = a.rss_kb();

    peer.link.hang_up();
    ASSERT_TRUE(within(20000, [&] { return !b.running_connection(); }));
    const long bound = resting + kAfterKb;
    const auto settle_end = Clock::now() + std::chrono::seconds(25);
    long after = a.rss_kb();
    long long in_use = b.page.heap().first - resting_in_use;
    while ((after > bound || in_use > kAfterInUse) && Clock::now() < settle_end) {
      b.page.read_for(100);
      after = a.rss_kb();
      in_use = b.page.heap().first - resting_in_use;
    }
    const long long flood_in_use = f.peak_in_use - resting_in_use;
    std::printf("%s: %ld ms, slowest version %ld ms, resting %ld kB, peak %ld kB (bound %ld) with %lld kB more in "
                "use (bound %lld), at the end %ld kB, after the link %ld kB (bound %ld), %lld kB more in use\n",
                row.name, ms(took), ms(f.slowest), resting, f.peak_kb, resting + kFloodKb, flood_in_use / 1024,
                kFloodInUse / 1024, flooded, after, bound, in_use / 1024);
    EXPECT_LE(in_use, kAfterInUse) << "bytes more in use after the link closed";
#ifndef SANITIZED_ALLOCATOR
    EXPECT_GE(f.peak_in_use, 0) << "the harness never said what was in use";
    EXPECT_LE(flood_in_use, kFloodInUse) << "bytes more in use while the flood lasted";
    EXPECT_LE(f.peak_kb - resting, kFloodKb) << "kB over the resting size while the flood lasted";
    EXPECT_LE(after, bound) << "kB after the link closed, resting " << resting;
#endif
  }
}

}  // namespace peer_services_memory_test
}  // namespace vorn::test
