// The core's command line and folders as the socket path decides them, the private folders in a
// place everyone writes to, and the port check, in a network namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/dht/tests/support/netns.h"
#include "core/tests/support/temp_files.h"
#include "dashboard/backend/core_plan.hpp"

namespace vorn::dashboard {
namespace core_plan_test {

namespace {

// Compares plan_core, prepare_dir and check_core_ports with results written out in tables. The
// planning test needs no file system: it hands over a socket path, a working folder and a
// temporary folder and compares the whole plan. The folder tests share a fixture whose root has
// the mode of a system temporary folder, and each builds its obstacles there before calling
// prepare_dir. The port test enters a private network namespace before anything else, because it
// binds the fixed ports the core itself uses.
std::vector<std::string> args_with(std::vector<std::string> unix_transport) {
  std::vector<std::string> args{"-t", "inproc"};
  args.insert(args.end(), unix_transport.begin(), unix_transport.end());
  args.insert(args.end(), {"-t", "tcp:9094", "-p", "38001", "-d", "6882", "-r", "-s", "-B", "127.0.0.1:6881"});
  return args;
}

TEST(CorePlan, SocketPathDecidesTheTransportAndTheStateFolder) {
  // With "/r/" in front this makes a path of 123 bytes, too long for a socket address. The plan
  // then drops the unix transport but still keeps its state in /r/core, beside the socket.
  const std::string long_name(120, 's');
  struct Case {
    std::string socket;
    std::string want_socket, want_state;
    bool unix_transport;
  };
  // Relative paths are resolved against /work/dir, so "../run/./core.sock" becomes
  // /work/run/core.sock. The state folder is "core" next to the socket, whatever the socket's own
  // name is; an empty path or "/" names no file, and the state goes to vorn-core in the temporary
  // folder.
  const Case cases[] = {
      {"/home/u/.vorn/core.sock", "/home/u/.vorn/core.sock", "/home/u/.vorn/core", true},
      {"core.sock", "/work/dir/core.sock", "/work/dir/core", true},
      {"../run/./core.sock", "/work/run/core.sock", "/work/run/core", true},
      {"", "", "/tmp/x/vorn-core", false},
      {"/", "/", "/tmp/x/vorn-core", false},
      {"/tmp/vorn-core.sock", "/tmp/vorn-core.sock", "/tmp/core", true},
      {"/r/" + long_name, "/r/" + long_name, "/r/core", false},
  };
  for (const Case &c : cases) {
    CorePlan plan = plan_core(c.socket, "/work/dir", "/tmp/x");
    EXPECT_EQ(plan.socket, c.want_socket) << c.socket;
    EXPECT_EQ(plan.state_dir, c.want_state) << c.socket;
    EXPECT_EQ(plan.unix_transport, c.unix_transport) << c.socket;
    std::vector<std::string> unix_args;
    // The order of arguments counts: the unix pair is expected between inproc and tcp, and without
    // that transport both words of the pair are gone.
    if (c.unix_transport) unix_args = {"-t", "unix:" + c.want_socket};
    EXPECT_EQ(plan.args, args_with(unix_args)) << c.socket;
  }
  // 107 bytes still fit a socket address with its terminating zero.
  std::string fits = "/" + std::string(106, 'f');
  EXPECT_TRUE(plan_core(fits, "/", "/tmp").unix_transport);
  // The 108th byte would take the place of the terminating zero, as sun_path holds 108 bytes on
  // Linux.
  EXPECT_FALSE(plan_core(fits + "f", "/", "/tmp").unix_transport);
}

// A folder standing in for the temporary folder: sticky and writable by everyone.
class SharedPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    // chmod sets the mode exactly, while a mode given to mkdir is first cut down by the umask.
    ASSERT_EQ(chmod(tmp_.path.c_str(), 01777), 0);
  }
  coretest::TempDir tmp_{"vorn-plan"};
};

TEST_F(SharedPlace, FoldersThereAreMadePrivateAndRefusedWhenOthersCouldReachThem) {
  std::string fresh = tmp_.file("vorn-core");
  ASSERT_TRUE(prepare_dir(fresh).ok());
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so one of those
  // left on the folder fails the check too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(prepare_dir(fresh).ok()) << "an existing private folder is reused";

  // The link's target is itself a private folder of this user, so only the link can be the ground
  // for refusal.
  std::string elsewhere = tmp_.file("target");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  struct Case {
    const char *name;
    std::function<void(const std::string &)> make;
    // Only the part after the path; the loop puts the path in front.
    std::string error;
  };
  // The folders get a chmod after mkdir because a umask of 077 would turn 0750 into 0700, and
  // prepare_dir would then rightly accept them.
  const Case cases[] = {
      {"link", [&](const std::string &p) { ASSERT_EQ(symlink(elsewhere.c_str(), p.c_str()), 0); }, " is a symbolic link"},
      {"group", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0750), 0); ASSERT_EQ(chmod(p.c_str(), 0750), 0); },
       " is open to group or others"},
      {"others", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0701), 0); ASSERT_EQ(chmod(p.c_str(), 0701), 0); },
       " is open to group or others"},
      {"file", [](const std::string &p) { std::ofstream(p) << "x"; }, ": Not a directory"},
  };
  for (const Case &c : cases) {
    std::string p = tmp_.file(c.name);
    c.make(p);
    auto r = prepare_dir(p);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), p + c.error);
  }
  // Only root can give a folder to another user, so other users skip this case.
  if (geteuid() == 0) {
    std::string theirs = tmp_.file("theirs");
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    auto r = prepare_dir(theirs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), theirs + " belongs to another user");
  }
}

// Every folder made is its user's alone, and so is one an earlier version left open; a folder
// above that was there already is left as it is.
TEST_F(SharedPlace, FoldersInAPrivatePlaceAreMadeWithTheirParentsClosedToOthers) {
  std::string home = tmp_.file("home");
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  std::string deep = home + "/.local/share/vorn-dashboard";
  ASSERT_TRUE(prepare_dir(deep).ok());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  // A failed stat is reported and yields mode 0 from the zeroed struct. ASSERT cannot be used
  // here, since it returns without a value.
  auto mode = [](const std::string &p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  for (const std::string &made : {home + "/.local", home + "/.local/share", deep}) EXPECT_EQ(mode(made), 0700u) << made;
  EXPECT_EQ(mode(home), 0755u);

  // Here an own folder with mode 0755 is tightened to 0700 and accepted, while one open to others
  // directly in the shared place is refused.
  std::string earlier = home + "/.vorn/core";
  ASSERT_TRUE(std::filesystem::create_directories(earlier));
  ASSERT_EQ(chmod(earlier.c_str(), 0755), 0);
  ASSERT_TRUE(prepare_dir(earlier).ok());
  EXPECT_EQ(mode(earlier), 0700u);

  // A plain file in the middle of the path cannot be made into a parent, so the call has to fail.
  std::ofstream(home + "/file") << "x";
  EXPECT_FALSE(prepare_dir(home + "/file/sub").ok());
}

TEST(CorePorts, APortTakenByAnotherProgramIsNamed) {
  // An empty string means the namespace was entered; any other text is the reason it was not.
  std::string ns = coretest::enter_private_netns();
  if (!ns.empty()) GTEST_SKIP() << "network namespaces are refused here (" << ns << ")";
  EXPECT_TRUE(check_core_ports().ok());
  struct Case {
    uint32_t address;
    uint16_t port;
    std::string error;
  };
  // A listener on loopback alone is enough to block a port, as is one on all addresses.
  const Case cases[] = {
      {INADDR_LOOPBACK, 9094, "port 9094 in use: Address already in use"},
      {INADDR_ANY, 9094, "port 9094 in use: Address already in use"},
      {INADDR_LOOPBACK, 38001, "port 38001 in use: Address already in use"},
  };
  for (const Case &c : cases) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(c.port);
    a.sin_addr.s_addr = htonl(c.address);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    auto r = check_core_ports();
    // Closed before the assertions, so that a failing one leaves no listener behind and the next
    // round can bind the same port.
    close(fd);
    ASSERT_FALSE(r.ok()) << c.port;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(check_core_ports().ok()) << "free again once the listener is gone";
}

}  // namespace
}  // namespace core_plan_test
}  // namespace vorn::dashboard
