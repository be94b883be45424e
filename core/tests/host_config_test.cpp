/* "vorn.conf" and the host id: loading hand-made files, saving, and the "host." operations of a
 * running vorn-core answered to an independent app client. */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <nlohmann/json.hpp>

#include "core/handshake.h"
#include "core/host_config.h"
#include "core/tests/identity_helpers.h"

namespace host_config_test {

namespace {

using namespace idtest;
using nlohmann::json;

// Checks the configuration code from two sides. The fixture's tests call config_load and
// config_save directly on a core inside the test process: hand-encoded bytes go in through load()
// and come out as core fields, and what the core writes is read back through decoded(). The
// HostOps tests start a separate core process, send it operations with run_client, and kill and
// restart it to learn what really reached the disk. The captured log and the SaveCounter switches
// are static state, so the table-driven tests reset them around each case.
class HostConfig : public InProcess {
 protected:
  // Returns config_load's own result, which the tests compare with 0 and -3. The core is not reset
  // here, so a caller that needs a clean start zeroes it first.
  int load(const Bytes &content) {
    write_file(dir.file(CONFIG_FILE), content);
    return config_load(&core);
  }
  /* The file as a second decoder reads it, as JSON with bytes in hex. */
  json decoded() {
    // Decoding with Python's cbor2 keeps the check independent of the core's own decoder, so a
    // mistake shared by its reader and writer cannot cancel out. Bytes become hex because JSON has
    // no byte type.
    std::string out = python(R"(
import sys, json, cbor2
v = cbor2.loads(open(sys.argv[1], 'rb').read())
print(json.dumps({k: (x.hex() if isinstance(x, bytes) else x) for k, x in v.items()}))
)",
                             {dir.file(CONFIG_FILE)});
    // With exceptions off, output that is not JSON gives a discarded value, which then fails the
    // comparison in the test.
    return json::parse(out, nullptr, false);
  }
};

TEST_F(HostConfig, LoadingFiles) {
  const Bytes id = fill(32, 0xab);
  // These lengths sit on both sides of the limits: a 48-byte name is accepted but cut to 47, a
  // 49-byte one is skipped, and a 64-byte relay is cut to 63.
  std::string n48(48, 'n'), n49(49, 'n'), r64(64, 'r'), e23, e24;
  // Each step adds one two-byte UTF-8 character, so e23 is 46 bytes and e24 is 48. Cutting e24 at
  // 47 bytes would split its last character, so the loader has to go back to 46.
  for (int i = 0; i < 23; i++) e23 += "\xc3\xa9";
  e24 = e23 + "\xc3\xa9";
  Bytes largest;  // 4,096 bytes: a valid file padded with a key nobody reads
  // Beyond 255 bytes the length head of a CBOR text keeps its size up to 65,535, so each step
  // grows the file by exactly one byte and the loop cannot jump over the limit. With the shortest
  // heads the rest takes 45 bytes, which makes the final pad 4,051.
  for (size_t pad = 4000;; pad++) {
    Enc e;
    e.map(2).text("id").bytes(id).text("pad").text(std::string(pad, 'p'));
    largest = e.b;
    if (largest.size() >= CONFIG_MAX_SIZE) break;
  }
  ASSERT_EQ(largest.size(), (size_t)CONFIG_MAX_SIZE);
  Bytes over = largest;
  // One byte past the limit is enough for -3, and the file is then refused although its first
  // 4,096 bytes are valid.
  over.push_back(0);

  struct Case {
    const char *what;
    Bytes content;
    int result;
    const char *log;
    std::string host_id;  // hex expected in the core afterwards
    std::string name;
    std::vector<std::string> relays;
  };
  const std::string zero = hex(fill(32, 0).data(), 32), abab = hex(id.data(), 32);
  // Only the oversized file changes the return value; a missing, mistyped or short id still
  // returns 0 and shows in the log and in the zero host id. In the relay case the number takes no
  // slot: of seven entries the texts at positions 1, 3, 4 and 5 fill the four places, and the last
  // two are dropped.
  Case cases[] = {
      {"plain", Enc().map(3).text("version").text("332c").text("id").bytes(id).text("host_name").text("desk").b, 0, "",
       abab, "desk", {}},
      {"4096 bytes", largest, 0, "", abab, "", {}},
      {"4097 bytes", over, -3, "Configuration load, file too large (4KiB limit). Found: 4097 bytes.", zero, "", {}},
      {"id of 31 bytes", Enc().map(1).text("id").bytes(fill(31, 1)).b, 0, "Failed reading hostid - wrong length!",
       zero, "", {}},
      {"id as text", Enc().map(1).text("id").text("x").b, 0, "Failed reading hostid!", zero, "", {}},
      {"no id", Enc().map(0).b, 0, "Failed reading hostid!", zero, "", {}},
      {"name of 48 bytes keeps 47", Enc().map(2).text("id").bytes(id).text("host_name").text(n48).b, 0, "", abab,
       std::string(47, 'n'), {}},
      {"name of 24 two-byte characters keeps 23 whole ones", Enc().map(2).text("id").bytes(id).text("host_name")
           .text(e24).b, 0, "", abab, e23, {}},
      {"name of 49 bytes is not read", Enc().map(2).text("id").bytes(id).text("host_name").text(n49).b, 0, "", abab,
       "", {}},
      {"six relays load four; other kinds skipped; long text cut",
       Enc().map(2).text("id").bytes(id).text("relay").array(7).text("1.1.1.1:1").uint(3).text(r64).text("3.3.3.3:3")
           .text("4.4.4.4:4").text("5.5.5.5:5").text("6.6.6.6:6").b,
       0, "", abab, "", {"1.1.1.1:1", std::string(63, 'r'), "3.3.3.3:3", "4.4.4.4:4"}},
  };
  for (const Case &c : cases) {
    memset(&core, 0, sizeof core);
    // A stale count shows whether loading resets it: the "plain" file has no relay key and must
    // bring 3 down to 0.
    core.configured_relay_count = 3;
    // Without this, a message logged by an earlier case could satisfy the search below.
    LogCapture::text().clear();
    EXPECT_EQ(load(c.content), c.result) << c.what;
    EXPECT_NE(log().find(c.log), std::string::npos) << c.what << ": " << log();
    EXPECT_EQ(hex(core.host_id, 32), c.host_id) << c.what;
    EXPECT_EQ(std::string(core.host_name), c.name) << c.what;
    if (c.result == 0) {
      // A fatal check, because the loop below indexes both lists by the expected size. After a
      // rejected file the count is left unchecked.
      ASSERT_EQ(core.configured_relay_count, (int)c.relays.size()) << c.what;
      for (size_t i = 0; i < c.relays.size(); i++) EXPECT_EQ(core.configured_relays[i], c.relays[i]) << c.what;
    }
    // A file that gave no host id is kept aside whole: the new id saved next cannot replace it.
    const bool refused = c.host_id == zero;
    const std::string aside = dir.file(CONFIG_FILE ".bad");
    // The file must be moved and not copied: after a refusal the original name is gone and the
    // ".bad" file holds the same bytes.
    EXPECT_EQ(std::filesystem::exists(dir.file(CONFIG_FILE)), !refused) << c.what;
    if (refused) { EXPECT_EQ(read_file(aside), std::string(c.content.begin(), c.content.end())) << c.what; }
    // Removes the kept file so that the next refused case has to produce its own. For accepted
    // files there is nothing to remove and the failure is ignored.
    unlink(aside.c_str());
  }
}

// The stages build on each other: the id made in the first part is still in the core when the
// empty file is rewritten, and the last part reads that file into a second core. Reordering them
// breaks the expectations.
TEST_F(HostConfig, FreshAndEmptyFilesAreWrittenAtOnce) {
  // No file: created, written with the current settings, then the host id is made and saved.
  EXPECT_EQ(config_load(&core), -2);
  // The first write happens before an id exists, so the field holds 32 zero bytes. Name and relay
  // keys are left out while they are unset.
  EXPECT_EQ(decoded(), json({{"version", "332c"}, {"id", hex(fill(32, 0).data(), 32)}}));
  uint8_t id[32], again[32];
  core_get_host_id(&core, id);
  EXPECT_NE(hex(id, 32), hex(fill(32, 0).data(), 32));
  // Taken after the call that made and saved the id, so an increase could only come from the
  // second request.
  int before = saves();
  core_get_host_id(&core, again);
  EXPECT_EQ(memcmp(id, again, 32), 0);
  EXPECT_EQ(saves(), before) << "an existing id is not saved again";
  EXPECT_EQ(decoded()["id"], hex(id, 32));
  struct stat st;
  ASSERT_EQ(stat(dir.file(CONFIG_FILE).c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An empty file is rewritten with id, name and relays.
  write_file(dir.file(CONFIG_FILE), {});
  identity_copy_text(core.host_name, sizeof core.host_name, "desk");
  identity_copy_text(core.configured_relays[0], VORN_CONFIG_RELAY_SIZE, "10.0.0.1:40000");
  // The relay text alone is not enough: the count tells how many slots are in use.
  core.configured_relay_count = 1;
  EXPECT_EQ(config_load(&core), -2);
  EXPECT_EQ(decoded(), json({{"version", "332c"},
                             {"id", hex(id, 32)},
                             {"host_name", "desk"},
                             {"relay", json::array({"10.0.0.1:40000"})}}));

  // And a fresh core reads back what was saved.
  vorn_core other{};
  EXPECT_EQ(config_load(&other), 0);
  EXPECT_EQ(hex(other.host_id, 32), hex(id, 32));
  EXPECT_STREQ(other.host_name, "desk");
  EXPECT_EQ(other.configured_relay_count, 1);
}

// The file on disk holds an id of 7s while the core holds one of 8s, so a failed save that touched
// the file would show up as a difference from the saved copy.
TEST_F(HostConfig, AFailedSaveKeepsTheOldFile) {
  memset(core.host_id, 7, 32);
  // A successful save returns a positive number; the failures below return -1 and -3.
  ASSERT_GT(config_save(&core), 0);
  const std::string good = file(CONFIG_FILE);
  memset(core.host_id, 8, 32);
  struct Case {
    const char *what;
    int result;
    const char *log;
  };
  const Case cases[] = {
      {"cannot open", -1, "could not open configuration db"},
      {"write fails", -3, "error writing configuration"},
  };
  for (const Case &c : cases) {
    // The expected result also picks the fault: -1 makes the open hook fail, -3 leaves opening
    // alone and makes the writes fail.
    if (c.result == -1) vorn_set_fs_open_hook([](const char *) { return -1; });
    SaveCounter::fail_writes() = c.result == -3;
    LogCapture::text().clear();
    EXPECT_EQ(config_save(&core), c.result) << c.what;
    // Both faults are lifted before the next case; a leftover open failure would hide the write
    // failure behind -1.
    vorn_set_fs_open_hook(SaveCounter::open);
    SaveCounter::fail_writes() = 0;
    EXPECT_NE(log().find(c.log), std::string::npos) << c.what << ": " << log();
    EXPECT_EQ(file(CONFIG_FILE), good) << c.what << ": the host id on disk survives a failed save";
  }
}

/* ---- the operations, against a running core ---- */


TEST(HostOps, AnswersAndPersistence) {
  // Declared before the core process, so the folder is destroyed after it.
  TempDir dir;
  CoreProcess core(dir.path);
  ASSERT_TRUE(core.start()) << core.log();
  json r = run_client(core.sock, true, json::array({json::array({"host.get", json::array()}),
                                                     json::array({"host.config", json::array()})}));
  ASSERT_EQ(r.size(), 2u) << r;
  ASSERT_TRUE(r[0]["ack"].contains("hid")) << r;
  // A copy, since r is overwritten by later calls while this id is compared up to the restart.
  const json hid = r[0]["ack"]["hid"];
  EXPECT_EQ(hid["hex"].get<std::string>().size(), 64u);
  // Comparing the whole object also catches a "name" key that should not be there yet.
  EXPECT_EQ(r[0]["ack"], json({{"hid", hid}})) << "no name yet";
  EXPECT_EQ(r[1]["ack"], json({{"version", "332c"}, {"hid", hid}}));
  struct stat st;
  ASSERT_EQ(stat(dir.file(CONFIG_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string n48(48, 'a'), n49(49, 'b');
  // The refused names come before the accepted one, and host.get follows it to show what was
  // stored: 48 letters come back as 47. The number 1 must not pass for a bool, and false comes
  // last so that the secure setting is the one left in force.
  json calls = json::array({
      json::array({"host.setName", json::array({n49})}),
      json::array({"host.setName", json::array({12})}),
      json::array({"host.setName", json::array()}),
      json::array({"host.setName", json::array({n48})}),
      json::array({"host.get", json::array()}),
      json::array({"host.skipConnectionAcl", json::array({1})}),
      json::array({"host.skipConnectionAcl", json::array({true})}),
      json::array({"host.skipConnectionAcl", json::array({false})}),
  });
  r = run_client(core.sock, true, calls);
  ASSERT_EQ(r.size(), calls.size()) << r;
  EXPECT_EQ(r[0], err(400, "Name too long"));
  EXPECT_EQ(r[1], err(400, "Argument 1 must be string"));
  EXPECT_EQ(r[2], err(400, "Argument 1 must be string"));
  EXPECT_EQ(r[3], json({{"ack", {{"success", true}}}}));
  EXPECT_EQ(r[4]["ack"], json({{"hid", hid}, {"name", std::string(47, 'a')}}));
  EXPECT_EQ(r[5], err(306, "Argument must be bool"));
  EXPECT_EQ(r[6], json({{"ack", {{"msg", "Warning: the core is set to insecure state!"}}}}));
  EXPECT_EQ(r[7], json({{"ack", {{"msg", "Note: the core is set to secure state."}}}}));

  // With the second argument false the client lacks admin permission. The refused name "x" must
  // also leave no trace, which the check after the restart confirms.
  r = run_client(core.sock, false, json::array({json::array({"host.get", json::array()}),
                                                json::array({"host.setName", json::array({"x"})})}));
  EXPECT_EQ(r, json::array({err(403, "Admin permission required"), err(403, "Admin permission required")}));

  // The id and the name survive a restart.
  core.kill9();
  // The process was killed outright and had no chance to write on exit, so the acknowledged id and
  // name must already have been on disk.
  ASSERT_TRUE(core.start()) << core.log();
  r = run_client(core.sock, true, json::array({json::array({"host.get", json::array()})}));
  EXPECT_EQ(r[0]["ack"], json({{"hid", hid}, {"name", std::string(47, 'a')}}));
}


/* A small tmpfs of the test's own as the core's folder, in a mount namespace of its own so that
 * nothing outside the test sees it; unmounted when done. */
struct SmallDisk {
  // The constructor leaves exactly one of the two set: path once the tmpfs is mounted, or refused
  // with the reason, on which the test skips.
  std::string path, refused;
  TempDir base;
  explicit SmallDisk(const char *size) {
    // The new namespace applies to the calling process and to children started later, so the disk
    // must exist before the core is started for the core to see it.
    if (unshare(CLONE_NEWNS) != 0) {
      /* Not root: a user namespace of its own maps this user to root inside. */
      uid_t uid = getuid();
      // Both ids are read before the new user namespace is entered; inside it they would not show
      // the real values until the maps are written.
      gid_t gid = getgid();
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        refused = std::string("no mount namespace of its own: ") + strerror(errno);
        return;
      }
      // The kernel lets an unprivileged process write gid_map only after setgroups has been
      // denied, so this line must stay ahead of that write.
      write_file("/proc/self/setgroups", Bytes{'d', 'e', 'n', 'y'});
      // Each map reads inside id, outside id, count: user 1000 gives "0 1000 1".
      std::string u = "0 " + std::to_string(uid) + " 1", g = "0 " + std::to_string(gid) + " 1";
      write_file("/proc/self/uid_map", Bytes(u.begin(), u.end()));
      write_file("/proc/self/gid_map", Bytes(g.begin(), g.end()));
    }
    // Making the tree private has to come first; from a shared root the tmpfs mount would
    // otherwise spread to the outer namespace.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", base.path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
      refused = std::string("could not mount a tmpfs: ") + strerror(errno);
      return;
    }
    path = base.path;
  }
  // Runs before base is destroyed, so the mount is gone when the temporary folder is cleaned up.
  // The detaching unmount works even while something still uses the disk.
  ~SmallDisk() {
    if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
  }
  /* Writes a file until the disk is full. */
  void fill() {
    int fd = open((path + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    static const char block[4096] = {};
    // Whole blocks go first for speed, then single bytes take whatever is left, until a write no
    // longer succeeds.
    while (write(fd, block, sizeof block) > 0) {
    }
    while (write(fd, block, 1) > 0) {
    }
    close(fd);
  }
  void make_room() { unlink((path + "/filler").c_str()); }
};

/* On a full disk a change the file cannot take is refused with 500 and undone; a restart finds
 * what was acknowledged. */
TEST(HostOps, AChangeTheFullDiskCannotTakeIsRefusedAndUndone) {
  SmallDisk disk("1m");
  if (disk.path.empty()) GTEST_SKIP() << disk.refused;
  // The log lives outside the small disk, so logging neither uses up its space nor fails once it
  // is full.
  TempDir logs;
  CoreProcess core(disk.path);
  core.log_file = logs.file("core.log");
  ASSERT_TRUE(core.start()) << core.log();
  const json set_up = run_client(core.sock, true, json::array({json::array({"identity.create", json::array({"alice"})}),
                                                              json::array({"relay.add", json::array({"127.0.0.1:9"})}),
                                                              json::array({"host.setName", json::array({"before"})})}));
  ASSERT_EQ(set_up.size(), 3u) << set_up;
  ASSERT_TRUE(set_up[0].contains("ack")) << set_up;
  ASSERT_EQ(set_up[1], json({{"ack", true}})) << set_up;
  ASSERT_EQ(set_up[2], json({{"ack", {{"success", true}}}})) << set_up;
  const json state_calls = json::array({json::array({"host.get", json::array()}), json::array({"relay.list", json::array()})});
  // Reads the name and relay hosts from the running core in a form that can be compared: sorting
  // and removing repeats makes the order and duplicates of relay.list irrelevant, and a missing
  // name counts as empty.
  auto state = [&] {
    json r = run_client(core.sock, true, state_calls);
    std::vector<std::string> hosts;
    for (const json &e : r[1]["ack"]) hosts.push_back(e["host"]);
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    return json({{"name", r[0]["ack"].value("name", "")}, {"relays", hosts}});
  };
  const json acknowledged = state();
  // Confirms that the baseline holds the name and the relay; otherwise the later comparisons could
  // succeed without proving anything, and relay.remove would have nothing to take away.
  ASSERT_EQ(acknowledged["name"], "before") << acknowledged;
  ASSERT_NE(std::find(acknowledged["relays"].begin(), acknowledged["relays"].end(), "127.0.0.1:9"),
            acknowledged["relays"].end())
      << acknowledged;

  disk.fill();
  struct Case {
    const char *op;
    const char *arg;
  };
  const Case cases[] = {
      {"host.setName", "after"},
      {"relay.add", "127.0.0.2:9"},
      {"relay.remove", "127.0.0.1:9"},
  };
  for (const Case &c : cases) {
    json r = run_client(core.sock, true, json::array({json::array({c.op, json::array({c.arg})})}));
    EXPECT_EQ(r, json::array({err(500, "Failed to save configuration")})) << c.op;
    // Checked while the disk is still full: the added relay must be gone again, the removed one
    // back, and the name still "before".
    EXPECT_EQ(state(), acknowledged) << c.op << ": the running core keeps what the file holds";
  }

  core.kill9();
  // Space is freed only after the kill, so the old process gets no chance to save late, and before
  // the start, so the new one can write.
  disk.make_room();
  ASSERT_TRUE(core.start()) << core.log();
  EXPECT_EQ(state(), acknowledged) << "after a restart";
}

}  // namespace

}  // namespace host_config_test
