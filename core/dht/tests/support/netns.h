/* A private network namespace for tests whose cores open the DHT: only lo, up, with 10.77.0.1/32
 * added, so cores bind 0.0.0.0 as in production and no datagram can leave the machine. */
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace coretest {

/* Not loopback, so the DHT's filter of martian addresses is the one a real node runs. */
inline constexpr const char *kNetnsAddress = "10.77.0.1";

inline bool write_proc(const char *path, const std::string &text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
  close(fd);
  return ok;
}

/* True when the namespace the process sits in has no interface but lo. /sys/class/net would show
 * the host's interfaces, so this reads the process's own view. */
inline bool netns_only_lo() {
  std::ifstream f("/proc/self/net/dev");
  std::stringstream text;
  text << f.rdbuf();
  std::string dev = text.str();
  if (dev.empty()) return false;
  size_t pos = 0;
  int line = 0, interfaces = 0;
  while (pos < dev.size()) {
    size_t end = dev.find('\n', pos);
    if (end == std::string::npos) end = dev.size();
    std::string l = dev.substr(pos, end - pos);
    pos = end + 1;
    if (line++ < 2 || l.empty()) continue; /* two header lines */
    size_t colon = l.find(':');
    if (colon == std::string::npos) return false;
    std::string name = l.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") return false;
    interfaces++;
  }
  return interfaces == 1;
}

inline std::string netns_failure(const char *what) { return std::string(what) + ": " + strerror(errno); }

/* Moves the process into a fresh network namespace (as root, else inside a new user namespace that
 * maps the caller to root), brings lo up and adds kNetnsAddress/32. Call it before any thread
 * exists; later calls return the first call's answer. "" on success, else why the test must skip. */
inline std::string enter_private_netns() {
  static bool done = false;
  static std::string answer;
  if (done) return answer;
  done = true;
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (uid == 0) {
    if (unshare(CLONE_NEWNET) != 0) return answer = netns_failure("unshare(CLONE_NEWNET)");
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return answer = netns_failure("unshare(CLONE_NEWUSER|CLONE_NEWNET)");
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
      return answer = netns_failure("writing the user namespace's id maps");
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer = netns_failure("socket");
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    answer = netns_failure("SIOCGIFFLAGS lo");
  } else {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) answer = netns_failure("bringing lo up");
  }
  if (answer.empty()) {
    /* An alias label adds a second address instead of replacing 127.0.0.1. */
    struct ifreq a;
    memset(&a, 0, sizeof a);
    strncpy(a.ifr_name, "lo:1", IFNAMSIZ - 1);
    struct sockaddr_in *sin = (struct sockaddr_in *)&a.ifr_addr;
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, kNetnsAddress, &sin->sin_addr);
    if (ioctl(fd, SIOCSIFADDR, &a) != 0) {
      answer = netns_failure("adding the test address to lo");
    } else {
      inet_pton(AF_INET, "255.255.255.255", &sin->sin_addr);
      if (ioctl(fd, SIOCSIFNETMASK, &a) != 0) answer = netns_failure("setting the test address's mask");
    }
  }
  close(fd);
  if (answer.empty() && !netns_only_lo()) answer = "the new namespace shows interfaces beside lo";
  return answer;
}

}  // namespace coretest
