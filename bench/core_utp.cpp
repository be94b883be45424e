/* Benchmark of the stream layer: 64 MiB between two endpoints over UDP on 127.0.0.1 beside the same
 * bytes over TCP loopback and raw 1,200-byte datagrams, a lossy 10 ms link against its bound, a
 * table of delayed, jittered and lossy links against a TCP-like sender's loss-limited rate, and
 * (where namespaces are allowed) both streams through a 100 Mbit token bucket and two cores moving
 * a streaming relayed link to the direct path behind a slow relay. */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/dht/tests/support/netns.h"
#include "core/tests/peer_apps.h"
#include "core/tests/support/relay_double.h"
#include "core/utp/tests/support/utp_harness.h"
#include "core/utp/utp.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kTotal = 64ull << 20;
constexpr size_t kDatagram = 1200;

/* Bytes per second of the last run of each kind, for the ratios printed at the end. */
double utp_rate, tcp_rate, raw_rate;

std::vector<uint8_t> source_block() {
  std::vector<uint8_t> b(64 * 1024);
  for (size_t i = 0; i < b.size(); i++) b[i] = (uint8_t)(i * 131 + 7);
  return b;
}

int udp_socket(sockaddr_in *bound) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (sockaddr *)&a, sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, (sockaddr *)&a, &len);
  *bound = a;
  return fd;
}

/* ---- the stream layer over two UDP sockets, one thread per side ---- */

struct Side {
  int fd = -1;
  sockaddr_in address{};
  utp_endpoint *ep = nullptr;
  utp_conn *conn = nullptr;
  bool connected = false, can_write = false;
  uint64_t received = 0;
  uint64_t send_failures = 0;
};

uint64_t side_callback(utp_callback_args *a) {
  Side *s = static_cast<Side *>(utp_endpoint_user(a->endpoint));
  switch (a->index) {
    case UTP_CB_SEND:
      if (sendto(s->fd, a->data, a->length, MSG_DONTWAIT, a->address, a->address_length) < 0) s->send_failures++;
      return 0;
    case UTP_CB_READ:
      s->received += a->length;
      return 0;
    case UTP_CB_ACCEPT:
      s->conn = a->conn;
      return 0;
    case UTP_CB_STATE_CHANGE:
      if (a->value == UTP_STATE_CONNECT) s->connected = s->can_write = true;
      if (a->value == UTP_STATE_WRITABLE) s->can_write = true;
      return 0;
    case UTP_CB_MTU:
      return kDatagram;
    default:
      return 0;
  }
}

void side_open(Side &s) {
  s.fd = udp_socket(&s.address);
  s.ep = utp_endpoint_create(2);
  utp_endpoint_set_user(s.ep, &s);
  for (int i : {UTP_CB_SEND, UTP_CB_READ, UTP_CB_ACCEPT, UTP_CB_STATE_CHANGE, UTP_CB_MTU})
    utp_endpoint_set_callback(s.ep, i, side_callback);
}

void side_close(Side &s) {
  utp_endpoint_destroy(s.ep);
  close(s.fd);
}

/* One pass of a side's loop: wait briefly, take every waiting datagram, then timers and acks. */
void side_pass(Side &s) {
  pollfd p{s.fd, POLLIN, 0};
  poll(&p, 1, 1);
  uint8_t buf[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(s.fd, buf, sizeof buf, MSG_DONTWAIT, (sockaddr *)&from, &len);
    if (n <= 0) break;
    utp_endpoint_receive(s.ep, buf, (size_t)n, (sockaddr *)&from, len);
  }
  utp_check_timeouts(s.ep);
  utp_flush_acks(s.ep);
}

double utp_over_udp(uint64_t total = kTotal) {
  Side tx, rx;
  side_open(tx);
  side_open(rx);
  std::vector<uint8_t> block = source_block();
  std::atomic<bool> done{false};
  Clock::time_point start = Clock::now();
  std::thread receiver([&] {
    while (rx.received < total) side_pass(rx);
    done = true;
  });
  tx.conn = utp_conn_create(tx.ep);
  utp_conn_connect(tx.conn, (sockaddr *)&rx.address, sizeof rx.address);
  uint64_t written = 0;
  while (!done) {
    side_pass(tx);
    while (tx.can_write && written < total) {
      size_t n = (size_t)std::min<uint64_t>(block.size(), total - written);
      long took = utp_conn_write(tx.conn, block.data(), n);
      if (took > 0) written += (uint64_t)took;
      if ((size_t)took < n) tx.can_write = false;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  receiver.join();
  side_close(tx);
  side_close(rx);
  return seconds;
}

/* ---- TCP loopback ---- */

double tcp_loopback(uint64_t total = kTotal) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, (sockaddr *)&a, sizeof a);
  socklen_t len = sizeof a;
  getsockname(listener, (sockaddr *)&a, &len);
  listen(listener, 1);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(client, (sockaddr *)&a, sizeof a);
  int server = accept(listener, nullptr, nullptr);
  close(listener);
  std::vector<uint8_t> block = source_block();
  Clock::time_point start = Clock::now();
  std::thread receiver([&] {
    std::vector<uint8_t> buf(256 * 1024);
    uint64_t got = 0;
    while (got < total) {
      ssize_t n = read(server, buf.data(), buf.size());
      if (n <= 0) break;
      got += (uint64_t)n;
    }
  });
  for (uint64_t sent = 0; sent < total;) {
    ssize_t n = write(client, block.data(), (size_t)std::min<uint64_t>(block.size(), total - sent));
    if (n <= 0) break;
    sent += (uint64_t)n;
  }
  receiver.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(client);
  close(server);
  return seconds;
}

/* ---- raw datagrams: what the sockets carry with no stream on top ---- */

struct RawResult {
  double seconds;
  uint64_t sent, received;
};

RawResult raw_datagrams() {
  sockaddr_in ta{}, ra{};
  int tx = udp_socket(&ta), rx = udp_socket(&ra);
  std::vector<uint8_t> block = source_block();
  std::atomic<bool> sender_done{false};
  uint64_t received = 0;
  Clock::time_point start = Clock::now(), last = start;
  std::thread receiver([&] {
    uint8_t buf[2048];
    for (;;) {
      pollfd p{rx, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) {
        if (sender_done) break;
        continue;
      }
      ssize_t n = recv(rx, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received += (uint64_t)n;
        last = Clock::now();
      }
    }
  });
  uint64_t sent = 0;
  for (; sent < kTotal; sent += kDatagram) sendto(tx, block.data(), kDatagram, 0, (sockaddr *)&ra, sizeof ra);
  sender_done = true;
  receiver.join();
  close(tx);
  close(rx);
  return {std::chrono::duration<double>(last - start).count(), sent, received};
}

void BM_UtpOverUdpLoopback(benchmark::State &state) {
  for (auto _ : state) {
    double s = utp_over_udp();
    state.SetIterationTime(s);
    utp_rate = (double)kTotal / s;
  }
  state.SetBytesProcessed((int64_t)(kTotal * state.iterations()));
}
BENCHMARK(BM_UtpOverUdpLoopback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TcpLoopback(benchmark::State &state) {
  for (auto _ : state) {
    double s = tcp_loopback();
    state.SetIterationTime(s);
    tcp_rate = (double)kTotal / s;
  }
  state.SetBytesProcessed((int64_t)(kTotal * state.iterations()));
}
BENCHMARK(BM_TcpLoopback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RawDatagrams1200(benchmark::State &state) {
  uint64_t sent = 0, received = 0;
  for (auto _ : state) {
    RawResult r = raw_datagrams();
    state.SetIterationTime(r.seconds);
    raw_rate = (double)r.received / r.seconds;
    sent += r.sent;
    received += r.received;
  }
  state.SetBytesProcessed((int64_t)received);
  state.counters["delivered"] = (double)received / (double)sent;
}
BENCHMARK(BM_RawDatagrams1200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

/* ---- the in-memory link: 1 % loss, 10 ms each way, on the simulated clock ---- */

/* Streams `total` bytes from a to b across the link; the simulated seconds it took, or 0 when the
 * connection did not open. */
double stream_across(utptest::Link &link, utptest::Peer &a, utptest::Peer &b, uint64_t total, uint64_t tick_us) {
  using namespace utptest;
  std::pair<utp_conn *, utp_conn *> opened = connect_pair(link, a, b);
  if (!opened.first || !opened.second) return 0;
  uint64_t got = 0, written = 0;
  std::vector<uint8_t> block = source_block();
  b.keep_received = false;
  b.on_read = [&](utp_conn *, const uint8_t *, size_t n) { got += n; };
  auto pump = [&](utp_conn *c) {
    while (written < total) {
      long took = utp_conn_write(c, block.data(), (size_t)std::min<uint64_t>(block.size(), total - written));
      if (took <= 0) return;
      written += (uint64_t)took;
    }
  };
  a.on_writable = pump;
  uint64_t start = now_us;
  pump(opened.first);
  link.run([&] { return got == total; }, 3600'000'000ull, tick_us);
  a.on_writable = nullptr;
  b.on_read = nullptr;
  return got == total ? (double)(now_us - start) / 1e6 : 0;
}

void BM_LossyLinkAgainstWindowBound(benchmark::State &state) {
  using namespace utptest;
  double fraction = 0, rate = 0;
  for (auto _ : state) {
    Peer a("127.0.0.1", 7000, 1), b("127.0.0.1", 7001, 2);
    a.mtu = b.mtu = kDatagram;
    Link link({&a, &b}, 10000, 5);
    link.faults = {{Fault::DROP, -1, -1, 0, 0.01}};
    double seconds = stream_across(link, a, b, kTotal, 10000);
    if (seconds == 0) {
      state.SkipWithError("the stream did not finish");
      return;
    }
    state.SetIterationTime(seconds);
    rate = (double)kTotal / seconds;
    fraction = rate / ((1 << 20) / 0.020);
  }
  state.SetBytesProcessed((int64_t)(kTotal * state.iterations()));
  state.counters["of_bound"] = fraction;
}
BENCHMARK(BM_LossyLinkAgainstWindowBound)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

/* ---- the in-memory link with a rate, delay, jitter and loss, against a loss-limited TCP ---- */

struct PathCase {
  const char *name;
  uint64_t delay_ms, jitter_ms;
  double loss; /* each datagram, either way */
};
const PathCase kPaths[] = {
    {"10ms", 10, 0, 0},          {"10ms_jitter10ms", 10, 10, 0},       {"10ms_loss1%", 10, 0, 0.01},
    {"10ms_loss5%", 10, 0, 0.05}, {"10ms_loss10%", 10, 0, 0.10},       {"10ms_jitter10ms_loss5%", 10, 10, 0.05},
    {"10ms_jitter10ms_loss20%", 10, 10, 0.20},
};
constexpr double kPathBytesPerUs = 4.0; /* 4 MB/s each way */
constexpr uint64_t kPathTotal = 8ull << 20;
double jitter_free_rate;

/* 8 MiB over the simulated link, one seed per iteration; the figures are the best and the worst
 * seed's goodput, against the link's rate and against what a TCP-like sender reaches at that
 * loss (segment / RTT x 1.22 / sqrt(loss), the mean RTT of the link). */
void BM_PathAgainstTcpBound(benchmark::State &state) {
  using namespace utptest;
  const PathCase &c = kPaths[state.range(0)];
  double best = 0, worst = 0;
  uint32_t seed = 1;
  for (auto _ : state) {
    Peer a("127.0.0.1", 7100, seed), b("127.0.0.1", 7101, seed + 100);
    a.mtu = b.mtu = kDatagram;
    a.ack_each = b.ack_each = true;
    Link link({&a, &b}, c.delay_ms * 1000, seed + 200);
    seed++;
    link.jitter_us = c.jitter_ms * 1000;
    link.bytes_per_us = kPathBytesPerUs;
    if (c.loss > 0) link.faults = {{Fault::DROP, -1, -1, 0, c.loss}};
    double seconds = stream_across(link, a, b, kPathTotal, 1000);
    if (seconds == 0) {
      state.SkipWithError("the stream did not finish");
      return;
    }
    state.SetIterationTime(seconds);
    double rate = (double)kPathTotal / seconds;
    best = std::max(best, rate);
    worst = worst == 0 ? rate : std::min(worst, rate);
  }
  double rtt_s = 2.0 * ((double)c.delay_ms + (double)c.jitter_ms / 2) / 1000;
  double segment = kDatagram - UTP_HEADER_SIZE;
  double link_rate = kPathBytesPerUs * 1e6;
  state.counters["MBps_best"] = best / 1e6;
  state.counters["MBps_worst"] = worst / 1e6;
  state.counters["of_link"] = best / link_rate;
  if (c.loss > 0) {
    double bound = std::min(link_rate, segment / rtt_s * 1.22 / std::sqrt(c.loss));
    state.counters["tcp_bound_MBps"] = bound / 1e6;
    state.counters["of_tcp_bound"] = best / bound;
    state.counters["worst_of_tcp_bound"] = worst / bound;
  }
  if (c.jitter_ms == 0 && c.loss == 0) jitter_free_rate = best;
  if (c.jitter_ms > 0 && c.loss == 0 && jitter_free_rate > 0) state.counters["of_jitter_free"] = best / jitter_free_rate;
  state.SetLabel(c.name);
}
BENCHMARK(BM_PathAgainstTcpBound)
    ->DenseRange(0, (int)(sizeof kPaths / sizeof kPaths[0]) - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

/* ---- optional: both streams through a 100 Mbit token bucket, in a network namespace ---- */

/* A network namespace of this process's own; the shaping below touches nothing else. */
bool enter_private_network() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWNET) == 0) return true;
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  auto put = [](const char *path, const std::string &text) {
    FILE *f = fopen(path, "w");
    if (!f) return false;
    bool ok = fputs(text.c_str(), f) >= 0;
    return fclose(f) == 0 && ok;
  };
  return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

/* In a forked child: its own namespace, loopback up and shaped, then the race. */
void race_in_namespace() {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    if (!enter_private_network()) {
      std::printf("tbf race skipped: no network namespace here\n");
      std::fflush(stdout);
      _exit(0);
    }
    /* An Ethernet-sized MTU, so no packet outgrows the bucket; a stuck race ends by the alarm. */
    alarm(120);
    if (system("ip link set lo mtu 1500 up && tc qdisc add dev lo root tbf rate 100mbit burst 256kb latency 20ms") !=
        0) {
      std::printf("tbf race skipped: no token bucket in the namespace\n");
      std::fflush(stdout);
      _exit(0);
    }
    const uint64_t total = 16ull << 20;
    double u = utp_over_udp(total), t = tcp_loopback(total);
    std::printf("through a 100 Mbit tbf: stream over UDP %.1f Mbit/s, TCP %.1f Mbit/s, stream/TCP %.3f\n",
                (double)total * 8 / u / 1e6, (double)total * 8 / t / 1e6, t / u);
    std::fflush(stdout);
    _exit(0);
  }
  waitpid(pid, nullptr, 0);
}

/* ---- the move from a slow relay to the direct path, with both apps streaming ---- */

/* Numbered payloads one way until `stop`, each retried while the core answers 507; at the other
 * end, each delivery's time. */
struct Direction {
  std::atomic<uint32_t> acked{0};
  std::string refused;
  std::vector<peerapps::Bytes> got;
  std::vector<Clock::time_point> when;
};

void stream_one_way(Direction &d, peerapps::App &from, peerapps::Node &self, peerapps::Node &other,
                    const peerapps::App &to, size_t size, const std::atomic<bool> &stop) {
  using namespace peerapps;
  for (uint32_t n = 0; !stop && d.refused.empty();) {
    auto r = from.call("peer.send", Array({peer_map(self.uid, other.uid, other.hid, to.vsid), Blob(numbered(n, size))}),
                       30000);
    if (!r)
      d.refused = "no reply";
    else if (appclient::at(*r, "err") == "<none>")
      d.acked = ++n;
    else if (appclient::at(*r, "data.code") == "507")
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    else
      d.refused = appclient::diag(*r);
  }
}

void receive_one_way(Direction &d, const Direction &from, peerapps::App &app, const std::atomic<bool> &sent) {
  auto last = Clock::now();
  while (!sent || (d.got.size() < from.acked && Clock::now() - last < std::chrono::seconds(30))) {
    auto f = app.wait_for(peerapps::is_delivery, 200);
    if (!f) continue;
    d.got.push_back(peerapps::unhex(appclient::at(*f, "data")));
    d.when.push_back(last = Clock::now());
  }
}

void report_direction(const char *name, const Direction &sent, const Direction &got, size_t size) {
  size_t in_order = 0;
  while (in_order < got.got.size() && got.got[in_order] == peerapps::numbered((uint32_t)in_order, size)) in_order++;
  double gap = 0;
  for (size_t i = 1; i < got.when.size(); i++)
    gap = std::max(gap, std::chrono::duration<double>(got.when[i] - got.when[i - 1]).count());
  std::printf("  %s: %u acknowledged, %zu delivered (%zu in order from the first), longest gap %.2f s%s%s\n", name,
              (unsigned)sent.acked, got.got.size(), in_order, gap, sent.refused.empty() ? "" : ", refused: ",
              sent.refused.c_str());
}

/* Every datagram of this namespace dropped (or none again): the direct path dies, the relay stays. */
bool block_udp(bool block) {
  FILE *f = popen("nft -f - 2>&1", "w");
  if (!f) return false;
  fputs(block ? "flush ruleset\ntable inet path {\n chain out {\n  type filter hook output priority 0;\n"
                "  meta l4proto udp drop\n }\n}\n"
              : "flush ruleset\n",
        f);
  return pclose(f) == 0;
}

/* Two cores, one reachable only through a relay double forwarding `rate` bytes a second (both ways
 * together); apps on both stream 4 KiB payloads both ways from the moment the link is up, until
 * `seconds` after the move (or 90 s without one). With an outage, the direct path loses every
 * datagram for that long two seconds after the move, and the streams go on for `seconds` after. */
void upgrade_run(int rate, int seconds, int outage_s = 0) {
  using namespace peerapps;
  coretest::RelayDouble relay;
  relay.buffer_bytes = 16384;
  relay.rate = rate;
  Node a, b;
  if (!a.start() || !b.start() || !a.create_identity("alice") || !b.create_identity("bob")) {
    std::printf("upgrade under a slow relay: the cores did not start\n");
    return;
  }
  a.call("relay.add", Array({Text(relay.address())}));
  coretest::wait_until([&] { return relay.controls() == 1; }, 10000, 25);
  std::this_thread::sleep_for(std::chrono::milliseconds(500)); /* the relay's URL in the export */
  if (!b.add_exported_contact(a) || !a.add_exported_contact(b)) {
    std::printf("upgrade under a slow relay: the contacts did not take\n");
    return;
  }
  auto a_chat = a.app("a-chat", {"chat"}), b_chat = b.app("b-chat", {"chat"});
  auto a_recv = a.app("a-recv", {"chat"}), b_recv = b.app("b-recv", {"chat"});
  b.call("connection.connect", Array({Blob(b.uid), Blob(a.uid)}));
  if (!b_recv->wait_for(peer_frame(a_chat->vsid, true), 20000) || !a_recv->wait_for(peer_frame(b_chat->vsid, true), 20000)) {
    std::printf("upgrade under a slow relay: the link did not come up\n");
    return;
  }
  auto moved = [](Node &n) {
    auto r = n.call("connection.list");
    return r && appclient::at(*r, "data.0.transport") == "\"utp\"" && appclient::at(*r, "data.1") == "<none>";
  };
  const size_t size = 4096;
  std::atomic<bool> stop{false}, sent{false};
  Direction ab, ba, at_a, at_b;
  auto start = Clock::now();
  std::thread sa([&] { stream_one_way(ab, *a_chat, a, b, *b_recv, size, stop); });
  std::thread sb([&] { stream_one_way(ba, *b_chat, b, a, *a_recv, size, stop); });
  std::thread ra([&] { receive_one_way(at_a, ba, *a_recv, sent); });
  std::thread rb([&] { receive_one_way(at_b, ab, *b_recv, sent); });
  bool up = coretest::wait_until([&] { return moved(a) && moved(b); }, 90000, 100);
  double move_s = std::chrono::duration<double>(Clock::now() - start).count();
  bool outage = up && outage_s > 0;
  if (outage) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    outage = block_udp(true);
    std::this_thread::sleep_for(std::chrono::seconds(outage_s));
    block_udp(false);
  }
  if (up) std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  sa.join();
  sb.join();
  sent = true;
  ra.join();
  rb.join();
  std::printf("upgrade under a relay of %d KB/s each way: %s after %.1f s of streaming%s\n", rate / 2000,
              up ? "moved to uTP" : "NOT moved", move_s,
              outage ? (", then the direct path dead for " + std::to_string(outage_s) + " s").c_str() : "");
  report_direction("a to b", ab, at_b, size);
  report_direction("b to a", ba, at_a, size);
}

/* In a forked child with a namespace of its own: loopback with an Ethernet MTU, and a STUN server
 * on the default address that never answers, so gathering takes its usual two seconds. */
void upgrade_in_namespace() {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    std::string why = coretest::enter_private_netns();
    if (!why.empty() || system("ip link set lo mtu 1500") != 0) {
      std::printf("upgrade under a slow relay skipped: %s\n", why.empty() ? "no MTU change" : why.c_str());
      std::fflush(stdout);
      _exit(0);
    }
    alarm(600);
    int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(3478);
    bind(silent, (sockaddr *)&at, sizeof at);
    for (int rate : {60000, 200000}) upgrade_run(rate, 5);
    upgrade_run(200000, 10, 60);
    std::fflush(stdout);
    _exit(0);
  }
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (utp_rate > 0 && tcp_rate > 0) std::printf("stream over UDP / TCP loopback: %.3f\n", utp_rate / tcp_rate);
  if (utp_rate > 0 && raw_rate > 0) std::printf("stream over UDP / raw 1200-byte datagrams: %.3f\n", utp_rate / raw_rate);
  if (utp_rate > 0) race_in_namespace();
  upgrade_in_namespace();
  benchmark::Shutdown();
  return 0;
}
