// A contact that floods a backend's sync with "signals" requests over a real link, against the
// harness with "--sync" and its own core: a local change reaches her once per link however many
// streams she asked for, and what her requests make the process hold stays bounded.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app-base/tests/support/sync_backend.hpp"
#include "core/tests/peer_wire.h"

namespace vorn::test {
namespace sync_contact_requests_test {

namespace {

using Clock = std::chrono::steady_clock;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZED_ALLOCATOR 1
#endif
#endif

long rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

CborItem decoded(const Bytes &bytes) {
  auto item = decode_cbor(ByteView(bytes.data(), bytes.size()));
  return item ? std::move(*item) : CborItem::null();
}

// The backend's own login: its name, padded, is its service id.
Bytes backend_vsid() {
  Bytes vsid(32, 0);
  const std::string name = "Dashboard";
  std::copy(name.begin(), name.end(), vsid.begin());
  return vsid;
}

// A contact of the backend's identity on an established link, with one "dashboard" service: it
// answers the core's pings and the backend's pulls (with nothing new), counts what the backend
// sends it, and writes sync requests to the backend as fast as the link takes them.
struct Contact {
  peerwire::Identity self = peerwire::Identity::make("flooder");
  Bytes host = peerwire::random_bytes(32);
  Bytes service = peerwire::random_bytes(32);
  peerwire::Stream s;
  peerwire::Session k;
  std::mutex write_mu;
  std::atomic<uint64_t> peers_id{0};
  std::atomic<long> asked{0};     // requests of the backend to it
  std::atomic<long> changed{0};   // "document.changed" items on its streams
  std::atomic<long> fins{0};      // its streams the backend ended
  std::atomic<bool> stop{false};
  std::thread reader;

  ~Contact() { hang_up(); }

  // Imported as a contact of `uid` on b, connected, its service announced, and pulled once.
  std::string join(SyncBackend &b, const Bytes &uid, const Bytes &pk) {
    peerwire::Cbor doc;
    doc.map(4).text("uid").bytes(self.uid).text("name").text(self.name);
    doc.text("signers").array(1).map(1).text("pubkey").bytes(self.pk);
    doc.text("hosts").array(1).map(2).text("host_id").bytes(host).text("transports").array(0);
    if (!b.core("identity.contact.import", A({B(doc.b)}))) return "contact import: " + b.h.stderr_text();
    if (!b.core("identity.contact.add", A({B(uid), B(self.uid)}))) return "contact add: " + b.h.stderr_text();
    s = peerwire::Stream::connect_to(b.h.port);
    peerwire::Result r = peerwire::client_handshake(s, self, uid, pk, host);
    if (!r.ok()) return "handshake: " + r.error;
    k = r.session;
    reader = std::thread([this] { read_loop(); });
    if (!within(10000, [&] { return peers_id.load() != 0; })) return "the core asked no \"peers\"";
    CborItem data =
        M({{T("rsid"), B(service)}, {T("protocol"), T("dashboard")}, {T("online"), CborItem::boolean(true)}});
    if (!write({peerwire::wrap("res", encode_cbor(M({{T("sig"), I(static_cast<int64_t>(peers_id.load()))},
                                                    {T("data"), data}})))}))
      return "announce";
    // Its link settled: the backend asks it for what is new.
    if (!within(10000, [&] { return asked.load() > 0; })) return "never pulled:\n" + b.h.stderr_text();
    return "";
  }
  void hang_up() {
    stop = true;
    if (s.fd >= 0) shutdown(s.fd, SHUT_RDWR);
    if (reader.joinable()) reader.join();
  }
  // One core-to-core "send" of a sync message to the backend's service.
  Bytes to_backend(const CborItem &message) const {
    peerwire::Cbor send;
    send.map(2).text("op").text("send").text("args").array(4).bytes(service).bytes(backend_vsid()).text("dashboard");
    send.bytes(encode_cbor(message));
    return peerwire::wrap("req", send.b);
  }
  bool write(const std::vector<Bytes> &plains) {
    std::lock_guard<std::mutex> l(write_mu);
    Bytes out;
    for (const Bytes &p : plains) {
      Bytes f = peerwire::long_frame(k.seal(p));
      out.insert(out.end(), f.begin(), f.end());
    }
    return s.write(out);
  }
  // Requests made by `make` (from id 1 on) in batches until `until` or `most` of them, each
  // batch written whole however long the core holds the link; how many.
  long flood(const std::function<CborItem(uint64_t)> &make, Clock::time_point until, long most) {
    timeval patience{0, 100000};
    setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    const auto give_up = until + std::chrono::seconds(30);
    long n = 0;
    while (Clock::now() < until && n < most && !stop) {
      Bytes out;
      long made = 0;
      {
        std::lock_guard<std::mutex> l(write_mu);
        for (; made < 256 && n + made < most; made++) {
          Bytes f = peerwire::long_frame(k.seal(to_backend(make(static_cast<uint64_t>(n + made) + 1))));
          out.insert(out.end(), f.begin(), f.end());
        }
        size_t done = 0;
        while (done < out.size() && Clock::now() < give_up) {
          ssize_t w = ::send(s.fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
          if (w > 0) done += static_cast<size_t>(w);
          else if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          else break;
        }
        if (done < out.size()) return n;
      }
      n += made;
    }
    return n;
  }

  void read_loop() {
    while (!stop) {
      auto frame = s.read_long_frame(100);
      if (!frame) {
        if (s.eof) return;
        continue;
      }
      auto plain = k.open(*frame);
      if (!plain) return;
      const CborItem m = decoded(*plain);
      if (m.get("ping") != nullptr) {
        std::lock_guard<std::mutex> l(write_mu);
        s.write(peerwire::long_frame(k.seal(peerwire::Cbor().map(1).text("pong").boolean(true).b)));
      }
      const CborItem *req = m.get("req");
      if (req == nullptr || !req->is_bytes()) continue;
      const CborItem r = decoded(req->as_bytes());
      const CborItem *op = r.get("op");
      if (op == nullptr || !op->is_text()) continue;
      if (op->as_text() == "peers") peers_id = static_cast<uint64_t>(r.get("id")->as_integer());
      const CborItem *args = r.get("args");
      if (op->as_text() != "send" || args == nullptr || !args->is_array() || args->as_array().size() < 4 ||
          !args->as_array()[3].is_bytes())
        continue;
      const CborItem msg = decoded(args->as_array()[3].as_bytes());
      note(msg);
      // The backend's pulls are answered with nothing new; its "signals" never.
      const CborItem *asked = msg.get("op");
      if (asked != nullptr && asked->is_text() && asked->as_text() == "document.discover") {
        std::lock_guard<std::mutex> l(write_mu);
        s.write(peerwire::long_frame(k.seal(to_backend(M({{T("ack"), *msg.get("id")}, {T("data"), A({})}})))));
      }
    }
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
    long low = rss_kb(b.h.pid);
    for (int i = 0; i < 5; i++) {
      b.page.read_for(100);
      const long now = rss_kb(b.h.pid);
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
      peak = std::max(peak.load(), rss_kb(a.b.h.pid));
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
  a.contact.hang_up();
  ASSERT_TRUE(within(20000, [&] { return !a.b.running_connection(); }));
  const long bound = resting + 8 * 1024;
  long after = rss_kb(a.b.h.pid);
  for (const auto end = Clock::now() + std::chrono::seconds(10); after > bound && Clock::now() < end;
       after = rss_kb(a.b.h.pid))
    a.b.page.read_for(100);
  EXPECT_LE(after, bound) << "kB after her link closed, resting " << resting;
#endif
}

namespace {

int threads_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// One link of a contact from a host of her own, with services of the "dashboard" protocol: it
// answers the backend's pulls with nothing new at once and leaves its "signals" requests
// unanswered, as a service that never tells of a change.
struct SilentLink {
  peerwire::Stream s;
  peerwire::Session k;
  std::mutex write_mu;
  std::atomic<uint64_t> peers_id{0};
  std::atomic<long> watches{0};  // "signals" requests of the backend
  std::atomic<bool> stop{false};
  std::thread reader;

  ~SilentLink() { hang_up(); }
  std::string connect(uint16_t port, const peerwire::Identity &self, const Bytes &uid, const Bytes &pk) {
    s = peerwire::Stream::connect_to(port);
    peerwire::Result r = peerwire::client_handshake(s, self, uid, pk, peerwire::random_bytes(32));
    if (!r.ok()) return "handshake: " + r.error;
    k = r.session;
    reader = std::thread([this] { read_loop(); });
    if (!within(10000, [&] { return peers_id.load() != 0; })) return "the core asked no \"peers\"";
    return "";
  }
  bool announce(int services) {
    std::lock_guard<std::mutex> l(write_mu);
    Bytes out;
    for (int i = 0; i < services; i++) {
      CborItem data = M({{T("rsid"), B(peerwire::random_bytes(32))},
                         {T("protocol"), T("dashboard")},
                         {T("online"), CborItem::boolean(true)}});
      CborItem sig = M({{T("sig"), I(static_cast<int64_t>(peers_id.load()))}, {T("data"), data}});
      Bytes f = peerwire::long_frame(k.seal(peerwire::wrap("res", encode_cbor(sig))));
      out.insert(out.end(), f.begin(), f.end());
    }
    return s.write(out);
  }
  void hang_up() {
    stop = true;
    if (s.fd >= 0) shutdown(s.fd, SHUT_RDWR);
    if (reader.joinable()) reader.join();
  }
  void read_loop() {
    while (!stop) {
      auto frame = s.read_long_frame(100);
      if (!frame) {
        if (s.eof) return;
        continue;
      }
      auto plain = k.open(*frame);
      if (!plain) return;
      const CborItem m = decoded(*plain);
      std::lock_guard<std::mutex> l(write_mu);
      if (m.get("ping") != nullptr)
        s.write(peerwire::long_frame(k.seal(peerwire::Cbor().map(1).text("pong").boolean(true).b)));
      const CborItem *req = m.get("req");
      if (req == nullptr || !req->is_bytes()) continue;
      const CborItem r = decoded(req->as_bytes());
      const CborItem *op = r.get("op");
      if (op == nullptr || !op->is_text()) continue;
      if (op->as_text() == "peers") peers_id = static_cast<uint64_t>(r.get("id")->as_integer());
      const CborItem *args = r.get("args");
      if (op->as_text() != "send" || args == nullptr || !args->is_array() || args->as_array().size() < 4) continue;
      const CborArray &a = args->as_array();
      const CborItem asked = decoded(a[3].as_bytes());
      const CborItem *what = asked.get("op");
      if (what == nullptr || !what->is_text()) continue;
      if (what->as_text() == "signals") {
        ++watches;
        continue;
      }
      // Nothing new, from the service asked, to the backend's service that asked.
      peerwire::Cbor send;
      send.map(2).text("op").text("send").text("args").array(4).bytes(a[1].as_bytes()).bytes(a[0].as_bytes());
      send.text("dashboard").bytes(encode_cbor(M({{T("ack"), *asked.get("id")}, {T("data"), A({})}})));
      s.write(peerwire::long_frame(k.seal(peerwire::wrap("req", send.b))));
    }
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
  const int resting = threads_of(a.b.h.pid);
  std::vector<std::unique_ptr<SilentLink>> links;
  for (int i = 0; i < kLinks; i++) {
    links.push_back(std::make_unique<SilentLink>());
    ASSERT_EQ(links.back()->connect(a.b.h.port, a.contact.self, a.b.uid, pk), "") << a.b.h.stderr_text();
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
  const int watching = threads_of(a.b.h.pid);
  for (auto &l : links) l->hang_up();
  const auto closed = Clock::now();
  int after = threads_of(a.b.h.pid);
  while (after > resting + 2 && Clock::now() - closed < std::chrono::seconds(10)) {
    a.b.page.read_for(100);
    after = threads_of(a.b.h.pid);
  }
  const long back_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count();
  std::printf("threads: %d at rest, %d while %ld services were watched, %d %ld ms after her links closed\n", resting,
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
