/* A local app that reads slowly, fed by contacts that are test doubles speaking the wire: the core
 * holds only the link that floods it, and a held link is neither polled for input nor read, pings
 * its peer, ends when its peer hangs up and is read again once the app is down to its low mark;
 * apps that come and go take no new ring. */
#include <gtest/gtest.h>

#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/app_transport.h"
#include "core/tests/app_client.h"
#include "core/tests/peer_apps.h"
#include "core/tests/peer_wire.h"

namespace slow_app_test {

namespace {

using namespace peerapps;

constexpr int kEventMs = 20000;

/* A contact of the core under test: an identity of its own, connected to the core as a client, that
 * sends "send" requests (no id, as cores send them) and reads everything the core sends it. */
struct Contact {
  peerwire::Identity id = peerwire::Identity::make("contact");
  Bytes host = peerwire::random_bytes(32);
  Bytes sender = peerwire::random_bytes(32); /* the vsid of its app that sends */
  peerwire::Stream s;
  peerwire::Result r;
  std::mutex writing;
  std::atomic<size_t> written{0};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> last_ping_ms{0}; /* since the epoch of Clock, when a ping last came */
  std::thread reader;

  bool join(Node &core) {
    Node fake;
    fake.uid = id.uid;
    fake.pk = id.pk;
    fake.hid = host;
    fake.port = 1;
    if (!core.add_contact(fake)) return false;
    s = peerwire::Stream::connect_to(core.port);
    r = peerwire::client_handshake(s, id, core.uid, core.pk, host);
    if (!r.ok()) return false;
    reader = std::thread([this] {
      while (!stop) {
        auto f = s.read_long_frame(100);
        if (!f) {
          if (s.eof) return;
          continue;
        }
        auto plain = r.session.open(*f);
        if (!plain) return;
        if (appclient::at(*plain, "ping") == "true")
          last_ping_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
      }
    });
    return true;
  }
  /* One payload for the app `to`; blocks while the core does not take it. */
  bool send(const Bytes &to, const Bytes &payload) {
    peerwire::Cbor req;
    req.map(2).text("op").text("send").text("args").array(4).bytes(sender).bytes(to).text("chat").bytes(payload);
    std::lock_guard<std::mutex> g(writing);
    Bytes f = peerwire::long_frame(r.session.seal(peerwire::wrap("req", req.b)));
    if (!s.write(f)) return false;
    written += f.size();
    return true;
  }
  /* The bytes on the wire of one "send" of `size` bytes to `to`. */
  size_t frame_size(const Bytes &to, size_t size) const {
    peerwire::Cbor req;
    req.map(2).text("op").text("send").text("args").array(4).bytes(sender).bytes(to).text("chat").bytes(Bytes(size));
    return 5 + peerwire::wrap("req", req.b).size() + 16;
  }
  /* Ends its link: a writer blocked on it returns. */
  void leave() {
    stop = true;
    if (s.fd >= 0) shutdown(s.fd, SHUT_RDWR);
    if (reader.joinable()) reader.join();
  }
  ~Contact() { leave(); }
};

/* A contact's payloads sent on a thread of their own; every way out of a test ends the contact's
 * link first, so a send blocked on it returns, then the thread. */
struct Flood {
  Contact &from;
  std::thread sending;
  Flood(Contact &c, std::function<void()> send) : from(c), sending(std::move(send)) {}
  void join() { sending.join(); }
  ~Flood() {
    from.leave();
    if (sending.joinable()) sending.join();
  }
};

/* Payloads numbered and stamped: 8 bytes of number, 8 of the time sent, the rest filler. */
Bytes stamped(uint64_t n, size_t size) {
  Bytes b = numbered((uint32_t)n, std::max<size_t>(size, 16));
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
  for (int i = 0; i < 8; i++) b[i] = (uint8_t)(n >> (8 * i));
  for (int i = 0; i < 8; i++) b[8 + i] = (uint8_t)((uint64_t)now >> (8 * i));
  return b;
}
uint64_t le64(const Bytes &b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | b[at + (size_t)i];
  return v;
}

/* The byte count "connection.list" reports read from the contact's link; -1 when not listed. */
long bytes_in(Node &core, const Contact &c) {
  auto list = core.call("connection.list");
  for (int i = 0; list && appclient::at(*list, "data." + std::to_string(i)) != "<none>"; i++) {
    const std::string at = "data." + std::to_string(i) + ".";
    if (appclient::at(*list, at + "ruid") == h(c.id.uid)) return std::stol(appclient::at(*list, at + "bytesIn"));
  }
  return -1;
}

/* CPU seconds the process has used, user and system. */
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

/* An app that reads `chunk` bytes of its socket every `every`, raw, until told to stop. */
struct SlowReader {
  std::atomic<bool> stop{false};
  std::atomic<size_t> taken{0};
  std::thread t;
  void start(App &app, size_t chunk, std::chrono::milliseconds every) {
    t = std::thread([this, &app, chunk, every] {
      std::vector<uint8_t> buf(chunk);
      while (!stop) {
        size_t got = 0;
        while (got < chunk && !stop) {
          pollfd p{app.conn->fd, POLLIN, 0};
          if (poll(&p, 1, 50) <= 0) continue;
          ssize_t n = read(app.conn->fd, buf.data() + got, chunk - got);
          if (n <= 0) return;
          got += (size_t)n;
        }
        taken += got;
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~SlowReader() {
    stop = true;
    if (t.joinable()) t.join();
  }
};

struct SlowApp : ::testing::Test {
  Node core;
  void SetUp() override {
    ASSERT_TRUE(core.start()) << core.proc.log();
    ASSERT_TRUE(core.create_identity("xena")) << core.proc.log();
  }
};

/* c1 floods an app that reads 64 KiB every half second; c2 sends that app one payload a second
 * too, and one to an app that keeps up. Only c1's link waits for the slow app: c2's payloads reach
 * the other app at once, and the slow app, reading all along, stays. Before, the first payload c2
 * sent to the slow app while it was full held c2's whole link until the app was down to its low
 * mark (tens of seconds at that pace), and its payloads to the other app with it. */
TEST_F(SlowApp, OnlyTheLinkThatFloodsASlowAppWaitsForIt) {
  auto slow = core.app("x-slow", {"chat"});
  auto fast = core.app("x-fast", {"chat"});
  ASSERT_TRUE(slow && fast);
  Contact c1, c2;
  ASSERT_TRUE(c1.join(core)) << c1.r.error << core.proc.log();
  ASSERT_TRUE(c2.join(core)) << c2.r.error << core.proc.log();

  SlowReader reading;
  reading.start(*slow, 65536, std::chrono::milliseconds(500));
  std::thread flood([&] {
    for (uint32_t i = 0; !c1.stop; i++)
      if (!c1.send(slow->vsid, numbered(i, 256 * 1024))) return;
  });
  /* The slow app's backlog passes its high mark before c2 starts. */
  ASSERT_TRUE(core.proc.wait_log("is held", kEventMs)) << core.proc.log();

  std::mutex lock;
  std::map<uint64_t, double> latency_ms;
  std::atomic<bool> done{false};
  std::thread arrivals([&] {
    while (!done) {
      auto f = fast->conn->read_frame(100);
      if (!f || !is_delivery(*f)) continue;
      Bytes data = unhex(appclient::at(*f, "data"));
      if (data.size() < 16) continue;
      const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
      std::lock_guard<std::mutex> g(lock);
      latency_ms[le64(data, 0)] = (double)(now - (int64_t)le64(data, 8)) / 1000.0;
    }
  });
  constexpr int kPayloads = 12;
  for (int i = 0; i < kPayloads; i++) {
    ASSERT_TRUE(c2.send(slow->vsid, stamped((uint64_t)i, 200)));
    ASSERT_TRUE(c2.send(fast->vsid, stamped((uint64_t)i, 200)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  coretest::wait_until(
      [&] {
        std::lock_guard<std::mutex> g(lock);
        return latency_ms.size() == kPayloads;
      },
      5000, 50);
  done = true;
  arrivals.join();
  c1.leave();
  flood.join();

  std::vector<double> got;
  for (const auto &[n, ms] : latency_ms) got.push_back(ms);
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), (size_t)kPayloads) << "c2's payloads to the app that keeps up stopped\n" << core.proc.log();
  const double p95 = got[(size_t)((double)got.size() * 0.95 + 0.999) - 1];
  printf("c2's payloads to the other app: p95 %.0f ms, slowest %.0f ms; the slow app took %zu bytes\n", p95,
         got.back(), reading.taken.load());
  EXPECT_LT(p95, 1000.0);
  EXPECT_GT(reading.taken.load(), 0u);
  EXPECT_EQ(core.proc.log().find("stopped reading"), std::string::npos) << core.proc.log();
}

/* An app that reads frames, `bytes_per_turn` of them every `every` (which may change as it reads),
 * noting the bytes it has taken and, for
 * each small delivery (a quiet contact's), how many it had taken when that came; the large ones, a
 * flood's, must come whole and in the order sent. */
struct PacedFrameReader {
  std::atomic<bool> stop{false};
  std::atomic<size_t> taken{0};
  std::atomic<size_t> flood_frames{0};
  std::atomic<bool> flood_in_order{true};
  std::atomic<int> every_ms{100};
  std::mutex lock;
  std::vector<size_t> small_at; /* `taken` when each small delivery came */
  std::thread t;
  void start(App &app, size_t flood_payload, size_t bytes_per_turn) {
    t = std::thread([this, &app, flood_payload, bytes_per_turn] {
      size_t turn = 0;
      while (!stop) {
        auto f = app.conn->read_frame(100);
        if (!f) {
          if (app.conn->eof) return;
          continue;
        }
        taken += 5 + f->size();
        turn += 5 + f->size();
        if (f->size() >= flood_payload) {
          /* The payload follows its byte string head, among the frame's first bytes. */
          const uint8_t head[5] = {0x5a, (uint8_t)(flood_payload >> 24), (uint8_t)(flood_payload >> 16),
                                   (uint8_t)(flood_payload >> 8), (uint8_t)flood_payload};
          auto at = std::search(f->begin(), f->begin() + 512, head, head + 5);
          const uint64_t n = le64(*f, (size_t)(at - f->begin()) + 5);
          if (n != flood_frames && flood_in_order.exchange(false))
            printf("flood payload %llu came as the %zu-th\n", (unsigned long long)n, flood_frames.load());
          flood_frames++;
        } else if (is_delivery(*f)) {
          std::lock_guard<std::mutex> g(lock);
          small_at.push_back(taken);
        }
        if (turn >= bytes_per_turn) {
          turn = 0;
          std::this_thread::sleep_for(std::chrono::milliseconds(every_ms.load()));
        }
      }
    });
  }
  size_t smalls() {
    std::lock_guard<std::mutex> g(lock);
    return small_at.size();
  }
  ~PacedFrameReader() {
    stop = true;
    if (t.joinable()) t.join();
  }
};

/* F floods an app that reads 256 KiB every 2 s until F's link is held, the app's backlog at its high
 * mark, however slowly F manages to send; then the app reads 256 KiB every 100 ms and H sends it one
 * small payload at a time. Each reaches the app within the
 * next MiB it reads, beside F's backlog, not behind it; F's payloads still come whole and in order.
 * Before, the app's output was one queue: each of H's payloads waited behind the whole 8 MiB of
 * F's, seconds at that pace, and an honest contact's sync with it took as long per round trip. */
TEST_F(SlowApp, AQuietContactsPayloadToASlowAppWaitsForNoFloodsBacklog) {
  auto slow = core.app("x-slow", {"chat"});
  ASSERT_TRUE(slow);
  Contact flooder, quiet;
  ASSERT_TRUE(flooder.join(core)) << flooder.r.error << core.proc.log();
  ASSERT_TRUE(quiet.join(core)) << quiet.r.error << core.proc.log();
  constexpr size_t kFlood = 256 * 1024;
  PacedFrameReader reading;
  reading.every_ms = 2000;
  reading.start(*slow, kFlood, 256 * 1024);
  Flood flood(flooder, [&] {
    for (uint64_t i = 0; !flooder.stop; i++)
      if (!flooder.send(slow->vsid, stamped(i, kFlood))) return;
  });
  ASSERT_TRUE(core.proc.wait_log("is held", 60000)) << core.proc.log();
  reading.every_ms = 100;

  constexpr int kPayloads = 3;
  size_t slowest = 0;
  for (int i = 0; i < kPayloads; i++) {
    const size_t before = reading.taken;
    ASSERT_TRUE(quiet.send(slow->vsid, stamped((uint64_t)i, 200)));
    ASSERT_TRUE(coretest::wait_until([&] { return reading.smalls() == (size_t)i + 1; }, 60000, 10))
        << "the quiet contact's payload " << i << " never came\n" << core.proc.log();
    std::lock_guard<std::mutex> g(reading.lock);
    slowest = std::max(slowest, reading.small_at.back() - before);
  }
  printf("the app read at most %zu bytes before each of the quiet contact's payloads; %zu of the flood's\n",
         slowest, reading.flood_frames.load());
  EXPECT_LT(slowest, (size_t)1 << 20) << "a quiet contact's payload waited behind the flood's backlog";
  EXPECT_TRUE(reading.flood_in_order) << "the flood's payloads came out of order or cut";
  EXPECT_EQ(core.proc.log().find("stopped reading"), std::string::npos) << core.proc.log();
}

/* Two contacts flood an app that reads at a few MiB a second, more than it takes: each of their
 * links is held past its share of the app's backlog and let go at its share of the low mark, so
 * the backlog stays between the marks for as long as they flood. The app's own calls are answered
 * meanwhile, behind what waits for it. Before, the app's requests were not read at all while its
 * output was above the low mark, which the links let go at their shares kept it for good: no
 * "version" of the app's was answered until the floods ended. */
TEST_F(SlowApp, AnAppThatContactsFloodHasItsOwnCallsAnswered) {
  auto busy = core.app("x-busy", {"chat"});
  ASSERT_TRUE(busy);
  Contact c1, c2;
  ASSERT_TRUE(c1.join(core)) << c1.r.error << core.proc.log();
  ASSERT_TRUE(c2.join(core)) << c2.r.error << core.proc.log();

  std::mutex lock;
  std::map<uint64_t, Clock::time_point> asked, answered;
  std::atomic<bool> done{false};
  std::thread reading([&] {
    while (!done) {
      auto f = busy->conn->read_frame(100);
      if (!f) continue;
      if (is_delivery(*f)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40)); /* 256 KiB a time: some 6 MiB/s */
        continue;
      }
      const std::string ack = appclient::at(*f, "ack");
      if (ack == "<none>") continue;
      std::lock_guard<std::mutex> g(lock);
      answered.emplace(std::stoull(ack), Clock::now());
    }
  });
  std::vector<std::thread> floods;
  for (Contact *c : {&c1, &c2})
    floods.emplace_back([c, &busy] {
      for (uint32_t i = 0; !c->stop; i++)
        if (!c->send(busy->vsid, numbered(i, 256 * 1024))) return;
    });
  /* Every way out of the test ends the floods and the reader first. */
  struct Ending {
    std::function<void()> f;
    ~Ending() { f(); }
  } ending{[&] {
    c1.leave();
    c2.leave();
    for (std::thread &t : floods)
      if (t.joinable()) t.join();
    done = true;
    if (reading.joinable()) reading.join();
  }};
  ASSERT_TRUE(core.proc.wait_log("is held", kEventMs)) << core.proc.log();

  constexpr int kCalls = 30;
  for (uint64_t id = 100; id < 100 + kCalls; id++) {
    {
      std::lock_guard<std::mutex> g(lock);
      asked[id] = Clock::now();
    }
    ASSERT_TRUE(busy->send("version", id, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  /* Well past the time the app takes to read its backlog, the floods still on. */
  const bool all = coretest::wait_until(
      [&] {
        std::lock_guard<std::mutex> g(lock);
        return answered.size() == kCalls;
      },
      10000, 50);
  ending.f();
  const size_t got = answered.size();

  double slowest_ms = 0;
  for (const auto &[id, at] : answered)
    slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(at - asked[id]).count());
  printf("the app's own calls: %zu of %d answered during the floods, slowest %.0f ms\n", got, kCalls, slowest_ms);
  EXPECT_TRUE(all) << got << " of " << kCalls << " answered\n" << core.proc.log();
  EXPECT_LT(slowest_ms, 8000.0);
  EXPECT_EQ(core.proc.log().find("stopped reading"), std::string::npos) << core.proc.log();
  /* The links were held and let go many times a second; the log says so once a spell. */
  const std::string log = core.proc.log();
  int held_lines = 0;
  for (size_t at = 0; (at = log.find("is held", at)) != std::string::npos; at++) held_lines++;
  printf("\"is held\" logged %d times\n", held_lines);
  EXPECT_LE(held_lines, 4) << log;
}

/* Read from the link per pass at most, and the first small read beside its ring (connection.cpp). */
constexpr size_t kReadChunk = 262144, kSmallInput = 16384;

/* c1 sends 1 MiB payloads to an app that reads nothing: the ninth puts the app past its high mark
 * and c1's link is held. Held, it is polled for its peer's end only (the core idles, where a link
 * polled for input would wake the loop at once, pass after pass), nothing more of it is read, and its peer still
 * hears a ping every so often, so it does not take the silence for a dead path. Once the app has
 * taken all but two of the payloads (its output at the low mark, not empty) the link is read again. */
TEST_F(SlowApp, AHeldLinkIsNeitherPolledNorReadPingsItsPeerAndIsReadAgainAtTheLowMark) {
  auto slow = core.app("x-slow", {"chat"});
  ASSERT_TRUE(slow);
  Contact c1;
  ASSERT_TRUE(c1.join(core)) << c1.r.error << core.proc.log();
  long before = -1; /* listed once the core has taken the handshake's last message */
  ASSERT_TRUE(coretest::wait_until([&] { return (before = bytes_in(core, c1)) >= 0; }, kEventMs, 20)) << core.proc.log();
  constexpr size_t kPayload = 1 << 20;
  std::thread flood([&] {
    for (uint32_t i = 0; i < 24; i++)
      if (!c1.send(slow->vsid, numbered(i, kPayload))) return;
  });
  ASSERT_TRUE(core.proc.wait_log("is held", kEventMs)) << core.proc.log();
  const int64_t held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  const size_t frame = c1.frame_size(slow->vsid, kPayload);
  ASSERT_EQ((size_t)APP_OUT_HIGH / frame, 7u) << "the eighth payload leaves the app under its mark";

  /* Read up to the ninth payload and the rest of the read that brought it, no more. */
  const long at_hold = bytes_in(core, c1);
  EXPECT_LE((size_t)(at_hold - before), 9 * frame + kReadChunk + kSmallInput) << "read on past the hold";
  const double cpu = cpu_seconds(core.proc.pid);
  for (int i = 0; i < 20; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(bytes_in(core, c1), at_hold) << "read while held";
  }
  const double spent = cpu_seconds(core.proc.pid) - cpu;
  printf("CPU of the core over 2 s with a held link: %.2f s\n", spent);
  EXPECT_LT(spent, 0.5) << "the held link kept the loop busy";

  EXPECT_TRUE(coretest::wait_until([&] { return c1.last_ping_ms > held_ms; }, 15000, 50))
      << "no ping on the held link\n" << core.proc.log();

  int taken = 0;
  while (taken < 7) {
    auto f = slow->conn->read_frame(kEventMs);
    ASSERT_TRUE(f) << core.proc.log();
    taken += is_delivery(*f);
  }
  EXPECT_TRUE(coretest::wait_until([&] { return bytes_in(core, c1) > at_hold; }, 10000, 50))
      << "the link stayed held with the app at its low mark\n" << core.proc.log();
  /* Once the app has taken everything, the spell of holds ends, and the log says so once. */
  while (taken < 24) {
    auto f = slow->conn->read_frame(kEventMs);
    ASSERT_TRUE(f) << core.proc.log();
    taken += is_delivery(*f);
  }
  EXPECT_TRUE(core.proc.wait_log("is no longer held", kEventMs)) << core.proc.log();
  c1.leave();
  flood.join();
}

/* The pool index ("cid") of the contact's link in "connection.list"; -1 when not listed. */
long link_index(Node &core, const Contact &c) {
  auto list = core.call("connection.list");
  for (int i = 0; list && appclient::at(*list, "data." + std::to_string(i)) != "<none>"; i++) {
    const std::string at = "data." + std::to_string(i) + ".";
    if (appclient::at(*list, at + "ruid") == h(c.id.uid)) return std::stol(appclient::at(*list, at + "cid"));
  }
  return -1;
}

/* A link held for an app that reads nothing is closed while held (by the user here): the log says
 * so, as it says when a spell of holds ends otherwise. Before, its spell began in the log ("is
 * held") and never ended. */
TEST_F(SlowApp, ALinkClosedWhileHeldIsLoggedSo) {
  auto slow = core.app("x-slow", {"chat"});
  ASSERT_TRUE(slow);
  Contact c1;
  ASSERT_TRUE(c1.join(core)) << c1.r.error << core.proc.log();
  Flood flood(c1, [&] {
    for (uint32_t i = 0; i < 16; i++)
      if (!c1.send(slow->vsid, numbered(i, 1 << 20))) return;
  });
  ASSERT_TRUE(core.proc.wait_log("is held", kEventMs)) << core.proc.log();
  const long index = link_index(core, c1);
  ASSERT_GE(index, 0) << core.proc.log();
  ASSERT_TRUE(core.call("connection.disconnect", Array({appclient::Uint((uint64_t)index)})));
  EXPECT_TRUE(core.proc.wait_log("closed while held", kEventMs)) << core.proc.log();
}

/* How a contact hangs up: its end of stream (FIN), or a reset (RST) that drops what it had not read. */
enum class HangUp { kEndOfStream, kReset };
struct HeldLinkHangUp : SlowApp, ::testing::WithParamInterface<HangUp> {};

/* A contact floods an app that reads 64 KiB every 3 s until its link is held, its last payload
 * partly unread in the core's socket, then hangs up and does not dial again. The core sees the end
 * while the link is held: the link ends and is no longer listed, and a local app's peer.send to the
 * contact is answered "No connection." rather than acked into a link that is gone. Before, a held
 * link was out of the poll set, so its end showed only once the slow app caught up: the link stayed
 * listed and peer.send went on being acked (after a reset, answered busy) for as long as the app
 * lagged. */
TEST_P(HeldLinkHangUp, TheLinkEndsWhileHeldAndAppsHearItIsGone) {
  auto slow = core.app("x-slow", {"chat"});
  auto sender = core.app("x-send", {"chat"});
  ASSERT_TRUE(slow && sender);
  Contact c1;
  ASSERT_TRUE(c1.join(core)) << c1.r.error << core.proc.log();
  SlowReader reading;
  reading.start(*slow, 65536, std::chrono::milliseconds(3000));
  /* The ninth payload holds the link; the tenth waits in the core's socket, unread. */
  Flood flood(c1, [&] {
    for (uint32_t i = 0; i < 10; i++)
      if (!c1.send(slow->vsid, numbered(i, 1 << 20))) return;
  });
  ASSERT_TRUE(core.proc.wait_log("is held", kEventMs)) << core.proc.log();
  flood.join();
  /* All of it left the contact's socket: its end follows at once, not behind unsent bytes. */
  ASSERT_TRUE(coretest::wait_until(
      [&] {
        int unsent = -1;
        return ioctl(c1.s.fd, SIOCOUTQ, &unsent) == 0 && unsent == 0;
      },
      kEventMs, 20));
  auto send_to_contact = [&] {
    return sender->call("peer.send",
                        Array({peer_map(core.uid, c1.id.uid, c1.host, c1.sender), Blob(numbered(7, 100))}));
  };
  auto before = send_to_contact();
  ASSERT_TRUE(before && appclient::at(*before, "ack") != "<none>") << "a send to a held link's peer is taken";

  if (GetParam() == HangUp::kReset) {
    c1.stop = true;
    c1.reader.join();
    const linger now{1, 0};
    setsockopt(c1.s.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(c1.s.fd);
    c1.s.fd = -1;
  } else {
    c1.leave();
  }
  EXPECT_TRUE(core.proc.wait_log("closed while held", 10000)) << core.proc.log();
  EXPECT_TRUE(coretest::wait_until([&] { return bytes_in(core, c1) < 0; }, 10000, 50))
      << "the link is still listed\n" << core.proc.log();
  auto after = send_to_contact();
  ASSERT_TRUE(after);
  EXPECT_NE(appclient::at(*after, "err"), "<none>") << "a send to a peer that hung up was acked";
  EXPECT_EQ(appclient::at(*after, "data.msg"), q("No connection."));
}

INSTANTIATE_TEST_SUITE_P(SlowApp, HeldLinkHangUp, ::testing::Values(HangUp::kEndOfStream, HangUp::kReset),
                         [](const ::testing::TestParamInfo<HangUp> &i) {
                           return std::string(i.param == HangUp::kReset ? "Reset" : "EndOfStream");
                         });

/* The VmSize line of a process, in kB. */
long mapped_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  return -1;
}

/* An app slot keeps the ring its first app took: apps that log in and leave twenty times leave the
 * core's mapped size where the first left it (a ring is 8 MiB). */
TEST_F(SlowApp, AppsThatComeAndGoTakeNoNewRing) {
  long after_first = -1;
  for (int round = 0; round < 20; round++) {
    auto app = core.app("x-comer", {"chat"});
    ASSERT_TRUE(app) << round << core.proc.log();
    app.reset();
    ASSERT_TRUE(core.call("version")); /* the core has seen it go */
    if (round == 0) after_first = mapped_kb(core.proc.pid);
  }
  const long last = mapped_kb(core.proc.pid);
  printf("mapped after the first app: %ld kB, after the twentieth: %ld kB\n", after_first, last);
  EXPECT_LT(last - after_first, 4096) << "a ring taken per login";
}

}  // namespace

}  // namespace slow_app_test
