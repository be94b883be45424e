// The single-instance probe against real sockets, and the socket path from the environment.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/tests/support/temp_files.h"
#include "dashboard/backend/single_instance.hpp"

namespace single_instance_test {

using namespace vorn::dashboard;

namespace {

// A Unix stream socket bound at path; listening unless told otherwise. -1 when it cannot be made.
int bound(const std::string &path, bool listening) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof a.sun_path) return -1;
  memcpy(a.sun_path, path.data(), path.size());
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || (listening && listen(fd, 4) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// dir + "/" + a name of 'p's making the whole path n bytes long.
std::string path_of_length(const std::string &dir, size_t n) { return dir + "/" + std::string(n - dir.size() - 1, 'p'); }

}  // namespace

TEST(SingleInstance, OnlyAnAcceptedConnectCounts) {
  coretest::TempDir dir("instance");
  ASSERT_FALSE(dir.path.empty());
  ASSERT_LT(dir.path.size(), 60u);

  std::string live = dir.file("live.sock");
  int listener = bound(live, true);
  ASSERT_GE(listener, 0);
  std::string stale = dir.file("stale.sock");
  close(bound(stale, false));  // the file stays, nothing listens
  std::string unlistened = dir.file("bound.sock");
  int quiet = bound(unlistened, false);
  std::string longest = path_of_length(dir.path, 107);
  int longest_fd = bound(longest, true);
  ASSERT_GE(longest_fd, 0);
  std::string plain = dir.file("plain");
  close(creat(plain.c_str(), 0600));

  struct Case {
    const char *what;
    std::string path;
    bool served;
  };
  const Case cases[] = {
      {"a listener", live, true},
      {"a path of 107 bytes with a listener", longest, true},
      {"a stale socket file", stale, false},
      {"a bound socket that does not listen", unlistened, false},
      {"no file", dir.file("none.sock"), false},
      {"a regular file", plain, false},
      {"a path of 108 bytes", path_of_length(dir.path, 108), false},
      {"an empty path", "", false},
      {"a path with a zero byte before the live socket's name", live + std::string(1, '\0') + "x", false},
  };
  for (const Case &c : cases) EXPECT_EQ(core_socket_served(c.path), c.served) << c.what;
  // The probe's connection is closed at once: the listener finds it ended.
  int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  char b;
  EXPECT_EQ(read(accepted, &b, 1), 0);
  close(accepted);
  for (int fd : {listener, quiet, longest_fd}) close(fd);
}

TEST(SingleInstance, RefusalTextNamesThePathInThreeParagraphs) {
  EXPECT_EQ(refusal_text("/run/x.sock"),
            "A vorn-core is already running on /run/x.sock.\n\n"
            "Vorn manages vorn-core itself and won't attach to a core it didn't start. This is usually a leftover "
            "from a previous Vorn that didn't shut down cleanly.\n\n"
            "Quit the existing vorn-core (or the other Vorn instance), then launch Vorn again.");
}

}  // namespace single_instance_test
