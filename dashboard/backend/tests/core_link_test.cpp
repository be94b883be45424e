// The backend's link to its own core under what a contact and an admin can do to it: a flood of
// payloads pushes back on the contact instead of cutting the backend off, and a link ended anyway
// is made again at once, the page's calls answered throughout.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app-base/core-bridge/kernel.hpp"
#include "app-base/tests/support/sync_backend.hpp"
#include "core/tests/peer_wire.h"

namespace vorn::test {
namespace core_link_test {

namespace {

using Clock = std::chrono::steady_clock;

std::string shown(const CborItem &r) {
  std::ostringstream os;
  print_item(r, os);
  return os.str();
}

// The backend's own login: its name, padded, is its service id.
Bytes backend_vsid() {
  Bytes vsid(32, 0);
  const std::string name = "Dashboard";
  std::copy(name.begin(), name.end(), vsid.begin());
  return vsid;
}

// The harness's dashboard with an identity, "bob", whose contact is an independent peer.
struct Dashboard {
  SyncBackend side;
  Bytes uid, pk;
  peerwire::Identity peer = peerwire::Identity::make("flooder");

  std::string start(int cpu) {
    side.h.cpu = cpu;
    if (std::string e = side.start({"--dashboard"}); !e.empty()) return e;
    auto made = side.core("identity.create", A({T("bob")}));
    if (!made) return "identity.create: " + made.error().display();
    uid = made->get("uid")->as_bytes();
    auto genesis = decode_cbor(ByteView(made->get("data")->as_bytes()));
    if (!genesis) return "genesis";
    pk = genesis->get("signers")->as_array()[0].get("pubkey")->as_bytes();
    peerwire::Cbor doc;
    doc.map(4).text("uid").bytes(peer.uid).text("name").text(peer.name);
    doc.text("signers").array(1).map(1).text("pubkey").bytes(peer.pk);
    doc.text("hosts").array(1).map(2).text("host_id").bytes(peerwire::random_bytes(32)).text("transports").array(0);
    if (!side.core("identity.contact.import", A({B(doc.b)}))) return "contact import: " + side.h.stderr_text();
    if (!side.core("identity.contact.add", A({B(uid), B(peer.uid)}))) return "contact add: " + side.h.stderr_text();
    return "";
  }
  // The page's "vorn" call of op: "" when answered, else what came instead.
  std::string page_call(const char *op, int timeout_ms) {
    CborItem reply = side.page.call(++side.next_id, "vorn", A({T(op), A({})}), timeout_ms);
    return reply.get("ack") != nullptr ? "" : shown(reply);
  }
};

// The CPUs this test may run on.
cpu_set_t own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) CPU_SET(0, &set);
  return set;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZED_READER 1
#endif
#endif

// How long a page call may take while a flood lasts. Its reply waits behind the payloads the
// core holds for the backend, some 8 MiB at most, which a sanitized backend starved of CPU on a
// loaded machine takes at about 5 MB/s.
#ifdef SANITIZED_READER
constexpr int kCallWithin = 10000;
#else
constexpr int kCallWithin = 2000;
#endif

// The first CPU this test may run on, for a harness pinned to one.
int first_cpu() {
  const cpu_set_t set = own_cpus();
  for (int i = 0; i < CPU_SETSIZE; i++)
    if (CPU_ISSET(i, &set)) return i;
  return 0;
}

// Lets the core's thread of process pid (named as kernel.hpp names it) run on every CPU of this
// test, whatever CPU the rest of the process is pinned to; false when no such thread was found.
bool free_the_core_thread(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  const cpu_set_t all = own_cpus();
  while (dirent *e = readdir(dir)) {
    std::ifstream comm(tasks + "/" + e->d_name + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != std::string(appbase::kKernelThreadName).substr(0, 15)) continue;
    found = sched_setaffinity(static_cast<pid_t>(std::atol(e->d_name)), sizeof all, &all) == 0;
  }
  closedir(dir);
  return found;
}

// Threads that keep one CPU busy while they live, as other work on a loaded machine does.
struct BusyCpu {
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  BusyCpu(int cpu, int n) {
    for (int i = 0; i < n; i++)
      threads.emplace_back([this, cpu] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        while (!done.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyCpu() {
    done = true;
    for (std::thread &t : threads) t.join();
  }
};

// Core-to-core "send" frames of 1 MiB for the backend's service, written as fast as the link takes
// them until `until`; what the core sends back is read and dropped. The frames written whole.
struct Flood {
  peerwire::Stream &s;
  peerwire::Session &k;
  std::atomic<bool> reading{true};
  std::atomic<long> frames{0};

  long run(const Bytes &from, Clock::time_point until) {
    std::thread drain([&] {
      uint8_t buf[65536];
      while (reading) {
        pollfd p{s.fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && recv(s.fd, buf, sizeof buf, 0) <= 0) break;
      }
    });
    timeval patience{1, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    const Bytes payload = peerwire::random_bytes(1 << 20);
    peerwire::Cbor send;
    send.map(2).text("op").text("send").text("args").array(4).bytes(from).bytes(backend_vsid()).text("dashboard");
    send.bytes(payload);
    const Bytes request = peerwire::wrap("req", send.b);
    // A link the core holds takes nothing; past this the core is taken to have stopped for good.
    const auto give_up = until + std::chrono::seconds(30);
    while (Clock::now() < until) {
      Bytes frame = peerwire::long_frame(k.seal(request));
      size_t done = 0;
      while (done < frame.size() && Clock::now() < give_up) {
        ssize_t n = ::send(s.fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n > 0) done += static_cast<size_t>(n);
        else if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        else break;
      }
      if (done < frame.size()) break;
      frames++;
    }
    reading = false;
    drain.join();
    return frames;
  }
};

// A contact sends 1 MiB payloads to the backend's service as fast as loopback takes them for 20 s,
// on four links (from four hosts of its own, as it may): the core pushes back on the contact
// instead of dropping the backend, and each page call is answered within kCallWithin throughout
// and after. Pinned, the backend's threads share one CPU with busy threads of the test while its
// core's thread runs on every CPU: a reader far slower than the links that feed it, which the
// core once let fall 64 MiB behind and dropped, every page call then answering 500 "Broken pipe".
TEST(CoreLink, AContactsPayloadFloodLeavesThePagesCallsAnswered) {
  struct Case {
    const char *what;
    bool pinned;
  };
  for (const Case &c : {Case{"backend free", false}, Case{"backend pinned to one CPU", true}}) {
    SCOPED_TRACE(c.what);
    Dashboard d;
    const int cpu = first_cpu();
    ASSERT_EQ(d.start(c.pinned ? cpu : -1), "");
    if (c.pinned) {
      ASSERT_TRUE(free_the_core_thread(d.side.h.pid)) << "no core thread in the backend";
    }
    constexpr int kLinks = 4;
    std::vector<peerwire::Stream> streams;
    std::vector<peerwire::Result> sessions;
    for (int i = 0; i < kLinks; i++) {
      streams.push_back(peerwire::Stream::connect_to(d.side.h.port));
      ASSERT_TRUE(streams.back().ok());
      sessions.push_back(peerwire::client_handshake(streams.back(), d.peer, d.uid, d.pk, peerwire::random_bytes(32)));
      ASSERT_TRUE(sessions.back().ok()) << sessions.back().error << "\n" << d.side.h.stderr_text();
    }
    ASSERT_EQ(d.page_call("identity.list", kCallWithin), "");

    std::optional<BusyCpu> busy;
    if (c.pinned) busy.emplace(cpu, 3);
    const auto until = Clock::now() + std::chrono::seconds(20);
    std::atomic<long> frames{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < kLinks; i++)
      senders.emplace_back([&, i] {
        Flood flood{streams[i], sessions[i].session};
        frames += flood.run(peerwire::random_bytes(32), until);
      });
    int calls = 0, unanswered = 0;
    std::string first_failure;
    long slowest_ms = 0;
    while (Clock::now() < until) {
      const auto asked = Clock::now();
      std::string failure = d.page_call("identity.list", kCallWithin);
      slowest_ms = std::max<long>(
          slowest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
      calls++;
      if (!failure.empty() && unanswered++ == 0) first_failure = failure;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (std::thread &t : senders) t.join();
    busy.reset();
    std::printf("%s: %ld MiB sent in 20 s; %d page calls, %d unanswered, slowest %ld ms\n", c.what, frames.load(), calls,
                unanswered, slowest_ms);
    EXPECT_EQ(unanswered, 0) << "first: " << first_failure << "\n" << d.side.h.stderr_text();
    EXPECT_GE(frames, 64) << "the flood was no flood";
    for (int i = 0; i < 5; i++) EXPECT_EQ(d.page_call("identity.list", kCallWithin), "") << "after the flood, call " << i;
    EXPECT_EQ(d.side.h.stderr_text().find("stopped reading"), std::string::npos) << "the backend was dropped";
  }
}

// An admin removes the backend's app: its in-process link ends, the backend logs in again at once,
// and the page's calls are answered again.
TEST(CoreLink, AnEndedInProcessLinkIsMadeAgain) {
  Dashboard d;
  ASSERT_EQ(d.start(-1), "");
  ASSERT_EQ(d.page_call("identity.list", 5000), "");
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    auto removed = d.side.core("app.remove", A({B(backend_vsid())}));
    ASSERT_TRUE(removed) << removed.error().display();
    std::string last;
    EXPECT_TRUE(within(10000, [&] {
      last = d.page_call("identity.list", 2000);
      return last.empty();
    })) << "still: " << last << "\n" << d.side.h.stderr_text();
  }
}

}  // namespace

}  // namespace core_link_test
}  // namespace vorn::test
