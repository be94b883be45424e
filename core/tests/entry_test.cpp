/* The vorn-core executable run as a process: usage and option errors, start-up lines, the peer
 * listener (TCP only), ending on signals, and a loop that survives accept failures and high descriptors. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/tests/support/core_process.h"

namespace entry_test {

namespace {

// The usage test looks for this same path in the printed text, so the child has to run under it as
// its program name.
const char *kCore = VORN_BINARY_DIR "/core/vorn-core";

using coretest::connect_loopback;
using coretest::free_tcp_port;

// One vorn-core child in its own temporary directory; killed in the destructor if still running.
struct CoreProcess {
  pid_t pid = -1;
  // The read ends of the child's two pipes; -1 means not opened yet, which the destructor checks
  // before closing.
  int out = -1, err = -1;
  std::string out_text, err_text;
  std::string dir;
  // The raw waitpid() status, meaningful only once `exited` is true; read it through WIFEXITED,
  // WTERMSIG and the like.
  int status = 0;
  // Set once the child has been reaped. From then on its pid must not be waited for or signalled
  // again, since the kernel may give the number to another process.
  bool exited = false;

  // fill_fds: occupy every descriptor from 3 up to this one before exec, so the core's own
  // sockets get numbers above it.
  void start(const std::vector<std::string> &args, int fill_fds = 0) {
    char tmpl[] = "/tmp/vorn-core-test-XXXXXX";
    // The ASSERT macros return from the function they stand in, which is why start() returns void.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    int o[2], e[2];
    ASSERT_EQ(pipe2(o, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(e, O_CLOEXEC), 0);
    coretest::ChildStreams streams;
    streams.out = o[1];
    streams.err = e[1];
    streams.fill_fds = fill_fds;
    pid = coretest::spawn_core(dir, args, streams);
    ASSERT_GE(pid, 0);
    // With the parent's copies of the write ends closed, the read ends can report end of file once
    // the child is gone.
    close(o[1]);
    close(e[1]);
    out = o[0];
    err = e[0];
    // pump() reads until nothing is left; on a blocking pipe that last read would hang for as long
    // as the child lives and stays quiet.
    fcntl(out, F_SETFL, O_NONBLOCK);
    fcntl(err, F_SETFL, O_NONBLOCK);
  }

  // Waits up to `ms` for output on either stream, then drains both into the text fields. Every
  // wait goes through here, so the child cannot stall on a full pipe while a test waits for
  // something else.
  void pump(int ms) {
    pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    if (poll(p, 2, ms) <= 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) out_text.append(buf, (size_t)n);
    while ((n = read(err, buf, sizeof buf)) > 0) err_text.append(buf, (size_t)n);
  }

  // Checks the predicate, then pumps for at most 50 ms, and repeats until the deadline. The
  // predicate may therefore look at collected output or at outside state such as /proc. One that
  // is always false makes a timed pause that still drains the pipes.
  template <class Pred>
  bool wait_until(Pred pred, int timeout_ms = coretest::kWaitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      pump(50);
    }
    // The last pump may have brought the awaited text just as time ran out, so the predicate gets
    // one more look.
    return pred();
  }

  bool wait_for_out(const std::string &text, int timeout_ms = coretest::kWaitMs) {
    return wait_until([&] { return out_text.find(text) != std::string::npos; }, timeout_ms);
  }

  // Reaps the child as a side effect: with WNOHANG, waitpid() returns 0 while it runs and its pid
  // once it has ended, and that one call fills in `status`. Later calls answer from `exited`.
  bool alive() {
    if (exited) return false;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) exited = true;
    return !exited;
  }

  bool wait_exit(int timeout_ms = coretest::kWaitMs) {
    bool done = wait_until([&] { return !alive(); }, timeout_ms);
    // Output written between the last pump and the exit is still in the pipes; without this the
    // final error text could be missed.
    pump(0);
    return done;
  }

  // Calling alive() first reaps a child that has already ended, so no signal goes to a stale pid.
  // The blocking waitpid() after SIGKILL leaves no zombie and makes sure the process is gone
  // before its directory is removed.
  ~CoreProcess() {
    if (pid > 0 && alive()) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// Without a transport the core would open the legacy app listener on the fixed port 9094.
std::vector<std::string> quiet_args(uint16_t port) { return {"-b", "-l", "-p", std::to_string(port), "-t", "inproc"}; }

// ---- options ----

TEST(CoreOptions, UsageBlockListsEveryOptionInOrder) {
  CoreProcess core;
  auto args = quiet_args(free_tcp_port());
  args.push_back("-h");
  core.start(args);
  ASSERT_TRUE(core.wait_exit());
  ASSERT_TRUE(WIFEXITED(core.status));
  EXPECT_EQ(WEXITSTATUS(core.status), 1);
  const std::string &text = core.out_text;
  size_t at = text.find(std::string("Vorn Core 332c\n\n  Usage: ") + kCore + " [options]\n");
  ASSERT_NE(at, std::string::npos) << text;
  const char *in_order[] = {"-b don't broadcast own uid over local discovery",
                            "-l don't listen to local discovery broadcasts",
                            "-s start accepting incoming connections (\"server\" mode)",
                            "-p <port> listen for incoming connections at this TCP port",
                            "-r connect to a relay server, for accepting incoming connections via the relay.",
                            "-g bind api to 0.0.0.0",
                            "-a <port> start \"App TCP\" interface server at port (legacy)",
                            "-t <transport> app transport: tcp:<port>, unix:<path>, or stdio",
                            "(can be specified multiple times for multiple transports)",
                            "Examples: -t tcp:9094 -t unix:/tmp/vorn.sock",
                            "-d <port> initialize DHT on specified UDP port (0 = random)",
                            "-B <host:port> bootstrap DHT from specified node",
                            "-S <port> start STUN server on specified UDP port (0 = random, 3478 = standard)",
                            "-T <host:port> use this STUN server for ICE (",
                            "Direct client connection:",
                            "-c <ip_addr> open a direct client connection to this IP addr",
                            "-C <port> use specified TCP destination port when connecting as direct client",
                            "-R <alias> The remote party's alias name (in local contact DB)"};
  // Each search starts where the previous entry was found, so an entry that appears only earlier
  // in the text counts as missing. That is what checks the order.
  for (const char *line : in_order) {
    size_t next = text.find(line, at);
    ASSERT_NE(next, std::string::npos) << "missing or out of order: " << line;
    at = next;
  }
  // The two leading blanks keep a hyphen inside a word from matching.
  EXPECT_EQ(text.find("  -i"), std::string::npos);
  EXPECT_EQ(text.find("  -h"), std::string::npos);
}

TEST(CoreOptions, EachInvalidOptionEndsTheProcessWithItsOwnText) {
  struct Case {
    std::vector<std::string> args;
    bool on_stderr;
    std::string text;
  };
  const std::string unknown_bogus =
      "Error: Unknown transport spec 'bogus'\n  Supported: tcp:<port>, unix:<path>, stdio, inproc\n";
  // In the transport-limit case the `inproc` from quiet_args counts too: with tcp:1, unix and
  // inproc:2 that makes four, so tcp:2 is already the one too many. `inprocs` shows that starting
  // with a known name is not enough.
  const Case cases[] = {
      {{"-B", "x"}, false, "Invalid bootstrap format, expected host:port\n"},
      {{"-T", "x"}, false, "Invalid -T format, expected host:port\n"},
      {{"-c", "1.2.3"}, false, "Invalid IP address format\n"},
      {{"-c", "300.1.1.1"}, false, "Invalid IP address format\n"},
      {{"-t", "bogus"}, false, unknown_bogus},
      {{"-t", "inprocs"}, false, "Error: Unknown transport spec 'inprocs'\n"},
      {{"-t", "tcp:1", "-t", "unix:/nowhere/a", "-t", "inproc:2", "-t", "tcp:2", "-t", "tcp:3"},
       false,
       "Error: Maximum 4 transports supported\n"},
      {{"-z"}, false, "Vorn Core 332c\n"},
      // With the stdio transport every printed line goes to standard error, from the first one.
      {{"-t", "stdio", "-B", "x"}, true, "Invalid bootstrap format, expected host:port\n"},
  };
  for (const Case &c : cases) {
    CoreProcess core;
    auto args = quiet_args(free_tcp_port());
    args.insert(args.end(), c.args.begin(), c.args.end());
    core.start(args);
    ASSERT_TRUE(core.wait_exit()) << c.args[0];
    ASSERT_TRUE(WIFEXITED(core.status)) << c.args[0];
    EXPECT_EQ(WEXITSTATUS(core.status), 1) << c.args[0];
    const std::string &where = c.on_stderr ? core.err_text : core.out_text;
    // The modulo keeps the index in range: `-z` stands alone, so 1 % 1 gives 0 and the option is
    // printed twice, while longer cases give 1 and show the value.
    EXPECT_NE(where.find(c.text), std::string::npos) << c.args[0] << " " << c.args[1 % c.args.size()]
                                                     << "\nstdout: " << core.out_text << "\nstderr: " << core.err_text;
    if (c.on_stderr) {
      EXPECT_EQ(core.out_text, "");
      // `-b` comes before `-t stdio` on the command line, yet its line is expected on standard
      // error as well, so the stream has to be settled before the options print anything.
      EXPECT_NE(core.err_text.find("Nearby broadcast disabled"), std::string::npos);
    }
  }
}

// ---- a running core ----

struct SocketEntry {
  unsigned long inode;
  unsigned port;
  unsigned state;
  unsigned long rx_queue;
};

// Parses one table under /proc/<pid>/net. It covers the whole network namespace of that process,
// not just its own sockets, so callers must match the inodes against socket_fds().
std::vector<SocketEntry> read_sockets(pid_t pid, const char *table) {
  std::vector<SocketEntry> out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/net/" + table);
  std::string line;
  // The first line holds the column titles.
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st, queues, tr, retr, uid, timeout;
    unsigned long inode = 0;
    in >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
    SocketEntry e{};
    e.inode = inode;
    // Address and port are both hexadecimal: `0100007F:2386` gives 0x2386, which is port 9094.
    e.port = (unsigned)std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
    e.state = (unsigned)std::stoul(st, nullptr, 16);
    // The column is `tx:rx`. For a listening TCP socket the second number is the count of
    // connections waiting to be accepted, which listener() returns as the backlog.
    e.rx_queue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    out.push_back(e);
  }
  return out;
}

// Socket inodes held by the process, with the descriptor number of each.
std::vector<std::pair<int, unsigned long>> socket_fds(pid_t pid) {
  std::vector<std::pair<int, unsigned long>> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // A descriptor can be closed between the listing and the readlink; that sets `ec` and the
    // entry is skipped, as are files and pipes.
    if (ec || target.rfind("socket:[", 0) != 0) continue;
    // The target looks like `socket:[12345]`: eight characters are skipped and stoul stops at the
    // bracket.
    out.push_back({std::stoi(entry.path().filename().string()), std::stoul(target.substr(8))});
  }
  return out;
}

// The LISTEN state as the TCP tables number it.
const unsigned kListen = 0x0A;

// The process's listening socket on the port: {fd, backlog}, or fd -1.
std::pair<int, unsigned long> listener(pid_t pid, uint16_t port) {
  // A listener bound to an IPv6 address appears only in tcp6, even when it takes IPv4 connections
  // too, so both tables are searched.
  for (const char *table : {"tcp", "tcp6"})
    for (const SocketEntry &e : read_sockets(pid, table))
      for (auto [fd, inode] : socket_fds(pid))
        if (inode == e.inode && e.port == port && e.state == kListen) return {fd, e.rx_queue};
  return {-1, 0};
}

void start_and_wait_ready(CoreProcess &core, uint16_t port, int fill_fds = 0) {
  core.start(quiet_args(port), fill_fds);
  // The ICE line is the last start-up line; the loop runs right after it.
  ASSERT_TRUE(core.wait_until([&] { return core.out_text.find("ICE") != std::string::npos && listener(core.pid, port).first >= 0; }))
      << core.out_text << core.err_text;
}

TEST(CoreRunning, ListensOnItsTcpPortOnlyAndPrintsStartUpInOrder) {
  uint16_t port = free_tcp_port();
  CoreProcess core;
  start_and_wait_ready(core, port);
  const std::string &text = core.out_text;
  size_t b = text.find("Nearby broadcast disabled\n");
  size_t l = text.find("Nearby listen disabled\n");
  size_t utp = text.find("uTP");
  size_t ice = text.find("ICE");
  // `ice` needs no such check, because start_and_wait_ready() has already required that text.
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(l, std::string::npos);
  ASSERT_NE(utp, std::string::npos);
  EXPECT_LT(b, l);
  EXPECT_LT(l, utp);
  EXPECT_LT(utp, ice);

  auto fds = socket_fds(core.pid);
  std::set<unsigned long> inodes;
  for (auto [fd, inode] : fds) inodes.insert(inode);
  int tcp_listeners = 0;
  for (const char *table : {"tcp", "tcp6"})
    for (const SocketEntry &e : read_sockets(core.pid, table))
      if (inodes.count(e.inode) && e.state == kListen) {
        tcp_listeners++;
        EXPECT_EQ(e.port, port);
      }
  // Any additional listener, such as the legacy app one, would raise this count.
  EXPECT_EQ(tcp_listeners, 1);
  for (const char *table : {"udp", "udp6"})
    for (const SocketEntry &e : read_sockets(core.pid, table))
      EXPECT_EQ(inodes.count(e.inode), 0u) << "UDP socket on port " << e.port;
  EXPECT_TRUE(core.alive());
}

TEST(CoreRunning, InterruptAndTerminateEndTheProcess) {
  for (int sig : {SIGINT, SIGTERM}) {
    uint16_t port = free_tcp_port();
    CoreProcess core;
    start_and_wait_ready(core, port);
    // Still running a few loop passes later.
    core.pump(300);
    ASSERT_TRUE(core.alive());
    kill(core.pid, sig);
    ASSERT_TRUE(core.wait_exit()) << strsignal(sig);
    // The process must die of the signal itself; a handler that ended in a normal exit would fail
    // here.
    EXPECT_TRUE(WIFSIGNALED(core.status) && WTERMSIG(core.status) == sig) << strsignal(sig);
  }
}

// User plus system time of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses and may itself hold blanks or parentheses,
  // so the split is at the last `)`. Skipping `) ` leaves field 3, the state, as the first one
  // read, hence the loop starts at 3.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST(CoreRunning, AcceptFailureIsLoggedAndTheCoreServesOn) {
  uint16_t port = free_tcp_port();
  CoreProcess core;
  start_and_wait_ready(core, port);
  std::set<int> open_fds;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(core.pid) + "/fd"))
    open_fds.insert(std::stoi(entry.path().filename().string()));
  int lowest_free = 0;
  while (open_fds.count(lowest_free)) lowest_free++;

  // No descriptor left for the core: accept() fails with EMFILE.
  struct rlimit old_limit, tight;
  ASSERT_EQ(prlimit(core.pid, RLIMIT_NOFILE, nullptr, &old_limit), 0);
  // Only the soft limit is lowered; the hard limit stays, so the old value can be put back without
  // privileges.
  tight = old_limit;
  // The limit bounds descriptor numbers, not how many are open. With 0, 1, 2, 3 and 5 open the
  // lowest free number is 4; a limit of 4 refuses every new descriptor, while 5 keeps working.
  tight.rlim_cur = (rlim_t)lowest_free;
  ASSERT_EQ(prlimit(core.pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  // The kernel completes the handshake and queues the connection by itself, so connecting succeeds
  // although the core cannot accept.
  int client = connect_loopback(port);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(core.wait_until([&] { return core.err_text.find("on accept") != std::string::npos; }))
      << core.err_text;
  // Waiting for descriptors must not spin: well under half a CPU second per second.
  long before = cpu_ticks(core.pid);
  // Lets one second pass while still draining the log output.
  core.wait_until([] { return false; }, 1000);
  long used = cpu_ticks(core.pid) - before;
  // At the common 100 ticks per second this allows fewer than 50 ticks.
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "busy loop while accept() fails";
  EXPECT_TRUE(core.alive());
  EXPECT_EQ(listener(core.pid, port).second, 1u) << "the connection still waits to be accepted";

  // With descriptors back, the waiting connection is taken off the queue.
  ASSERT_EQ(prlimit(core.pid, RLIMIT_NOFILE, &old_limit, nullptr), 0);
  // No new client connects here, so the core has to come back to the queued connection on its own.
  EXPECT_TRUE(core.wait_until([&] { return listener(core.pid, port).second == 0; }));
  EXPECT_TRUE(core.alive());
  close(client);
}

TEST(CoreRunning, ServesDescriptorsAboveTheSelectLimit) {
  uint16_t port = free_tcp_port();
  CoreProcess core;
  // Descriptors 3 to 1100 are taken before exec, which puts the core's sockets above 1024, the
  // size of an fd_set.
  start_and_wait_ready(core, port, 1100);
  auto [fd, backlog] = listener(core.pid, port);
  ASSERT_GE(fd, 1024) << "the listener should sit above FD_SETSIZE";
  int client = connect_loopback(port);
  ASSERT_GE(client, 0);
  EXPECT_TRUE(core.wait_until([&] { return listener(core.pid, port).second == 0; }));
  // Gives the loop time to work with the accepted socket, whose number is high as well, before
  // checking that the core survived.
  core.pump(300);
  EXPECT_TRUE(core.alive()) << core.err_text;
  close(client);
}

}  // namespace

}  // namespace entry_test
