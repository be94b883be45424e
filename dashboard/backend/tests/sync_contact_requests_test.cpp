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

#include "dashboard/backend/tests/support/contact_double.hpp"

namespace vorn::test {
namespace sync_contact_requests_test {

namespace {

using Clock = std::chrono::steady_clock;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZED_ALLOCATOR 1
#endif
#endif

// A contact of the backend's identity on an established link, with one "dashboard" service: it
// answers the backend's pulls with nothing new, counts what the backend sends it, and writes sync
// requests to the backend as fast as the link takes them.
struct Contact {
  peerwire::Identity self = peerwire::Identity::make("flooder");
  Bytes host = peerwire::random_bytes(32);
  Bytes service = peerwire::random_bytes(32);
  std::atomic<long> asked{0};    // requests of the backend to it
  std::atomic<long> changed{0};  // "document.changed" items on its streams
  std::atomic<long> fins{0};     // its streams the backend ended
  LinkDouble link;               // last: its reader goes before the counts it updates

  Contact() {
    link.on_request = [this](const CborItem &request) {
      auto sent = LinkDouble::sync_send(request);
      if (!sent) return;
      note(sent->message);
      // The backend's pulls are answered with nothing new; its "signals" never.
      const CborItem *op = sent->message.get("op");
      if (op != nullptr && *op == T("document.discover")) link.answer_empty(*sent);
    };
  }

  // Imported as a contact of `uid` on b, connected, its service announced, and pulled once.
  std::string join(SyncBackend &b, const Bytes &uid, const Bytes &pk) {
    if (!b.core("identity.contact.import", A({contact_record(self, host)})))
      return "contact import: " + b.h.stderr_text();
    if (!b.core("identity.contact.add", A({B(uid), B(self.uid)}))) return "contact add: " + b.h.stderr_text();
    if (std::string e = link.connect(b.h.port, self, uid, pk, host); !e.empty()) return e;
    if (!link.write({link.announcement(service, true)})) return "announce";
    // Its link settled: the backend asks it for what is new.
    if (!within(10000, [&] { return asked.load() > 0; })) return "never pulled:\n" + b.h.stderr_text();
    return "";
  }
  // Sync requests made by `make` (from id 1 on) to the backend's service, until `until` or `most`
  // of them; how many.
  long flood(const std::function<CborItem(uint64_t)> &make, Clock::time_point until, long most) {
    return link.pipeline([&](uint64_t id) { return LinkDouble::send(service, backend_vsid(), make(id)); }, until,
                         most);
  }
  void note(const CborItem &msg) {
    if (msg.get("op") != nullptr) ++asked;
    if (msg.get("fin") != nullptr) ++fins;
    const CborItem *data = msg.get("data");
    if (msg.get("sig") != nullptr && data != nullptr && data->is_array() && !data->as_array().empty() &&
        data->as_array()[0] == T("document.changed"))
      ++changed;
  }
};

// The backend ("alice"'s store, sync on) with the contact linked. Under the sanitizers its
// allocator keeps no freed memory aside, so that what it holds shows in its resident size.
struct Backend {
  SyncBackend b;
  Contact contact;
  Bytes pk;  // of alice's signer

  std::string up() {
    const char *asan = std::getenv("ASAN_OPTIONS");
    b.env = {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"};
    if (std::string e = b.start(); !e.empty()) return e;
    auto made = b.core("identity.create", A({T("alice")}));
    if (!made) return "identity.create: " + made.error().display();
    b.uid = made->get("uid")->as_bytes();
    auto genesis = decode_cbor(ByteView(made->get("data")->as_bytes()));
    if (!genesis) return "genesis";
    pk = genesis->get("signers")->as_array()[0].get("pubkey")->as_bytes();
    return contact.join(b, b.uid, pk);
  }
  // The lowest resident size over half a second while the page is read: the process at rest.
  long resting_kb() {
    long low = proc_status(b.h.pid, "VmRSS");
    for (int i = 0; i < 5; i++) {
      b.page.read_for(100);
      const long now = proc_status(b.h.pid, "VmRSS");
      if (now > 0 && now < low) low = now;
    }
    return low;
  }
  bool add_note(const std::string &title) {
    return b.call("document.add", A({B(b.uid), T("note"), writable({{T("title"), T(title)}})})).is_bytes();
  }
};


CborItem signals(uint64_t id) { return M({{T("op"), T("signals")}, {T("args"), A({})}, {T("id"), I(static_cast<int64_t>(id))}}); }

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
  std::atomic<long> peak{resting};
  std::atomic<bool> flooding{true};
  std::thread watch([&] {
    while (flooding) {
      peak = std::max(peak.load(), proc_status(a.b.h.pid, "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Joined on every way out, a failed assertion's too.
  struct Joined {
    std::atomic<bool> &flooding;
    std::thread &t;
    ~Joined() {
      flooding = false;
      if (t.joinable()) t.join();
    }
  } joined{flooding, watch};
  const long sent = a.contact.flood(signals, Clock::now() + std::chrono::seconds(6), 200'000);
  const long changed_before = a.contact.changed.load();
  const auto changed_at = Clock::now();
  ASSERT_TRUE(a.add_note("after the flood")) << a.b.h.stderr_text();
  // The change reaches the stream she opened last; give any other a second to show.
  ASSERT_TRUE(within(20000, [&] { return a.contact.changed.load() > changed_before; })) << a.b.h.stderr_text();
  const long long reached_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - changed_at).count();
  a.b.page.read_for(1000);
  flooding = false;
  watch.join();
  const long changed = a.contact.changed.load() - changed_before;
  std::printf("%ld signals requests, %ld streams ended; resting %ld MiB, peak %ld MiB; the change told %ld times, "
              "after %lld ms\n",
              sent, a.contact.fins.load(), mib(resting), mib(peak.load()), changed, reached_ms);
  EXPECT_GT(sent, 2000) << "the flood was no flood";
  EXPECT_EQ(changed, 1) << "one local change told to her streams";
  EXPECT_LE(peak.load() - resting, kHeldKb) << "kB held over the resting size while she flooded";

#ifndef SANITIZED_ALLOCATOR
  // And what she made it hold goes with her link.
  a.contact.link.hang_up();
  ASSERT_TRUE(within(20000, [&] { return !a.b.running_connection(); }));
  const long bound = resting + 8 * 1024;
  long after = proc_status(a.b.h.pid, "VmRSS");
  for (const auto end = Clock::now() + std::chrono::seconds(10); after > bound && Clock::now() < end;
       after = proc_status(a.b.h.pid, "VmRSS"))
    a.b.page.read_for(100);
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
  const long back_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count();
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
