/* Resident memory of a core process across a burst of large app frames: what the apps' input rings
 * took comes back once the apps leave, and an app that only sends small frames costs no huge page. */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/app_transport.h"
#include "core/hooks.h"
#include "core/tests/identity_helpers.h"
#include "core/tests/support/hand_cbor.h"

namespace app_memory_test {

namespace {

using Bytes = std::vector<uint8_t>;

long rss_kib(pid_t pid) {
  std::string status = coretest::read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

bool write_all(int fd, const Bytes &b) {
  for (size_t done = 0; done < b.size();) {
    ssize_t n = write(fd, b.data() + done, b.size() - done);
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

bool read_exactly(int fd, uint8_t *out, size_t n) {
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return false;
    ssize_t r = read(fd, out, n);
    if (r <= 0) return false;
    out += r;
    n -= (size_t)r;
  }
  return true;
}

std::optional<Bytes> read_frame(int fd) {
  uint8_t head[5];
  if (!read_exactly(fd, head, 5)) return std::nullopt;
  size_t len = (size_t)head[1] << 24 | (size_t)head[2] << 16 | (size_t)head[3] << 8 | head[4];
  Bytes payload(len);
  if (!read_exactly(fd, payload.data(), len)) return std::nullopt;
  return payload;
}

/* An app logged in on the core's socket, or -1. */
int app_login(const std::string &sock, const std::string &name) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  if (fd < 0 || connect(fd, (sockaddr *)&a, sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  coretest::HandCbor login;
  Bytes vsid(32, 0);
  memcpy(vsid.data(), name.data(), name.size());
  login.map(4).text("vsid").bytes(vsid).text("name").text(name).text("protocols").array(1).text("test");
  login.text("permissions").map(1).text("admin").boolean(false);
  bool ok = write_all(fd, Bytes{'V', '.', 0x2A}) && write_all(fd, coretest::frame(login.b)) && read_frame(fd) &&
            write_all(fd, coretest::frame(Bytes{0xa1, 0x65, 'r', 'e', 'a', 'd', 'y', 0xf5}));
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

/* A request the core reads whole and refuses: an op nobody serves, carrying size bytes. */
Bytes unserved_request(size_t size, uint32_t id) {
  coretest::HandCbor c;
  c.map(3).text("op").text("test.nobody").text("args").array(1).bytes(Bytes(size, 0x5a)).text("id").uint(id);
  return coretest::frame(c.b);
}

struct AppMemory : ::testing::Test {
  idtest::TempDir dir;
  std::optional<idtest::CoreProcess> core;
  void SetUp() override {
    core.emplace(dir.path);
    ASSERT_TRUE(core->start()) << core->log();
  }
};

}  // namespace

/* Several apps each send large frames, one after the other's answer, then all leave: the core's
 * resident memory comes back near where it was before the burst. Each ring holds up to 8 MiB, so a
 * core that kept them would stay tens of MiB above. */
TEST_F(AppMemory, RingsOfAppsThatLeftAfterABurstAreGivenBack) {
  const int apps = 6, frames_each = 4;
  /* One app comes and goes first, so what any app costs once is in the figure before the burst. */
  int warm = app_login(core->sock, "warm");
  ASSERT_GE(warm, 0) << core->log();
  close(warm);
  usleep(200 * 1000);
  const long before = rss_kib(core->pid);
  std::vector<int> fds;
  for (int a = 0; a < apps; a++) {
    fds.push_back(app_login(core->sock, "burst-" + std::to_string(a)));
    ASSERT_GE(fds.back(), 0) << core->log();
  }
  for (int i = 0; i < frames_each; i++) {
    for (int a = 0; a < apps; a++) {
      ASSERT_TRUE(write_all(fds[a], unserved_request(APP_FRAME_MAX - 64, (uint32_t)(i + 1)))) << core->log();
      ASSERT_TRUE(read_frame(fds[a])) << "no answer to frame " << i << " of app " << a << "\n" << core->log();
    }
  }
  const long during = rss_kib(core->pid);
  for (int fd : fds) close(fd);
  /* The core sees the apps go on its next passes. */
  long after = -1;
  coretest::wait_until([&] { return (after = rss_kib(core->pid)) - before < 12 * 1024; }, 5000, 50);
  EXPECT_LT(after - before, 12 * 1024) << "KiB before " << before << ", during " << during << ", after " << after;
}

/* An app that stays gives its ring back each time it falls quiet after a burst, and never while
 * the ring holds part of a frame: the rest, written after longer than the quiet that gives rings
 * back, completes the frame. The quiet itself is what is tested, so that one wait is a fixed time. */
TEST_F(AppMemory, AnAppThatStaysGivesItsRingBackAfterEachBurstButNeverUnderHalfAFrame) {
  int fd = app_login(core->sock, "stays");
  ASSERT_GE(fd, 0) << core->log();
  for (uint32_t burst = 1; burst <= 2; burst++) {
    ASSERT_TRUE(write_all(fd, unserved_request(APP_FRAME_MAX - 64, burst))) << core->log();
    ASSERT_TRUE(read_frame(fd)) << core->log();
    /* The frame filled 4 MiB of the ring; the request's record stays as the next one's. */
    const long peak = rss_kib(core->pid);
    long after = -1;
    EXPECT_TRUE(coretest::wait_until([&] { return peak - (after = rss_kib(core->pid)) > 3072; }, 10000, 50))
        << "burst " << burst << ": KiB after the burst " << peak << ", later " << after;
  }
  const Bytes frame = unserved_request(APP_FRAME_MAX - 64, 9);
  const size_t half = frame.size() / 2;
  ASSERT_TRUE(write_all(fd, Bytes(frame.begin(), frame.begin() + (long)half)));
  usleep((VORN_APP_IDLE_BUFFERS_TICKS + 1) * 1000 * 1000);
  ASSERT_TRUE(write_all(fd, Bytes(frame.begin() + (long)half, frame.end())));
  auto answer = read_frame(fd);
  ASSERT_TRUE(answer) << "the frame did not arrive whole\n" << core->log();
  close(fd);
}

/* Many apps that only exchange small frames cost a few pages each, not a huge page each. */
TEST_F(AppMemory, SmallAppsCostNoHugePageEach) {
  const int apps = 8; /* the core serves at most 10 apps at once */
  const long before = rss_kib(core->pid);
  std::vector<int> fds;
  for (int a = 0; a < apps; a++) {
    fds.push_back(app_login(core->sock, "small-" + std::to_string(a)));
    ASSERT_GE(fds.back(), 0) << core->log();
    ASSERT_TRUE(write_all(fds.back(), unserved_request(100, 1)));
    ASSERT_TRUE(read_frame(fds.back()));
  }
  const long with_apps = rss_kib(core->pid);
  for (int fd : fds) close(fd);
  EXPECT_LT(with_apps - before, apps * 1024) << "KiB before " << before << ", with " << apps << " apps " << with_apps;
}

}  // namespace app_memory_test
