/* A loopback TCP proxy that makes a slow link between two cores: each byte is held a fixed delay in
 * either direction, and each direction may be capped to a rate, with no more queued than a window. */
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "core/tests/support/loopback.h"

namespace coretest {

struct ShapingProxy {
  using Clock = std::chrono::steady_clock;
  struct Chunk {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
    size_t sent = 0;
  };
  /* One direction of one connection. */
  struct Way {
    int from = -1, to = -1;
    std::deque<Chunk> queue;
    size_t queued = 0;
    double credit = 0; /* bytes the rate allows now */
    bool ended = false;
  };
  struct Link {
    int client = -1, server = -1;
    Way up, down;
    ~Link() {
      if (client >= 0) close(client);
      if (server >= 0) close(server);
    }
  };

  uint16_t port = 0;
  uint16_t target;
  std::chrono::milliseconds delay;
  std::atomic<double> rate; /* bytes a second each way; 0: no cap. A link made capped stays so */
  size_t window; /* at most this much held each way: a capped link pushes back on its sender */
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> accepted{0};
  int listen_fd = -1;
  std::thread worker;

  ShapingProxy(uint16_t to, int delay_ms, double bytes_per_second = 0, size_t window_bytes = 1 << 20)
      : target(to), delay(delay_ms), rate(bytes_per_second), window(window_bytes) {
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_fd, (sockaddr *)&a, sizeof a) != 0 || listen(listen_fd, 64) != 0 ||
        getsockname(listen_fd, (sockaddr *)&a, &len) != 0)
      return;
    port = ntohs(a.sin_port);
    worker = std::thread([this] { run(); });
  }
  ~ShapingProxy() {
    stop = true;
    if (worker.joinable()) worker.join();
    close(listen_fd);
  }

 private:
  static void shrink_buffers(int fd) {
    int size = 32768; /* so that a capped link fills its sender's socket soon */
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

  void take_new(std::vector<std::unique_ptr<Link>> &links) {
    for (;;) {
      int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) return;
      int s = connect_loopback(target);
      if (s < 0) {
        close(c);
        continue;
      }
      fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
      if (rate.load() > 0) shrink_buffers(c), shrink_buffers(s);
      auto l = std::make_unique<Link>();
      l->client = c, l->server = s;
      l->up.from = c, l->up.to = s;
      l->down.from = s, l->down.to = c;
      links.push_back(std::move(l));
      accepted++;
    }
  }

  void read_way(Way &w, Clock::time_point now) {
    uint8_t buf[16384];
    while (w.queued < window) {
      ssize_t n = recv(w.from, buf, std::min(sizeof buf, window - w.queued), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        w.ended = true;
        return;
      }
      if (n < 0) return;
      w.queue.push_back({now + delay, std::vector<uint8_t>(buf, buf + n)});
      w.queued += (size_t)n;
    }
  }

  /* False when the far side is gone. */
  bool write_way(Way &w, Clock::time_point now, double elapsed_s) {
    const double rate = this->rate.load();
    if (rate > 0) w.credit = std::min(w.credit + rate * elapsed_s, rate / 20 + 16384);
    while (!w.queue.empty() && w.queue.front().due <= now) {
      Chunk &c = w.queue.front();
      size_t want = c.bytes.size() - c.sent;
      if (rate > 0) want = std::min(want, (size_t)std::max(0.0, w.credit));
      if (want == 0) return true;
      ssize_t n = send(w.to, c.bytes.data() + c.sent, want, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      c.sent += (size_t)n;
      w.queued -= (size_t)n;
      if (rate > 0) w.credit -= (double)n;
      if (c.sent == c.bytes.size()) w.queue.pop_front();
      if ((size_t)n < want) return true;
    }
    return true;
  }

  void run() {
    std::vector<std::unique_ptr<Link>> links;
    Clock::time_point last = Clock::now();
    while (!stop) {
      std::vector<pollfd> p{{listen_fd, POLLIN, 0}};
      for (auto &l : links) {
        p.push_back({l->client, (short)(l->up.queued < window ? POLLIN : 0), 0});
        p.push_back({l->server, (short)(l->down.queued < window ? POLLIN : 0), 0});
      }
      poll(p.data(), p.size(), 2);
      Clock::time_point now = Clock::now();
      double elapsed = std::chrono::duration<double>(now - last).count();
      last = now;
      const short ready = POLLIN | POLLHUP | POLLERR;
      for (size_t i = 0; i < links.size(); i++) { /* the links polled: those taken below come next round */
        if (p[1 + 2 * i].revents & ready) read_way(links[i]->up, now);
        if (p[2 + 2 * i].revents & ready) read_way(links[i]->down, now);
      }
      if (p[0].revents & POLLIN) take_new(links);
      std::vector<std::unique_ptr<Link>> kept;
      for (auto &l : links) {
        bool up = write_way(l->up, now, elapsed), down = write_way(l->down, now, elapsed);
        /* A side that ended is passed on once what it sent before has gone through. */
        bool done = !up || !down || (l->up.ended && l->up.queue.empty()) || (l->down.ended && l->down.queue.empty());
        if (!done) kept.push_back(std::move(l));
      }
      links = std::move(kept);
    }
  }
};

}  // namespace coretest
