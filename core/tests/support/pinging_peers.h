/* Peers that only keep their links to a core alive, and what a process has taken from the system:
 * the idle-peer memory test and benchmark share them. */
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/tests/peer_wire.h"

namespace pinging {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

/* Minor page faults a process has taken so far, its CPU time in clock ticks, its resident KiB and
 * the KiB of that in huge pages. */
struct Usage {
  long faults = -1, cpu_ticks = -1, rss_kib = -1, huge_kib = -1;
};

inline std::string proc_file(pid_t pid, const char *name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline long field_kib(const std::string &text, const std::string &name) {
  size_t at = text.find(name);
  return at == std::string::npos ? -1 : std::stol(text.substr(at + name.size()));
}

inline Usage usage_of(pid_t pid) {
  Usage u;
  std::string stat = proc_file(pid, "stat");
  size_t end = stat.rfind(')');
  if (end != std::string::npos) {
    /* From the third field on: the state, then numbers; minflt is the 10th, utime and stime the
     * 14th and 15th. */
    std::istringstream fields(stat.substr(end + 2));
    std::vector<std::string> f(std::istream_iterator<std::string>(fields), {});
    if (f.size() > 12) {
      u.faults = std::stol(f[10 - 3]);
      u.cpu_ticks = std::stol(f[14 - 3]) + std::stol(f[15 - 3]);
    }
  }
  u.rss_kib = field_kib(proc_file(pid, "status"), "VmRSS:");
  u.huge_kib = field_kib(proc_file(pid, "smaps_rollup"), "AnonHugePages:");
  return u;
}

/* Identities enough for `count` peers, as one identity holds at most VORN_POOL_PER_IDENTITY links. */
inline std::vector<peerwire::Identity> identities_for(int count) {
  std::vector<peerwire::Identity> ids;
  for (int i = 0; i < count; i += VORN_POOL_PER_IDENTITY) ids.push_back(peerwire::Identity::make("peer"));
  return ids;
}

/* `count` peers of those identities in turn, each from a host of its own, handshaken with the core at
 * `port` as clients; false when one failed. */
inline bool connect_peers(int count, uint16_t port, const std::vector<peerwire::Identity> &ids, const Bytes &core_uid,
                          const Bytes &core_pk, std::vector<peerwire::Stream> &streams,
                          std::vector<peerwire::Session> &sessions) {
  for (int i = 0; i < count; i++) {
    streams.push_back(peerwire::Stream::connect_to(port));
    peerwire::Result r = peerwire::client_handshake(streams.back(), ids[(size_t)i % ids.size()], core_uid, core_pk,
                                                    peerwire::random_bytes(32));
    if (!r.ok()) return false;
    sessions.push_back(r.session);
  }
  return true;
}

/* Connected peers that only keep their links alive: each pings the core every `every` and answers
 * its pings, every frame opened so the nonces stay in step. */
struct Peers {
  std::vector<peerwire::Stream> &streams;
  std::vector<peerwire::Session> &sessions;
  std::chrono::milliseconds every;
  std::vector<Clock::time_point> due;
  int pongs = 0;
  long most_huge_kib = 0;
  bool failed = false;

  Peers(std::vector<peerwire::Stream> &s, std::vector<peerwire::Session> &k, std::chrono::milliseconds e)
      : streams(s), sessions(k), every(e) {
    for (size_t i = 0; i < s.size(); i++) due.push_back(Clock::now() + every * (long)i / (long)s.size());
  }

  /* The core writes both as indefinite-length maps of one key. */
  static bool is(const Bytes &plain, const char *key) {
    const Bytes want{0xbf, 0x64, (uint8_t)key[0], (uint8_t)key[1], (uint8_t)key[2], (uint8_t)key[3], 0xf5, 0xff};
    return plain == want;
  }

  void answer(size_t i) {
    peerwire::Stream &s = streams[i];
    while (s.in.size() >= 5) {
      size_t n = (size_t)s.in[1] << 24 | (size_t)s.in[2] << 16 | (size_t)s.in[3] << 8 | s.in[4];
      if (s.in.size() < 5 + n) return;
      Bytes payload(s.in.begin() + 5, s.in.begin() + 5 + (long)n);
      s.in.erase(s.in.begin(), s.in.begin() + 5 + (long)n);
      auto plain = sessions[i].open(payload);
      if (!plain) {
        failed = true;
        return;
      }
      if (is(*plain, "ping"))
        failed |= !s.write(peerwire::long_frame(sessions[i].seal(peerwire::Cbor().map(1).text("pong").boolean(true).b)));
      if (is(*plain, "pong")) pongs++;
    }
  }

  /* Pings and answers for `length`, looking at the core's huge pages every quarter second. */
  void run_for(pid_t core, std::chrono::milliseconds length) {
    auto end = Clock::now() + length, look = Clock::now();
    std::vector<pollfd> fds;
    while (Clock::now() < end && !failed) {
      if (Clock::now() >= look) {
        most_huge_kib = std::max(most_huge_kib, usage_of(core).huge_kib);
        look += std::chrono::milliseconds(250);
      }
      for (size_t i = 0; i < streams.size(); i++) {
        if (Clock::now() < due[i]) continue;
        failed |= !streams[i].write(peerwire::long_frame(sessions[i].seal(peerwire::ping_message())));
        due[i] += every;
      }
      fds.clear();
      for (auto &s : streams) fds.push_back({s.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < streams.size(); i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (!streams[i].fill(0)) failed = true;
        answer(i);
      }
    }
  }
};

}  // namespace pinging
