// The backend's link to its own core under what a contact and an admin can do to it: a flood of
// payloads pushes back on the contact instead of cutting the backend off, and a link ended anyway
// is made again at once, the page's calls answered throughout.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The first CPU this test may run on, for a harness pinned to one.
int first_cpu() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int i = 0; i < CPU_SETSIZE; i++)
    if (CPU_ISSET(i, &set)) return i;
  return 0;
}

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
// instead of dropping the backend, and the page's calls are answered throughout and after, also
// with the backend's whole process on one CPU.
TEST(CoreLink, AContactsPayloadFloodLeavesThePagesCallsAnswered) {
  struct Case {
    const char *what;
    bool pinned;
  };
  for (const Case &c : {Case{"on every CPU", false}, Case{"pinned to one CPU", true}}) {
    SCOPED_TRACE(c.what);
    Dashboard d;
    ASSERT_EQ(d.start(c.pinned ? first_cpu() : -1), "");
    constexpr int kLinks = 4;
    std::vector<peerwire::Stream> streams;
    std::vector<peerwire::Result> sessions;
    for (int i = 0; i < kLinks; i++) {
      streams.push_back(peerwire::Stream::connect_to(d.side.h.port));
      ASSERT_TRUE(streams.back().ok());
      sessions.push_back(peerwire::client_handshake(streams.back(), d.peer, d.uid, d.pk, peerwire::random_bytes(32)));
      ASSERT_TRUE(sessions.back().ok()) << sessions.back().error << "\n" << d.side.h.stderr_text();
    }
    ASSERT_EQ(d.page_call("identity.list", 5000), "");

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
      std::string failure = d.page_call("identity.list", 5000);
      slowest_ms = std::max<long>(
          slowest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
      calls++;
      if (!failure.empty() && unanswered++ == 0) first_failure = failure;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (std::thread &t : senders) t.join();
    std::printf("%s: %ld MiB sent in 20 s; %d page calls, slowest %ld ms\n", c.what, frames.load(), calls, slowest_ms);
    EXPECT_EQ(unanswered, 0) << "first: " << first_failure << "\n" << d.side.h.stderr_text();
    EXPECT_GE(frames, 64) << "the flood was no flood";
    for (int i = 0; i < 5; i++) EXPECT_EQ(d.page_call("identity.list", 5000), "") << "after the flood, call " << i;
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
