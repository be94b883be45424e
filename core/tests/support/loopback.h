/* Loopback TCP for tests and benchmarks: finding a port for a core to listen on, and connecting to
 * one, with nothing but the socket calls. */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <random>

namespace coretest {

/* A port the kernel hands out on 127.0.0.1, free at the moment of asking. */
inline uint16_t kernel_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (sockaddr *)&a, sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, (sockaddr *)&a, &len);
  close(fd);
  return ntohs(a.sin_port);
}

/* True when a TCP listener could bind the port on every address, as the core does. */
inline bool tcp_port_free(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  bool ok = bind(fd, (sockaddr *)&a, sizeof a) == 0;
  close(fd);
  return ok;
}

/* A port free now, chosen at random outside the kernel's ephemeral range: a port the kernel hands
 * out (bind to 0) is soon handed to some test's outgoing connection, which then keeps the core
 * from binding it. Falls back to the kernel's choice when no such range is left. */
inline uint16_t free_tcp_port() {
  unsigned lo = 32768, hi = 60999;
  if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    unsigned a = 0, b = 0;
    if (fscanf(f, "%u %u", &a, &b) == 2 && a <= b && b <= 65535) lo = a, hi = b;
    fclose(f);
  }
  unsigned first = 0, count = 0;
  if (lo > 11024) first = 10000, count = lo - 10000;
  if (65535 - hi > count) first = hi + 1, count = 65535 - hi;
  static std::mutex m;
  static std::mt19937 rng(std::random_device{}() ^ (unsigned)getpid());
  for (int attempt = 0; count >= 1024 && attempt < 200; attempt++) {
    uint16_t port;
    {
      std::lock_guard<std::mutex> lock(m);
      port = (uint16_t)(first + rng() % count);
    }
    if (tcp_port_free(port)) return port;
  }
  return kernel_tcp_port();
}

/* A TCP connection to 127.0.0.1:port, or -1; from another loopback address (127.0.0.2 …, all
 * local on Linux) when `from` is given in host order, as a second machine would be. */
inline int connect_loopback(uint16_t port, in_addr_t from = INADDR_ANY) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (from != INADDR_ANY) {
    a.sin_addr.s_addr = htonl(from);
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0) {
      close(fd);
      return -1;
    }
  }
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace coretest
