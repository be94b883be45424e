/* ICE agents in one process, driven only by vorn_ice_get_poll_fds, poll() and vorn_ice_process as
 * the core's loop drives them: gathering on loopback, connecting, datagrams, limits and teardown. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/hooks.h"
#include "core/ice.h"
#include "core/stun_server.h"
#include "core/tests/support/core_process.h"

namespace ice_test {

namespace {

using Clock = std::chrono::steady_clock;

// Runs ICE agents through a fixture whose drive() repeats loop passes until a condition holds or
// the time is up. connect_pair() carries the session descriptions from one agent to the other by
// hand, and the callbacks record states, candidates and datagrams in an Owner, which the
// conditions then read. The log text, the log hook, the address variable and the loop's poll
// function belong to the whole process, so SetUp and TearDown set or reset them around each test.
// The last test instead spawns a real core and measures its CPU time.
std::string &log_text() {
  static std::string t;
  return t;
}

// Keeps at most 1,023 characters of a message but returns vsnprintf's count, which is the full
// length before cutting.
int capture_log(const char *format, va_list args) {
  char buf[1024];
  int n = vsnprintf(buf, sizeof buf, format, args);
  log_text() += buf;
  return n;
}

/* What one agent's owner heard. */
struct Owner {
  // Null until the test stores an agent here; connected() allows for that, while listen() and
  // local_sdp() need one.
  vorn_ice_agent *agent = nullptr;
  std::vector<int> states;
  std::vector<std::string> candidates;
  bool gathered = false;
  // One string for each callback, so the tests can check datagram boundaries and order as well as
  // content.
  std::vector<std::string> received;

  static void on_state(vorn_ice_agent *, int state, void *user) { ((Owner *)user)->states.push_back(state); }
  static void on_candidate(vorn_ice_agent *, const char *line, void *user) {
    ((Owner *)user)->candidates.push_back(line);
  }
  static void on_gathered(vorn_ice_agent *, void *user) { ((Owner *)user)->gathered = true; }
  static void on_recv(vorn_ice_agent *, const uint8_t *data, size_t length, void *user) {
    ((Owner *)user)->received.emplace_back((const char *)data, length);
  }
  // Hands the agent this object's address, so the Owner must neither move nor go away while the
  // agent can still call back.
  void listen() { vorn_ice_set_callbacks(agent, on_state, on_candidate, on_gathered, on_recv, this); }
  // Completed counts too, since one agent may already have moved past connected by the time the
  // other gets there.
  bool connected() const {
    return agent && (agent->state == VORN_ICE_CONNECTED || agent->state == VORN_ICE_COMPLETED);
  }
  // A failure gives an empty string, which the callers notice because the address they search for
  // is not in it.
  std::string local_sdp() const {
    char sdp[VORN_ICE_SDP_SIZE];
    return vorn_ice_get_local_sdp(agent, sdp, sizeof sdp) == 0 ? std::string(sdp) : std::string();
  }
};

/* The descriptors this process has open. */
std::set<std::string> open_fds() {
  std::set<std::string> fds;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return fds;
  while (struct dirent *e = readdir(d)) {
    // Skips "." and ".." and the descriptor opendir itself uses, which exists only during this
    // listing.
    if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d)) continue;
    char target[512] = {0};
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    fds.insert(std::string(e->d_name) + " " + (n > 0 ? std::string(target, (size_t)n) : std::string("?")));
  }
  closedir(d);
  return fds;
}

class IceAgents : public ::testing::Test {
 protected:
  vorn_core core{};
  // The remaining bytes are zero, so the two ids differ in their first byte alone.
  uint8_t left[VORN_ID_LEN] = {1}, right[VORN_ID_LEN] = {2};

  void SetUp() override {
    /* Agents gather on loopback only; nothing here touches the machine's interfaces. */
    setenv(VORN_ICE_LOCAL_ADDRESSES_ENV, "127.0.0.1", 1);
    vorn_hooks_install_defaults();
    // Set after the defaults, so that this hook is the one in force and the tests can search the
    // messages.
    vorn_set_log_hook(capture_log);
    log_text().clear();
  }
  void TearDown() override {
    vorn_ice_free(&core);
    stun_server_stop(&core);
    // The poll function outlives the fixture; without this, later tests would go on recording
    // their passes.
    core_loop_set_poll(nullptr);
  }

  bool whole_loop = false; /* drive with core_loop_pass instead of the ICE calls alone */

  /* Loop passes as the core runs them, until done() or the time is up; whether done() held. */
  bool drive(const std::function<bool()> &done, int timeout_ms) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0, which connect_pair may pass.
    while (!done()) {
      if (Clock::now() >= end) return false;
      if (whole_loop) {
        core_loop_pass(&core);
        continue;
      }
      struct pollfd fds[VORN_ICE_POLL_MAX];
      int wait = 100;
      int n = vorn_ice_get_poll_fds(&core, fds, VORN_ICE_POLL_MAX, &wait);
      if (n < 0) return false;
      // Waits as long as the agents allow but at most 10 ms, so the condition and the deadline are
      // looked at often: a wait of 3 stays 3, one of 100 becomes 10.
      poll(fds, (nfds_t)n, wait < 10 ? wait : 10);
      int next = 0;
      // Called even when poll() timed out without an event, because the agents have timers to
      // serve as well as sockets.
      vorn_ice_process(&core, &next);
    }
    return true;
  }

  /* An initiator and an answerer in the order the upgrade runs them: the answerer takes the offer
   * before it gathers. */
  void connect_pair(Owner &a, Owner &b, int timeout_ms) {
    // The two ids are swapped between the agents, so each one's local id is the other's remote id.
    // The last argument makes the first agent the initiator.
    a.agent = vorn_ice_create_agent(&core, left, right, 1);
    b.agent = vorn_ice_create_agent(&core, right, left, 0);
    ASSERT_NE(a.agent, nullptr) << log_text();
    ASSERT_NE(b.agent, nullptr) << log_text();
    // Callbacks are set before gathering starts; otherwise early states and candidates would go
    // unrecorded.
    a.listen();
    b.listen();
    auto start = Clock::now();
    ASSERT_EQ(vorn_ice_start_gathering(a.agent), 0) << log_text();
    ASSERT_TRUE(drive([&] { return a.gathered; }, timeout_ms)) << log_text();
    // Read only after gathering has ended, so that the description carries the candidates the
    // other side needs.
    std::string offer = a.local_sdp();
    ASSERT_NE(offer.find("127.0.0.1"), std::string::npos) << offer;
    ASSERT_EQ(vorn_ice_set_remote_sdp(b.agent, offer.c_str()), 0) << log_text();
    ASSERT_EQ(vorn_ice_start_gathering(b.agent), 0) << log_text();
    ASSERT_TRUE(drive([&] { return b.gathered; }, timeout_ms)) << log_text();
    ASSERT_EQ(vorn_ice_set_remote_sdp(a.agent, b.local_sdp().c_str()), 0) << log_text();
    // The final wait gets only what the earlier steps left over: with 2,000 ms allowed and 300
    // used, 1,700 remain. A negative rest becomes 0.
    int left_ms = timeout_ms - (int)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    ASSERT_TRUE(drive([&] { return a.connected() && b.connected(); }, left_ms > 0 ? left_ms : 0))
        << "states " << a.agent->state << " " << b.agent->state << "\n" << log_text();
  }
};

TEST_F(IceAgents, TwoAgentsOnLoopbackConnectAndCarryDatagramsBothWays) {
  ASSERT_EQ(vorn_ice_init(&core, "", 0), 0);
  Owner a, b;
  connect_pair(a, b, 2000);
  // A fatal assertion inside connect_pair only leaves that helper, so the test has to stop here
  // itself before using agents that may be missing or unconnected.
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(a.states.front(), VORN_ICE_GATHERING);
  EXPECT_FALSE(a.candidates.empty());
  for (Owner *o : {&a, &b}) {
    EXPECT_EQ(o->agent->selected_local_type, VORN_ICE_CANDIDATE_HOST);
    EXPECT_EQ(o->agent->selected_remote_type, VORN_ICE_CANDIDATE_HOST);
    // rfind with position 0 matches only at the start, so this tests for a prefix.
    EXPECT_EQ(std::string(o->agent->selected_local_address).rfind("127.0.0.1:", 0), 0u) << o->agent->selected_local_address;
    EXPECT_NE(std::string(o->agent->selected_local).find("typ host"), std::string::npos) << o->agent->selected_local;
  }
  // What one side chose as local must be what the other chose as remote, which shows that both
  // settled on the same pair.
  EXPECT_STREQ(a.agent->selected_local_address, b.agent->selected_remote_address);
  EXPECT_STREQ(a.agent->selected_remote_address, b.agent->selected_local_address);

  /* In batches, so loopback's socket buffers never overflow; every datagram names its sender and number. */
  const int kCount = 1000, kBatch = 100;
  for (int sent = 0; sent < kCount; sent += kBatch) {
    for (int i = sent; i < sent + kBatch; i++) {
      for (auto [from, name] : {std::pair{&a, "a"}, std::pair{&b, "b"}}) {
        // For i = 0 the first agent sends "a:0" and 200 times "a", 203 bytes in all. Sender and
        // number make a lost, swapped or misdirected datagram visible.
        std::string text = std::string(name) + ":" + std::to_string(i) + std::string(200, name[0]);
        ASSERT_EQ(vorn_ice_send(from->agent, (const uint8_t *)text.data(), text.size()), 0) << log_text();
      }
    }
    ASSERT_TRUE(drive([&] { return a.received.size() >= (size_t)sent + kBatch && b.received.size() >= (size_t)sent + kBatch; },
                      5000))
        << a.received.size() << " " << b.received.size();
  }
  // The drive above ends at "at least" this many; the exact count here rules out duplicates. The
  // loop below then checks the order.
  ASSERT_EQ(a.received.size(), (size_t)kCount);
  ASSERT_EQ(b.received.size(), (size_t)kCount);
  for (int i = 0; i < kCount; i++) {
    EXPECT_EQ(b.received[i], "a:" + std::to_string(i) + std::string(200, 'a'));
    EXPECT_EQ(a.received[i], "b:" + std::to_string(i) + std::string(200, 'b'));
  }
}

/* A window's worth of uTP datagrams that arrives while the loop is busy elsewhere waits in the
 * path's socket instead of overflowing the system's default queue of about 90 such datagrams. */
TEST_F(IceAgents, ABurstSentWhileTheReceiverIsBusyWaitsForIt) {
  // An ordinary socket cannot ask for a receive buffer above this system limit, so below 1 MiB the
  // burst could be lost through no fault of the code under test, and the test is skipped.
  std::ifstream limit("/proc/sys/net/core/rmem_max");
  long rmem_max = 0;
  if (!(limit >> rmem_max) || rmem_max < (1 << 20))
    GTEST_SKIP() << "net.core.rmem_max " << rmem_max << " leaves no room beyond the default queue";
  ASSERT_EQ(vorn_ice_init(&core, "", 0), 0);
  Owner a, b;
  connect_pair(a, b, 2000);
  ASSERT_FALSE(HasFailure());
  const int kCount = 600;
  // No loop pass runs between the sends, so all 600 datagrams, 720,000 bytes of payload, have to
  // wait in the receiver's socket.
  for (int i = 0; i < kCount; i++) {
    // The text is always longer than 1,200 bytes, and the send below takes its first 1,200, so the
    // datagrams have equal size whatever the number of digits.
    std::string text = std::to_string(i) + ":" + std::string(1200, 'a');
    ASSERT_EQ(vorn_ice_send(a.agent, (const uint8_t *)text.data(), 1200), 0) << i << "\n" << log_text();
  }
  EXPECT_TRUE(drive([&] { return b.received.size() >= (size_t)kCount; }, 5000)) << b.received.size() << " arrived";
  // The colon belongs to the prefix so that number 1 is not mistaken for 10 or 100.
  for (size_t i = 0; i < b.received.size(); i++) ASSERT_EQ(b.received[i].rfind(std::to_string(i) + ":", 0), 0u) << i;
}

/* What the core's loop handed to poll() on each pass. */
struct SeenPolls {
  // The lists are static because the loop takes a plain function pointer, which leaves no place
  // for a pointer to test data. They survive from test to test and must be cleared before use.
  static std::vector<std::vector<struct pollfd>> &sets() {
    static std::vector<std::vector<struct pollfd>> s;
    return s;
  }
  static std::vector<int> &timeouts() {
    static std::vector<int> t;
    return t;
  }
  static int poll_and_record(struct pollfd *fds, nfds_t count, int timeout_ms) {
    // Copied before poll() runs, so the record shows what the loop asked for and not the returned
    // events. One entry goes into each list per pass, which keeps their indexes in step.
    sets().emplace_back(fds, fds + count);
    timeouts().push_back(timeout_ms);
    return poll(fds, count, timeout_ms);
  }
};

/* The core's own loop, and nothing else, runs the agents and the STUN server. */
TEST_F(IceAgents, TheCoreLoopAloneConnectsAgentsAndAnswersStun) {
  ASSERT_EQ(vorn_ice_init(&core, "", 0), 0);
  // Port 0 lets the system choose a free one; stun_server_port() tells which it was.
  ASSERT_EQ(stun_server_start(&core, 0), 0);
  SeenPolls::sets().clear();
  SeenPolls::timeouts().clear();
  // Installed before the first pass, so the check on the STUN socket covers the whole connection
  // from the start.
  core_loop_set_poll(SeenPolls::poll_and_record);
  whole_loop = true;
  Owner a, b;
  connect_pair(a, b, 2000);
  ASSERT_FALSE(HasFailure());
  const std::string hello = "over the loop";
  ASSERT_EQ(vorn_ice_send(a.agent, (const uint8_t *)hello.data(), hello.size()), 0);
  ASSERT_TRUE(drive([&] { return !b.received.empty(); }, 2000));
  EXPECT_EQ(b.received.front(), hello);

  // The flags start opposite because they ask opposite questions: one pass without the STUN socket
  // clears the first, while one pass with a wait under 100 ms is enough to set the second.
  bool stun_watched = true, ice_sooner = false;
  for (size_t i = 0; i < SeenPolls::sets().size(); i++) {
    bool found = false;
    for (const struct pollfd &p : SeenPolls::sets()[i]) found |= p.fd == stun_server_fd(&core) && p.events == POLLIN;
    stun_watched &= found;
    ice_sooner |= SeenPolls::timeouts()[i] < 100;
  }
  EXPECT_TRUE(stun_watched) << "every pass watches the STUN server's socket";
  EXPECT_TRUE(ice_sooner) << "the agents' timers shorten the loop's wait";
  /* The loop watches each context's descriptors with the events that context asked for. */
  struct pollfd wanted[VORN_ICE_POLL_MAX];
  int wait = 0;
  // Asked directly before the pass, so the agents' wishes and the last recorded set describe the
  // same moment.
  int n = vorn_ice_get_poll_fds(&core, wanted, VORN_ICE_POLL_MAX, &wait);
  core_loop_pass(&core);
  const std::vector<struct pollfd> &last = SeenPolls::sets().back();
  for (int i = 0; i < n; i++) {
    bool found = false;
    for (const struct pollfd &p : last) found |= p.fd == wanted[i].fd && p.events == wanted[i].events;
    EXPECT_TRUE(found) << "descriptor " << wanted[i].fd << " with events " << wanted[i].events;
  }

  /* A binding request is answered within one pass. */
  int asker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(stun_server_port(&core));
  // A bare STUN header: type 0x0001 for a binding request, length 0, the magic cookie 0x2112A442,
  // then the 12-byte transaction id.
  uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_EQ(sendto(asker, request, sizeof request, 0, (sockaddr *)&to, sizeof to), (ssize_t)sizeof request);
  core_loop_pass(&core);
  uint8_t answer[256];
  // Does not wait, so the answer must already have been sent during the single pass above.
  ssize_t got = recv(asker, answer, sizeof answer, MSG_DONTWAIT);
  ASSERT_GE(got, 20);
  // 0x0101 is the success response to a binding request, and the 12 bytes compared next are the
  // transaction id, which ties the answer to this request.
  EXPECT_EQ(answer[0] << 8 | answer[1], 0x0101);
  EXPECT_EQ(memcmp(answer + 8, request + 8, 12), 0);
  close(asker);
}

TEST_F(IceAgents, RefusesWhatItCannotDoYet) {
  ASSERT_EQ(vorn_ice_init(&core, "", 0), 0);
  Owner a;
  a.agent = vorn_ice_create_agent(&core, left, right, 1);
  ASSERT_NE(a.agent, nullptr);
  const uint8_t byte = 7;
  EXPECT_EQ(vorn_ice_send(a.agent, &byte, 1), -1) << "not connected: nothing to send on";
  EXPECT_EQ(vorn_ice_set_remote_sdp(a.agent, "not a description"), -1);
  EXPECT_NE(log_text().find("vorn_ice: Failed to set remote SDP"), std::string::npos);
  // As many characters as the size constant, which leaves no room for the terminating zero: the
  // shortest text that is too long.
  std::string huge(VORN_ICE_SDP_SIZE, 'a');
  EXPECT_EQ(vorn_ice_set_remote_sdp(a.agent, huge.c_str()), -1) << "longer than a description may be";

  // A core on which vorn_ice_init was not called: polling reports no descriptors and the idle
  // wait, which is not an error, whereas a null array for a working core gives -1.
  vorn_core without{};
  struct pollfd fds[4];
  int wait = 0;
  EXPECT_EQ(vorn_ice_get_poll_fds(&without, fds, 4, &wait), 0);
  EXPECT_EQ(wait, VORN_ICE_IDLE_TIMEOUT_MS);
  EXPECT_EQ(vorn_ice_create_agent(&without, left, right, 1), nullptr) << "no context, no agent";
  EXPECT_EQ(vorn_ice_get_poll_fds(&core, nullptr, 4, &wait), -1);
}

TEST_F(IceAgents, SixteenAgentsAtMostAndAFreedOneIsReused) {
  ASSERT_EQ(vorn_ice_init(&core, "", 0), 0);
  std::vector<vorn_ice_agent *> agents;
  for (int i = 0; i < VORN_ICE_AGENT_MAX; i++) {
    agents.push_back(vorn_ice_create_agent(&core, left, right, i % 2));
    ASSERT_NE(agents.back(), nullptr) << i;
  }
  // Looked up before the extra request, to show that the message comes from that request and not
  // from filling the last place.
  EXPECT_EQ(log_text().find("vorn_ice: Agent pool exhausted"), std::string::npos);
  EXPECT_EQ(vorn_ice_create_agent(&core, left, right, 1), nullptr);
  EXPECT_NE(log_text().find("vorn_ice: Agent pool exhausted"), std::string::npos);
  vorn_ice_destroy_agent(agents[5]);
  vorn_ice_agent *again = vorn_ice_create_agent(&core, right, left, 0);
  ASSERT_NE(again, nullptr);
  // With the other records still taken, the new agent can only get number 5. The checks after it
  // make sure that the old id and role were replaced.
  EXPECT_EQ(again->index, 5);
  EXPECT_EQ(memcmp(again->luid, right, VORN_ID_LEN), 0);
  EXPECT_EQ(again->initiator, 0);
}

/* Gathering opens sockets and sources on the agent's own context; all of it must go with the agent. */
TEST_F(IceAgents, CreatingAndDestroyingLeavesNoDescriptorBehind) {
  ASSERT_EQ(vorn_ice_init(&core, "", 0), 0);
  // Taken after vorn_ice_init, so descriptors the context itself keeps open are part of the
  // baseline and only those of the agents can make a difference.
  std::set<std::string> before = open_fds();
  for (int i = 0; i < 1000; i++) {
    // A thousand rounds go far beyond the pool's size, so a record that was not given back would
    // soon make creation fail too.
    vorn_ice_agent *agent = vorn_ice_create_agent(&core, left, right, i % 2);
    ASSERT_NE(agent, nullptr) << i;
    ASSERT_EQ(vorn_ice_start_gathering(agent), 0) << i;
    struct pollfd fds[VORN_ICE_POLL_MAX];
    int wait = 0;
    ASSERT_GT(vorn_ice_get_poll_fds(&core, fds, VORN_ICE_POLL_MAX, &wait), 0) << "its socket is watched";
    if (i % 2) vorn_ice_process(&core, &wait); /* half the time torn down between prepare and dispatch */
    vorn_ice_destroy_agent(agent);
  }
  EXPECT_EQ(open_fds(), before);
}

/* The owner may drop the agent from inside its own callback; the rest of that dispatch must not
 * reach the freed record. */
TEST_F(IceAgents, DestroyedFromItsOwnCallback) {
  ASSERT_EQ(vorn_ice_init(&core, "", 0), 0);
  struct Dropper {
    int calls = 0;
    static void on_state(vorn_ice_agent *agent, int, void *user) {
      ((Dropper *)user)->calls++;
      vorn_ice_destroy_agent(agent);
    }
  } dropper;
  vorn_ice_agent *agent = vorn_ice_create_agent(&core, left, right, 1);
  ASSERT_NE(agent, nullptr);
  // The other callbacks are null; only state changes are wanted, and the first one destroys the
  // agent.
  vorn_ice_set_callbacks(agent, Dropper::on_state, nullptr, nullptr, nullptr, &dropper);
  ASSERT_EQ(vorn_ice_start_gathering(agent), 0);
  // The pointer is still read after the destroy: the record belongs to the core's pool, and its
  // used flag turning off is the sign that the callback ran.
  ASSERT_TRUE(drive([&] { return !agent->used; }, 2000));
  // Exactly one call: a second would mean that the dispatch went on with the destroyed agent.
  EXPECT_EQ(dropper.calls, 1);
  EXPECT_NE(vorn_ice_create_agent(&core, left, right, 1), nullptr) << "its record is free again";
}

/* A UDP socket on a free loopback port, and that port; -1 when none could be had. */
int loopback_udp(uint16_t *port) {
  // The port in the zeroed address is 0, so bind() picks a free one and getsockname() reads it
  // back. On success the caller owns the descriptor; on failure it is closed here and the port is
  // left untouched.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (fd < 0 || bind(fd, (sockaddr *)&addr, sizeof addr) != 0 || getsockname(fd, (sockaddr *)&addr, &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

/* A STUN server that never answers must not keep gathering from ending. */
TEST_F(IceAgents, GatheringEndsWithASilentStunServer) {
  uint16_t port = 0;
  // The socket stays open for the whole test, so requests arrive and get neither an answer nor a
  // refusal, which is the slow case for gathering.
  int silent = loopback_udp(&port);
  ASSERT_GE(silent, 0);
  ASSERT_EQ(vorn_ice_init(&core, "127.0.0.1", port), 0);
  Owner a;
  a.agent = vorn_ice_create_agent(&core, left, right, 1);
  ASSERT_NE(a.agent, nullptr);
  a.listen();
  auto start = Clock::now();
  ASSERT_EQ(vorn_ice_start_gathering(a.agent), 0);
  EXPECT_TRUE(drive([&] { return a.gathered; }, 10000));
  char probe[64];
  // Without this, gathering that skipped the STUN server altogether would pass as well.
  EXPECT_GT(recv(silent, probe, sizeof probe, MSG_DONTWAIT), 0) << "the agent did ask the STUN server";
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  close(silent);
}

/* Nothing listens on the default STUN port of a machine without a server: the refusal is known at
 * once, and waiting out the library's resends made every upgrade seconds slower. */
TEST_F(IceAgents, GatheringDoesNotWaitOnAStunServerThatRefused) {
  uint16_t port = 0;
  int gone = loopback_udp(&port);
  ASSERT_GE(gone, 0);
  // Closing the socket leaves a port where nothing is expected to listen, so the system refuses
  // the agent's request at once instead of swallowing it.
  close(gone);
  ASSERT_EQ(vorn_ice_init(&core, "127.0.0.1", port), 0);
  // The second round shows that a new agent on the same context also finishes quickly after an
  // earlier refusal.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    Owner a;
    a.agent = vorn_ice_create_agent(&core, left, right, 1);
    ASSERT_NE(a.agent, nullptr);
    a.listen();
    auto start = Clock::now();
    ASSERT_EQ(vorn_ice_start_gathering(a.agent), 0);
    EXPECT_TRUE(drive([&] { return a.gathered; }, 10000));
    // The drive above allows 10 seconds, so slow gathering is reported here with its log instead
    // of only as a wait that ran out.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500)) << log_text();
    EXPECT_NE(a.local_sdp().find("127.0.0.1"), std::string::npos) << "no host candidate";
    // Destroyed before the Owner goes out of scope at the end of the round, since the agent holds
    // its address.
    vorn_ice_destroy_agent(a.agent);
  }
}

/* A -T name is resolved off the loop; agents made after it is known use the address. */
TEST_F(IceAgents, AStunHostNameIsResolvedToAnAddress) {
  ASSERT_EQ(vorn_ice_init(&core, "localhost", 3479), 0);
  ASSERT_NE(core.ice, nullptr);
  EXPECT_EQ(core.ice->stun_port, 3479);
  // The resolver pointer turning null marks the end of the lookup; only then is the address below
  // worth reading.
  ASSERT_TRUE(drive(
      [&] {
        struct pollfd fds[1];
        int wait = 0;
        vorn_ice_get_poll_fds(&core, fds, 1, &wait);
        return core.ice->resolver == nullptr;
      },
      10000));
  // Either loopback address is right, as the machine's own name setup decides which one
  // "localhost" gives first.
  EXPECT_TRUE(std::string(core.ice->stun_address) == "127.0.0.1" || std::string(core.ice->stun_address) == "::1")
      << core.ice->stun_address;
}

/* User and system time of a process, in seconds. */
double cpu_seconds(pid_t pid) {
  // Returns -1 when the process's stat file cannot be opened or understood, which is why the
  // caller checks that its first reading is not negative.
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return -1;
  char buf[2048];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  // The command name stands in parentheses and may itself contain spaces or parentheses, so
  // counting fields is reliable only after the last closing one.
  const char *rest = strrchr(buf, ')');
  if (!rest) return -1;
  std::istringstream in(rest + 1);
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The first field after the name is number 3 in the stat layout, so the loop starts there; 14 is
  // user time and 15 system time.
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Both times are in clock ticks: at 100 ticks a second, 5 ticks are 0.05 s.
  return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

/* ICE costs nothing while no agent runs: the core still sleeps in its 100 ms poll. */
TEST(IceInTheCore, AnIdleCoreWithIceStaysUnderOnePercentCpu) {
  // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
  char tmpl[] = "/tmp/vorn-ice-idle-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  coretest::ChildStreams streams;
  streams.out = p[1];
  pid_t pid = coretest::spawn_core(
      tmpl, {"-b", "-l", "-p", std::to_string(coretest::free_tcp_port()), "-t", "inproc"}, streams);
  // The parent gives up its copy of the write end, so that the pipe can report its end if the
  // child exits.
  close(p[1]);
  // Reading must not block, or the wait below could hang inside read() and miss its own time
  // limit.
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  std::string text;
  bool started = coretest::wait_until([&] {
    char buf[1024];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    // This line in the output shows that ICE is set up, so the measurement starts after it and
    // leaves out the CPU time spent before.
    return text.find("ICE initialized with STUN server") != std::string::npos;
  });
  EXPECT_TRUE(started) << text;
  if (started) {
    double before = cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double spent = cpu_seconds(pid) - before;
    EXPECT_GE(before, 0);
    // A tenth of a second in ten is the one percent of the test's name.
    EXPECT_LT(spent, 0.1) << "seconds of CPU in 10 s";
  }
  // The process is ended and reaped before its folder is removed, so it cannot write there during
  // the cleanup.
  coretest::kill_and_reap(pid);
  close(p[0]);
  std::filesystem::remove_all(tmpl);
}

}  // namespace

}  // namespace ice_test
