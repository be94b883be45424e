/* Other local users stay out of the node: the owner lookup of loopback TCP connections, and a core
 * whose tcp transport, legacy port and unix socket refuse a throw-away user while its owner logs in. */
#include <gtest/gtest.h>

#include <grp.h>
#include <net/if.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <functional>

#include "core/local_owner.h"
#include "core/tests/app_client.h"

namespace app_local_users_test {

namespace {

using namespace appclient;

// ---- the socket tables ----

/* An address as /proc/net/tcp prints it: each 32-bit word as the number it is in memory. */
std::string table_hex(const uint8_t *bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i += 4) {
    uint32_t w;
    memcpy(&w, bytes + i, 4);
    char word[9];
    snprintf(word, sizeof word, "%08X", w);
    out += word;
  }
  return out;
}

std::string v4(const char *dotted, uint16_t port) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  char p[8];
  snprintf(p, sizeof p, ":%04X", port);
  return table_hex((const uint8_t *)&a, 4) + p;
}

std::string v6(const char *text, uint16_t port) {
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  char p[8];
  snprintf(p, sizeof p, ":%04X", port);
  return table_hex(a.s6_addr, 16) + p;
}

std::string line(const std::string &own, const std::string &other, const char *state, unsigned uid,
                 unsigned long inode) {
  char buf[512];
  snprintf(buf, sizeof buf, "   7: %s %s %s 00000000:00000000 00:00000000 00000000 %5u        0 %lu 1 0000000000000000 20 4 30 10 -1\n",
           own.c_str(), other.c_str(), state, uid, inode);
  return buf;
}

tcp_endpoint endpoint(const char *dotted, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, dotted, &a.sin_addr);
  a.sin_port = htons(port);
  tcp_endpoint e;
  tcp_endpoint_from_ipv4(&a, &e);
  return e;
}

TEST(TcpOwner, TableLines) {
  const tcp_endpoint client = endpoint("127.0.0.1", 54321), core = endpoint("127.0.0.1", 9094);
  struct Case {
    const char *what;
    std::string text;
    int found;
    uint32_t uid;
  };
  const Case cases[] = {
      {"the client's socket", line(v4("127.0.0.1", 54321), v4("127.0.0.1", 9094), "01", 1001, 4242), 1, 1001},
      {"the core's own end of it", line(v4("127.0.0.1", 9094), v4("127.0.0.1", 54321), "01", 0, 4243), 0, 0},
      {"closed, waiting out its time", line(v4("127.0.0.1", 54321), v4("127.0.0.1", 9094), "06", 0, 0), 0, 0},
      {"another client port", line(v4("127.0.0.1", 54322), v4("127.0.0.1", 9094), "01", 1001, 4244), 0, 0},
      {"another loopback address", line(v4("127.0.0.2", 54321), v4("127.0.0.1", 9094), "01", 1001, 4245), 0, 0},
      {"an IPv6 socket on the mapped address",
       line(v6("::ffff:127.0.0.1", 54321), v6("::ffff:127.0.0.1", 9094), "01", 1002, 4246), 1, 1002},
      {"an IPv6 socket on ::1", line(v6("::1", 54321), v6("::1", 9094), "01", 1003, 4247), 0, 0},
      {"the header", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n",
       0, 0},
      {"an address of 7 digits", "   7: 100007F:D431 0100007F:2386 01 00000000:00000000 00:00000000 00000000  1001 0 1 1\n",
       0, 0},
      {"cut short", "   7: 0100007F:D431 0100007F:2386 01\n", 0, 0},
  };
  for (const Case &c : cases) {
    uint32_t uid = 77777;
    EXPECT_EQ(tcp_table_line_owner(c.text.c_str(), &client, &core, &uid), c.found) << c.what << "\n" << c.text;
    if (c.found) {
      EXPECT_EQ(uid, c.uid) << c.what;
    }
  }
}

/* The kernel's own tables, read for real: IPv4 and IPv6 clients of a loopback listener are found,
 * and belong to this process's user. */
TEST(TcpOwner, FindsTheOwnerOfLiveLoopbackConnections) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, (sockaddr *)&a, sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof a;
  getsockname(listener, (sockaddr *)&a, &length);
  for (int family : {AF_INET, AF_INET6}) {
    int client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    int rc;
    if (family == AF_INET) {
      rc = connect(client, (sockaddr *)&a, sizeof a);
    } else {
      sockaddr_in6 m{};
      m.sin6_family = AF_INET6;
      m.sin6_port = a.sin_port;
      inet_pton(AF_INET6, "::ffff:127.0.0.1", &m.sin6_addr);
      rc = connect(client, (sockaddr *)&m, sizeof m);
    }
    ASSERT_EQ(rc, 0) << family;
    int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    uint32_t uid = 77777;
    EXPECT_EQ(tcp_peer_owner(accepted, &uid), 0) << family;
    EXPECT_EQ(uid, (uint32_t)geteuid()) << family;
    // Once the client is gone its end cannot be attributed.
    close(client);
    EXPECT_TRUE(coretest::wait_until([&] { return tcp_peer_owner(accepted, &uid) != 0; }, 2000, 10)) << family;
    close(accepted);
  }
  close(listener);
}

// ---- a second user on the machine ----

/* A system user made for one test and removed after it; `reason` says why there is none. */
struct ThrowawayUser {
  std::string name, reason;
  uid_t uid = 0;
  gid_t gid = 0;
  bool made = false;

  ThrowawayUser() {
    if (geteuid() != 0) {
      reason = "making a second user needs root";
      return;
    }
    if (access("/usr/sbin/useradd", X_OK) != 0 || access("/usr/sbin/userdel", X_OK) != 0) {
      reason = "useradd/userdel are not installed";
      return;
    }
    name = "vorn-t" + std::to_string(getpid());
    std::string add = "/usr/sbin/useradd --system --no-create-home --user-group --shell /usr/sbin/nologin " + name +
                      " >/dev/null 2>&1";
    // Tests running side by side may hold the user database's lock for a moment.
    for (int attempt = 0; attempt < 20 && !made; attempt++) {
      made = system(add.c_str()) == 0;
      if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    struct passwd *pw = made ? getpwnam(name.c_str()) : nullptr;
    if (!pw) {
      reason = "useradd could not make " + name;
      return;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  ~ThrowawayUser() {
    if (!made) return;
    std::string del = "/usr/sbin/userdel " + name + " >/dev/null 2>&1";
    for (int attempt = 0; attempt < 20 && system(del.c_str()) != 0; attempt++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bool ok() const { return made && uid != 0; }
};

/* Where a client connects. */
struct Target {
  std::string unix_path;  // a unix socket, or else 127.0.0.1-style TCP
  std::string host = "127.0.0.1";
  uint16_t port = 0;
};

/* What one client run saw: whether it could connect at all, and every byte the core sent it. */
struct Seen {
  bool connected = false;
  int connect_errno = 0;
  Bytes bytes;
};

/* A client in a forked child, as `as_uid` (or this process's user when it is -1): connects, sends
 * the hello, an admin login, the ready answer and a "permissions" request in one go, and reports
 * what came back until the core closed or two frames arrived. */
Seen run_client(const Target &t, int as_uid, gid_t as_gid) {
  Bytes out{'V', '.', 0x2A};
  for (const Bytes &f : {frame(login_payload("intruder", true, vsid_of("intruder"))),
                         frame(encode(Map({{"ready", Bool(true)}}))), frame(request("permissions", 5))})
    out.insert(out.end(), f.begin(), f.end());
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    if (as_uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(as_gid) != 0 || setuid((uid_t)as_uid) != 0)) _exit(3);
    int fd;
    int rc;
    if (!t.unix_path.empty()) {
      fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      strncpy(a.sun_path, t.unix_path.c_str(), sizeof a.sun_path - 1);
      rc = connect(fd, (sockaddr *)&a, sizeof a);
    } else {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, t.host.c_str(), &a.sin_addr);
      a.sin_port = htons(t.port);
      rc = connect(fd, (sockaddr *)&a, sizeof a);
    }
    if (rc != 0) {
      int e = errno;
      if (write(report[1], &e, sizeof e) != (ssize_t)sizeof e) _exit(4);
      _exit(1);
    }
    int none = 0;
    if (write(report[1], &none, sizeof none) != (ssize_t)sizeof none) _exit(4);
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != (ssize_t)out.size()) _exit(0);
    uint8_t in[65536];
    size_t got = 0;
    int frames = 0;
    for (int waited = 0; waited < 10000 && frames < 2 && got < sizeof in;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        waited += 100;
        continue;
      }
      ssize_t n = recv(fd, in + got, sizeof in - got, 0);
      if (n <= 0) break;
      got += (size_t)n;
      frames = 0;
      for (size_t at = 0; at + 5 <= got; frames++) {
        size_t len = (size_t)in[at + 1] << 24 | (size_t)in[at + 2] << 16 | (size_t)in[at + 3] << 8 | in[at + 4];
        if (at + 5 + len > got) break;
        at += 5 + len;
      }
    }
    if (write(report[1], in, got) != (ssize_t)got) _exit(4);
    _exit(0);
  }
  close(report[1]);
  Seen seen;
  Bytes all;
  uint8_t buf[4096];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) > 0) all.insert(all.end(), buf, buf + n);
  close(report[0]);
  waitpid(pid, nullptr, 0);
  if (all.size() < sizeof(int)) return seen;
  memcpy(&seen.connect_errno, all.data(), sizeof(int));
  seen.connected = seen.connect_errno == 0;
  seen.bytes.assign(all.begin() + sizeof(int), all.end());
  return seen;
}

/* The frames in what a client saw, as diagnostic texts. */
std::vector<std::string> frames_of(const Bytes &bytes) {
  std::vector<std::string> out;
  for (size_t at = 0; at + 5 <= bytes.size();) {
    size_t len = (size_t)bytes[at + 1] << 24 | (size_t)bytes[at + 2] << 16 | (size_t)bytes[at + 3] << 8 | bytes[at + 4];
    if (at + 5 + len > bytes.size()) break;
    out.push_back(diag(Bytes(bytes.begin() + (long)at + 5, bytes.begin() + (long)(at + 5 + len))));
    at += 5 + len;
  }
  return out;
}

const std::vector<std::string> kOwnerSees = {"{_ \"type\":\"signal\",\"signal\":\"ready\"}",
                                             "{_ \"data\":{_ \"admin\":true,\"identities\":[_ ]},\"ack\":5}"};

/* The core's line about a refused connection; a TCP client's port is not known here, so its line is
 * matched from the address on. */
std::string refusal(const std::string &from, uid_t uid) {
  return "App connection from " + from + " refused: it belongs to user " + std::to_string(uid) +
         ", not to the core's user " + std::to_string(geteuid());
}

bool logged(const std::string &log, const std::string &from, uid_t uid) {
  std::string want = refusal(from, uid);
  if (from.back() != ':') return log.find(want) != std::string::npos;
  std::string rest = want.substr(want.find(" refused"));
  for (size_t at = log.find(want.substr(0, want.find(" refused"))); at != std::string::npos;
       at = log.find(from, at + 1)) {
    size_t end = log.find('\n', at);
    std::string one = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (one.find(rest) != std::string::npos) return true;
  }
  return false;
}

struct Row {
  const char *what;
  Target target;
  const CoreProc *core;
  std::string from;  // how the core names the other user's connection; "" when it never sees it
  std::function<void()> before = nullptr;
};

/* Each row: the other user is refused (and the core says so when it sees them), then the owner's
 * client still logs in and is admin at its request. */
void check_rows(const ThrowawayUser &user, const std::vector<Row> &rows) {
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    if (r.before) r.before();
    size_t log_before = r.core->log().size();
    Seen other = run_client(r.target, (int)user.uid, user.gid);
    bool seen_by_core = !r.from.empty();
    EXPECT_EQ(other.connected, seen_by_core) << strerror(other.connect_errno);
    if (!seen_by_core) {
      EXPECT_EQ(other.connect_errno, EACCES) << strerror(other.connect_errno);
    }
    EXPECT_TRUE(other.bytes.empty()) << "the other user was served: " << diag(other.bytes);
    if (seen_by_core) {
      EXPECT_TRUE(coretest::wait_until([&] { return logged(r.core->log().substr(log_before), r.from, user.uid); },
                                       5000, 20))
          << refusal(r.from, user.uid) << "\n" << r.core->log();
    }
    Seen owner = run_client(r.target, -1, 0);
    ASSERT_TRUE(owner.connected) << strerror(owner.connect_errno);
    EXPECT_EQ(frames_of(owner.bytes), kOwnerSees) << r.core->log();
  }
}

TEST(LocalUsers, AnotherUserIsRefusedOnEveryListeningTransportAndTheOwnerIsServed) {
  ThrowawayUser user;
  if (!user.ok()) GTEST_SKIP() << "no second user for this test: " << user.reason;
  TempDir dir, legacy_dir;
  // Others may pass through the directory: the socket's own mode has to keep them out.
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  std::string sock = dir.file("app.sock");
  uint16_t tcp = free_tcp_port(), legacy = free_tcp_port();
  CoreProc transports, old_style;
  transports.start(dir.path, {"-b", "-l", "-p", std::to_string(free_tcp_port()), "-t", "unix:" + sock, "-t",
                              "tcp:" + std::to_string(tcp)});
  old_style.start(legacy_dir.path, {"-b", "-l", "-p", std::to_string(free_tcp_port()), "-a", std::to_string(legacy)});
  ASSERT_TRUE(Conn::tcp(tcp).ok()) << transports.log();
  ASSERT_TRUE(Conn::tcp(legacy).ok()) << old_style.log();
  ASSERT_TRUE(coretest::wait_until([&] { return access(sock.c_str(), F_OK) == 0; }));
  struct stat st;
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  check_rows(user, {
      {"tcp transport", Target{"", "127.0.0.1", tcp}, &transports, "127.0.0.1:"},
      {"legacy port", Target{"", "127.0.0.1", legacy}, &old_style, "127.0.0.1:"},
      {"unix socket as the core made it", Target{sock}, &transports, ""},
      // Should the socket ever be reachable (its mode changed by hand), the core still looks at who connected.
      {"unix socket opened to everyone", Target{sock}, &transports, sock, [&] { chmod(sock.c_str(), 0666); }},
  });
}

/* Brings the loopback of this process's fresh network namespace up. */
bool loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

/* With "-g" the app listeners take any address; inside a network namespace of its own, this test
 * shows that a local user is still refused, on the loopback and on another address of this host. */
TEST(LocalUsers, AnyAddressStillRefusesAnotherLocalUser) {
  ThrowawayUser user;
  if (!user.ok()) GTEST_SKIP() << "no second user for this test: " << user.reason;
  if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of its own: " << strerror(errno);
  ASSERT_TRUE(loopback_up());
  if (system("/usr/sbin/ip addr add 10.77.0.1/32 dev lo >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "could not add 10.77.0.1 inside the namespace";
  TempDir dir, legacy_dir;
  uint16_t tcp = free_tcp_port(), legacy = free_tcp_port();
  CoreProc transports, old_style;
  transports.start(dir.path, {"-b", "-l", "-g", "-p", std::to_string(free_tcp_port()), "-t", "tcp:" + std::to_string(tcp)});
  old_style.start(legacy_dir.path, {"-b", "-l", "-g", "-p", std::to_string(free_tcp_port()), "-a", std::to_string(legacy)});
  ASSERT_TRUE(Conn::tcp(tcp).ok()) << transports.log();
  ASSERT_TRUE(Conn::tcp(legacy).ok()) << old_style.log();
  check_rows(user, {
      {"tcp transport on the loopback", Target{"", "127.0.0.1", tcp}, &transports, "127.0.0.1:"},
      {"tcp transport on 10.77.0.1", Target{"", "10.77.0.1", tcp}, &transports, "10.77.0.1:"},
      {"legacy port on the loopback", Target{"", "127.0.0.1", legacy}, &old_style, "127.0.0.1:"},
      {"legacy port on 10.77.0.1", Target{"", "10.77.0.1", legacy}, &old_style, "10.77.0.1:"},
  });
}

}  // namespace

}  // namespace app_local_users_test
