// Contacts that ask or answer a backend's sync as no honest peer would, over real links to the
// harness with "--sync" and its own core: one contact's request floods, or hundreds of services
// that never answer, leave the store's memory, its user's writes and other contacts' sync as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/backend/tests/support/flooded_store.hpp"

namespace vorn::test {
namespace sync_contact_floods_test {

namespace {

using Clock = std::chrono::steady_clock;

// A note of alice's; how long the page waited for its hash, or -1 when none came.
long add_note_ms(FloodedStore &a, const std::string &title) {
  const auto t = Clock::now();
  const CborItem got = a.add_note(title);
  EXPECT_TRUE(got.is_bytes()) << "document.add: " << ::testing::PrintToString(got);
  return got.is_bytes() ? ms_since(t) : -1;
}

}  // namespace

// A contact with one "dashboard" service asks alice's store "document.discover" 8,000 times without
// waiting for answers, reading what comes back as any peer would, each request 4 KiB longer than
// discover reads and each answered with a 512 KiB note alice shares with her. What her requests
// make the store hold stays under 64 MiB over its resting size, and goes within 10 s of her link
// closing. Before, every request waited in a task of its own with its arguments, and every answer
// in a queue without end: about 9.5 KiB under the sanitizers for each request taken, so +81 MiB
// for 8,960 of them, still +80 MiB 10 s after her link closed (+889 MiB on a release build in the
// field).
TEST(SyncContactFloods, ADiscoverFloodHoldsABoundedShareThatGoesAfter) {
  // What stays after her link closes is mostly code and sanitizer shadow the flood touched, which
  // no free gives back: up to 25 MiB here, where the unbounded queues still held 80 MiB 10 s on.
  constexpr long kHeldKb = 64 * 1024, kAfterKb = 40 * 1024;
  // A count, not a time: what the old queues held grew with the requests alice's store took, and
  // two loaded cores take 4,600 to 5,900 in 30 s where a free one takes 9,000. The time is only a limit
  // on a store that stopped reading her.
  constexpr long kRequests = 8000;
  constexpr auto kFloodAtMost = std::chrono::seconds(150);
  FloodedStore a;
  ASSERT_EQ(a.up(), "");
  const peerwire::Identity her = peerwire::Identity::make("discoverer");
  const Bytes host = peerwire::random_bytes(32), service = peerwire::random_bytes(32);
  ASSERT_EQ(a.add_contact(her, host), "");
  std::atomic<long> asked{0}, answers{0};  // before the link, whose reader counts them
  LinkDouble link;
  link.on_request = [&](const CborItem &request) {
    auto sent = LinkDouble::sync_send(request);
    if (!sent) return;
    if (sent->message.get("op") != nullptr) {
      ++asked;
      link.answer_empty(*sent);  // alice's own pulls: nothing new
    } else if (sent->message.get("ack") != nullptr || sent->message.get("err") != nullptr) {
      ++answers;
    }
  };
  ASSERT_EQ(link.connect(a.b.h.port, her, a.b.uid, a.pk, host), "") << a.b.h.stderr_text();
  ASSERT_TRUE(link.write({link.announcement(service, true)}));
  ASSERT_TRUE(within(10000, [&] { return asked.load() > 0; })) << "never pulled\n" << a.b.h.stderr_text();

  // A note alice shares with her: each discover of hers is answered with it.
  const CborItem shared = a.b.call(
      "document.add", A({B(a.b.uid), T("note"),
                         writable({{T("title"), T("shared")}, {T("body"), T(std::string(512 * 1024, 's'))},
                                   {T("share"), M({{T("users"), M({{T(hex_encode(her.uid)), CborItem::boolean(true)}})}})}})}));
  ASSERT_TRUE(shared.is_bytes()) << ::testing::PrintToString(shared);
  const long resting = a.resting_kb();
  PeakWatch watch(a, resting);
  // Each with 4 KiB past what discover reads, as a hostile contact may add.
  const CborItem args = A({I(0), B(Bytes(4096, 0x5a))});
  const auto discover = [&](uint64_t id) {
    return LinkDouble::send(service, backend_vsid(),
                            M({{T("op"), T("document.discover")}, {T("args"), args}, {T("id"), I(static_cast<int64_t>(id))}}));
  };
  const auto t0 = Clock::now();
  const long sent = link.pipeline(discover, t0 + kFloodAtMost, kRequests);
  const long flood_ms = ms_since(t0);
  ASSERT_EQ(sent, kRequests) << "her requests were not read in " << kFloodAtMost.count() << " s\n"
                             << a.b.h.stderr_text();
  const long peak = watch.stop();
  // She hangs up: what her requests made the store hold goes with her link.
  link.hang_up();
  ASSERT_TRUE(within(20000, [&] { return !a.b.running_connection(); })) << a.b.h.stderr_text();
  const auto stopped = Clock::now();
  const long after = a.settled_kb(resting + kAfterKb);
  std::printf("%ld discover requests in %ld ms, %ld answered; resting %ld MiB, peak %ld MiB, %ld MiB %ld ms after\n",
              sent, flood_ms, answers.load(), resting >> 10, peak >> 10, after >> 10, ms_since(stopped));
  EXPECT_LE(peak - resting, kHeldKb) << "kB held over the resting size while she flooded";
  EXPECT_LE(after - resting, kAfterKb) << "kB held 10 s after her link closed";
}

// A contact asks alice's store for 100,000 "signals" streams, each with its own id, as fast as her
// core takes them, reading what comes back as any peer would; once she has written them, while her
// core may still hold her link for the store's backlog, alice makes a change of her own, told to the
// contact once, on the one stream her link keeps open, and h, an honest contact on a link of his
// own, makes a document shared with her. h's document reaches alice within 10 s, and what the flood
// makes her store hold stays under 32 MiB over its resting size, during and after. Before, every
// stream stayed open and was answered, and alice's change queued an item to each of them, one frame
// at a time ahead of every other peer's: h's document waited 58 s here, and the store held 40 MiB
// more; with her requests held to a bound but her streams not, the change went to each of her 64
// streams.
TEST(SyncContactFloods, ASignalsFloodLeavesAnHonestContactsDocumentsArriving) {
  // Under the sanitizers the store reads some 1,500 such requests a second on two cores that a
  // whole test run shares, 10,000 on a free machine: it drops a contact's requests past her limits
  // unread. It took a third of that while it decoded each and built the answer it then dropped.
  constexpr long kStreams = 100'000, kArrivesMs = 10000, kFloodMs = 120000;
  constexpr long kHeldKb = 32 * 1024, kAfterKb = 32 * 1024;
  FloodedStore a;
  ASSERT_EQ(a.up(), "");
  SyncBackend h;
  ASSERT_EQ(h.start(), "");
  ASSERT_EQ(h.create_identity("h"), "");
  ASSERT_EQ(a.b.add_contact(h), "");
  ASSERT_EQ(h.add_contact(a.b), "");
  (void)a.b.core("connection.connect", A({B(a.b.uid), B(h.uid)}));
  // Their link settled and each pulled the other once.
  ASSERT_TRUE(within(20000, [&] { return a.b.pull_lines() >= 1 && h.pull_lines() >= 1; })) << a.b.h.stderr_text();
  FloodingContact flooder;
  ASSERT_EQ(flooder.join(a), "");
  const long resting = a.resting_kb();
  PeakWatch watch(a, resting);

  const auto t0 = Clock::now();
  const long sent = flooder.flood_signals(t0 + std::chrono::milliseconds(kFloodMs), kStreams);
  const long flood_ms = ms_since(t0);
  ASSERT_EQ(sent, kStreams) << "the flood was cut short";
  ASSERT_TRUE(a.add_note("alice's own").is_bytes()) << a.b.h.stderr_text();
  // Her change is told to her once, on the one stream her link keeps open. Her requests are written
  // once the links' buffers take them, faster than a loaded store reads them: it may still be
  // reading tens of thousands, and the change comes after those it has taken. The store's reading
  // is held to the flood's own limit.
  ASSERT_TRUE(within(static_cast<int>(kFloodMs), [&] { return flooder.changed.load() > 0; }))
      << "alice's change was not told to her";
  const long told_ms = ms_since(t0);
  const long told = flooder.changed_before_marker(std::chrono::seconds(30));
  const CborItem doc = h.call(
      "document.add", A({B(h.uid), T("note"),
                         writable({{T("title"), T("from h")},
                                   {T("share"), M({{T("users"), M({{T(hex_encode(a.b.uid)), CborItem::boolean(true)}})}})}})}));
  ASSERT_TRUE(doc.is_bytes()) << ::testing::PrintToString(doc) << h.h.stderr_text();
  const auto made = Clock::now();
  const bool arrived = within(kArrivesMs, [&] { return a.b.holds(doc.as_bytes()); });
  const long arrived_ms = ms_since(made);
  const long peak = watch.stop();
  flooder.link.hang_up();
  const auto closed = Clock::now();
  const long after = a.settled_kb(resting + kAfterKb);
  std::printf("%ld signals requests written in %ld ms, alice's change told %ld ms after the first, %ld streams "
              "ended, %ld items of alice's change; h's document %s after %ld ms; resting %ld MiB, peak %ld MiB, %ld "
              "MiB %ld ms after her link closed\n",
              sent, flood_ms, told_ms, flooder.fins.load(), told, arrived ? "arrived" : "missing", arrived_ms,
              resting >> 10, peak >> 10, after >> 10, ms_since(closed));
  EXPECT_EQ(told, 1) << "items of alice's change on her streams";
  EXPECT_TRUE(arrived) << "h's document within " << kArrivesMs << " ms\n" << a.b.h.stderr_text();
  EXPECT_LE(peak - resting, kHeldKb) << "kB held over the resting size while she flooded";
  EXPECT_LE(after - resting, kAfterKb) << "kB held 10 s after her link closed";
}

// Five contacts on 16 links each (all an identity may hold), every link from a host of its own with
// 8 "dashboard" services that take alice's requests and never answer: 640 services whose pulls
// wait. alice's own "document.add" answers within a second throughout. Before, each waiting pull
// held a thread of the blocking pool her store shares for its 15 s, three times over: the pool
// filled (1,010 threads) and her own writes waited up to 12 s for it.
// Then each waiting call's look at its link's progress, 10 s into it, asked the core for every
// link on its own: 640 such looks at once held her writes 2 to 23 s (0.3 s without them).
TEST(SyncContactFloods, SilentServicesLeaveTheUsersOwnWritesAnswered) {
  constexpr int kContacts = 5, kLinks = 16, kServices = 8;
  constexpr long kWithinMs = 1000;
  // Past the first look at each waiting call's progress (10 s after it began) and its end (15 s).
  constexpr auto kWriting = std::chrono::seconds(16);
  FloodedStore a;
  ASSERT_EQ(a.up(), "");
  struct Silent {
    peerwire::Identity who;
    std::vector<std::unique_ptr<LinkDouble>> links;
  };
  std::atomic<long> asked{0};  // before the links, whose readers count them
  std::vector<Silent> contacts;
  const auto t0 = Clock::now();
  for (int c = 0; c < kContacts; c++) {
    contacts.push_back({peerwire::Identity::make("silent" + std::to_string(c)), {}});
    Silent &s = contacts.back();
    ASSERT_EQ(a.add_contact(s.who, peerwire::random_bytes(32)), "");
    for (int l = 0; l < kLinks; l++) {
      s.links.push_back(std::make_unique<LinkDouble>());
      s.links.back()->on_request = [&](const CborItem &request) {
        if (auto sent = LinkDouble::sync_send(request); sent && sent->message.get("op") != nullptr) ++asked;
      };
      ASSERT_EQ(s.links.back()->connect(a.b.h.port, s.who, a.b.uid, a.pk, peerwire::random_bytes(32)), "")
          << "contact " << c << " link " << l << "\n" << a.b.h.stderr_text();
    }
  }
  const long linked_ms = ms_since(t0);
  // All their services at once, so that every pull starts within a moment.
  for (Silent &s : contacts)
    for (auto &l : s.links) {
      std::vector<Bytes> services;
      for (int i = 0; i < kServices; i++) services.push_back(l->announcement(peerwire::random_bytes(32), true));
      ASSERT_TRUE(l->write(services));
    }
  // The window opens once every service was asked: taking 640 announcements in at once is work
  // that scales with the machine's load, and what the writes must not wait for is the pulls.
  const auto announced = Clock::now();
  ASSERT_TRUE(within(60000, [&] { return asked.load() >= kContacts * kLinks * kServices; }))
      << asked.load() << " of their services asked\n" << a.b.h.stderr_text();
  const long all_asked_ms = ms_since(announced);
  const auto asked_all = Clock::now();
  // alice writes while their pulls wait: each write of hers answers within the bound.
  long slowest = 0, slowest_at = 0;
  int writes = 0;
  while (Clock::now() - asked_all < kWriting) {
    const long at = ms_since(announced);
    const long took = add_note_ms(a, "mine " + std::to_string(writes++));
    ASSERT_GE(took, 0) << a.b.h.stderr_text();
    if (took > slowest) slowest = took, slowest_at = at;
    a.b.page.read_for(200);
  }
  std::printf("%d links in %ld ms; each service asked %ld ms after the announcements; %ld requests to their "
              "services; %d writes of hers, the slowest %ld ms, %ld ms after the announcements; %ld threads\n",
              kContacts * kLinks, linked_ms, all_asked_ms, asked.load(), writes, slowest, slowest_at,
              proc_status(a.b.h.pid, "Threads"));
  EXPECT_GE(asked.load(), kContacts) << "their services were never asked";
  EXPECT_LT(slowest, kWithinMs) << "ms alice's own write waited\n" << a.b.h.stderr_text();
}

}  // namespace sync_contact_floods_test
}  // namespace vorn::test

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
