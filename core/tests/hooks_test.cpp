/* The platform hooks' Linux defaults and wrappers: file creation and replacement, missing hooks,
 * the silent core without a log hook, key bytes from the OS, large aligned buffers, and the
 * default-route table reader. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/hooks.h"
#include "core/net.h"
#include "core/tests/support/temp_files.h"

namespace hooks_test {

namespace {

/* Each directory the core syncs, with what the watched file held at that moment. */
struct DirSync {
  // The directory's inode number, compared with inode_of(), so it does not matter by which path
  // the core opened it.
  ino_t dir;
  std::string content;
};
std::vector<DirSync> dir_syncs;
// The path whose content is sampled at each directory sync; while it is empty nothing is recorded.
std::string watched;

}  // namespace

/* The core library is linked statically, so its fsync calls reach this definition first; it
 * records only while a test watches a file, since the folder's other tests share the binary. */
extern "C" int fsync(int fd) {
  struct stat st;
  if (!watched.empty() && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    // The file is read by name, not through the descriptor, so the sample shows whether a rename
    // onto that name had already happened. A file that does not exist gives an empty string.
    std::ifstream f(watched, std::ios::binary);
    std::stringstream content;
    content << f.rdbuf();
    dir_syncs.push_back({st.st_ino, content.str()});
  }
  // The raw system call still does the real sync and sets errno as usual; calling fsync() here
  // would only call this function again.
  return (int)syscall(SYS_fsync, fd);
}

namespace {

std::vector<std::string> log_calls;
// Stores one entry per log call. The core logs a message and its newline in separate calls, so one
// log line takes two entries in `log_calls`.
int capture_log(const char *format, va_list args) {
  char buf[512];
  int n = vsnprintf(buf, sizeof buf, format, args);
  log_calls.push_back(buf);
  return n;
}

struct Hooks : ::testing::Test {
  std::string dir;
  void SetUp() override {
    vorn_hooks_install_defaults();
    // Must follow the defaults, which install a printing log hook of their own.
    vorn_set_log_hook(capture_log);
    log_calls.clear();
    char tmpl[] = "/tmp/vorn-hooks-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // Hooks are global to the process, so what a test replaced must not reach the tests that run
    // after it.
    vorn_hooks_install_defaults();
    std::filesystem::remove_all(dir);
  }
  std::string path(const char *name) const { return dir + "/" + name; }
};

using coretest::read_file;

void write_file(const std::string &p, const std::string &text, mode_t mode) {
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // mode is set. The explicit chmod() makes the mode independent of the umask.
  std::ofstream(p, std::ios::binary) << text;
  chmod(p.c_str(), mode);
}

mode_t mode_of(const std::string &p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return 0;
  // Drops the file type and keeps the permission bits, so the result compares directly with values
  // like 0600.
  return st.st_mode & 07777;
}

ino_t inode_of(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(Hooks, DefaultOpenCreatesPrivateFilesAndNeverTruncates) {
  std::string fresh = path("fresh"), old = path("old");
  write_file(old, "keep me", 0644);
  int fd = vorn_fs_open(fresh.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(vorn_fs_write(fd, "abc", 3), 3);
  EXPECT_EQ(vorn_fs_close(fd), 0);
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(read_file(fresh), "abc");

  fd = vorn_fs_open(old.c_str());
  ASSERT_GE(fd, 0);
  // `keep me` is 7 bytes long, so two back from the end is offset 5. The read then takes `me` and
  // stops at 7, which is why the write below appends.
  EXPECT_EQ(vorn_fs_lseek(fd, -2, SEEK_END), 5) << "the offset is signed";
  char buf[8] = {};
  EXPECT_EQ(vorn_fs_read(fd, buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "me");
  EXPECT_EQ(vorn_fs_write(fd, "!", 1), 1);
  vorn_fs_close(fd);
  EXPECT_EQ(read_file(old), "keep me!");
  EXPECT_EQ(vorn_fs_remove(old.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(old));
}

TEST_F(Hooks, FileWrapperWithoutItsHookFailsWithOneLogLine) {
  std::string p = path("x");
  struct Case {
    const char *name;
    // Plain function pointers suffice because the lambdas capture nothing; the path is passed to
    // `call` instead.
    void (*clear)();
    long (*call)(const std::string &);
  };
  const Case cases[] = {
      {"open", [] { vorn_set_fs_open_hook(nullptr); }, [](const std::string &p) { return (long)vorn_fs_open(p.c_str()); }},
      {"read", [] { vorn_set_fs_read_hook(nullptr); }, [](const std::string &) { char b[4]; return vorn_fs_read(0, b, 4); }},
      {"write", [] { vorn_set_fs_write_hook(nullptr); }, [](const std::string &) { return vorn_fs_write(1, "x", 1); }},
      {"lseek", [] { vorn_set_fs_lseek_hook(nullptr); }, [](const std::string &) { return vorn_fs_lseek(0, 0, SEEK_SET); }},
      {"close", [] { vorn_set_fs_close_hook(nullptr); }, [](const std::string &) { return (long)vorn_fs_close(12345); }},
      {"remove", [] { vorn_set_fs_remove_hook(nullptr); }, [](const std::string &p) { return (long)vorn_fs_remove(p.c_str()); }},
  };
  for (const Case &c : cases) {
    // Brings back the hook that the previous case cleared, so just one is missing at a time. This
    // also resets the log hook, which therefore has to be set again.
    vorn_hooks_install_defaults();
    vorn_set_log_hook(capture_log);
    log_calls.clear();
    c.clear();
    EXPECT_EQ(c.call(p), -1) << c.name;
    EXPECT_EQ(log_calls, (std::vector<std::string>{"vorn_fs not initialised properly", "\n"})) << c.name;
  }
}

TEST_F(Hooks, WithoutALogHookTheCoreIsSilent) {
  // Text already buffered by the test runner must go to the real standard output, not into the
  // file.
  fflush(stdout);
  std::string out = path("stdout");
  int saved = dup(1);
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  close(fd);
  vorn_set_log_hook(nullptr);
  core_log("should not appear %d", 1);
  core_log("\n");
  // Anything printed by mistake has to reach the file while descriptor 1 still points there, or
  // the comparison below would miss it.
  fflush(stdout);
  vorn_hooks_install_defaults(); /* vprintf: now it does print */
  core_log("printed");
  // Must come before descriptor 1 is restored; otherwise the buffered text would end up on the
  // real output and the file would stay empty.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(read_file(out), "printed");
}

TEST_F(Hooks, KeyBytesComeFromTheOsNotTheRandomHook) {
  // A constant hook exposes any use of it: key bytes built from it would be the same in both
  // buffers.
  vorn_set_random_hook([]() -> long { return 0; });
  unsigned char a[64] = {}, b[64] = {};
  EXPECT_EQ(core_random_bytes(nullptr, a, sizeof a), 0);
  EXPECT_EQ(core_random_bytes(nullptr, b, sizeof b), 0);
  EXPECT_NE(std::string((char *)a, sizeof a), std::string(64, '\0'));
  EXPECT_NE(std::string((char *)a, sizeof a), std::string((char *)b, sizeof b));
  EXPECT_EQ(core_random(), 0) << "jitter still goes through the hook";
}

/* Large buffers come from the aligned malloc hook and go back to the free hook as the very block
 * it gave, aligned for huge pages; a refused allocation is passed on. */
std::vector<void *> hook_blocks, freed_blocks;
// Makes the next allocations fail, to show that the null result reaches the caller.
bool refuse_malloc;
void *counting_aligned_malloc(size_t align, size_t size) {
  void *p = nullptr;
  if (refuse_malloc || posix_memalign(&p, align, size) != 0) return nullptr;
  // Only blocks really handed out are recorded, so a refused request leaves the list empty.
  hook_blocks.push_back(p);
  return p;
}
void counting_free(void *p) {
  freed_blocks.push_back(p);
  free(p);
}

TEST_F(Hooks, LargeBuffersAreAlignedAndFreedThroughTheHooks) {
  hook_blocks.clear();
  freed_blocks.clear();
  refuse_malloc = false;
  vorn_set_aligned_malloc_hook(counting_aligned_malloc);
  vorn_set_free_hook(counting_free);
  // One byte, exactly one alignment unit, and 4 MiB plus 5 bytes, which is no multiple of the
  // alignment.
  for (size_t size : {(size_t)1, (size_t)CORE_LARGE_ALIGN, (size_t)(4u << 20) + 5}) {
    uint8_t *p = (uint8_t *)core_malloc_large(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % CORE_LARGE_ALIGN, 0u) << size;
    ASSERT_EQ(hook_blocks.size(), 1u);
    EXPECT_EQ((void *)p, hook_blocks[0]);
    memset(p, 0xa5, size); /* the whole size is usable (ASan checks the bounds) */
    core_free_large(p);
    ASSERT_EQ(freed_blocks.size(), 1u);
    // The hook must get back the very pointer it gave; an address shifted past some header would
    // be invalid for free().
    EXPECT_EQ(freed_blocks[0], hook_blocks[0]);
    hook_blocks.clear();
    freed_blocks.clear();
  }
  core_free_large(nullptr);
  // A null pointer is not passed on to the free hook.
  EXPECT_TRUE(freed_blocks.empty());
  refuse_malloc = true;
  EXPECT_EQ(core_malloc_large(64), nullptr);
  refuse_malloc = false;
  EXPECT_TRUE(hook_blocks.empty());
}

TEST_F(Hooks, ReplaceSwapsInTheNewBytesPrivately) {
  std::string p = path("vorn.conf");
  write_file(p, "old contents", 0644);
  // The leftover is longer than the new text and has wider permissions, so reusing it without
  // truncating it and tightening its mode would show in the checks below.
  write_file(p + ".tmp", "half-written leftover of a crash that is longer", 0644);
  ASSERT_EQ(vorn_fs_replace(p.c_str(), "new", 3), 0);
  EXPECT_EQ(read_file(p), "new");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));

  // Zero length is a valid replacement that leaves an empty file, not an error.
  ASSERT_EQ(vorn_fs_replace(p.c_str(), "", 0), 0);
  EXPECT_EQ(read_file(p), "");
}

TEST_F(Hooks, FailedReplaceLeavesTheOldFile) {
  std::string p = path("vorn_apps.db");
  write_file(p, "intact", 0600);
  vorn_set_fs_write_hook([](int, const void *, size_t) -> long { return -1; });
  // The two failures have different codes: -2 once the temporary file was opened, -1 when it could
  // not be opened at all.
  EXPECT_EQ(vorn_fs_replace(p.c_str(), "lost?", 5), -2) << "opened, not written";
  EXPECT_EQ(read_file(p), "intact");
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
  ASSERT_FALSE(log_calls.empty());
  // The newline comes as its own entry, so this shows that the log line was finished.
  EXPECT_EQ(log_calls.back(), "\n");

  vorn_hooks_install_defaults();
  std::string missing_dir = path("no/such/dir/vorn.conf");
  EXPECT_EQ(vorn_fs_replace(missing_dir.c_str(), "x", 1), -1) << "not opened";
}

TEST_F(Hooks, ReplaceSyncsTheDirectoryOnceTheNewNameIsInPlace) {
  std::string p = path("vorn_identity_db.cbor");
  write_file(p, "old", 0600);
  watched = p;
  dir_syncs.clear();
  ASSERT_EQ(vorn_fs_replace(p.c_str(), "new", 3), 0);
  // Exactly one directory sync is expected for each replacement.
  ASSERT_EQ(dir_syncs.size(), 1u);
  EXPECT_EQ(dir_syncs[0].dir, inode_of(dir));
  EXPECT_EQ(dir_syncs[0].content, "new") << "synced after the rename";

  // A name without a directory is in the working directory.
  std::string old_cwd = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(dir.c_str()), 0);
  dir_syncs.clear();
  EXPECT_EQ(vorn_fs_replace("vorn.conf", "x", 1), 0);
  ASSERT_EQ(chdir(old_cwd.c_str()), 0);
  ASSERT_EQ(dir_syncs.size(), 1u);
  EXPECT_EQ(dir_syncs[0].dir, inode_of(dir));
  EXPECT_EQ(log_calls, std::vector<std::string>{});
}

TEST_F(Hooks, SetAsideKeepsEveryRefusedFileUnderItsOwnName) {
  std::string p = path("vorn_identity_db.cbor");
  // Turns the recording on; here just the number of syncs and their directory are checked, not the
  // sampled content.
  watched = p + ".bad";
  for (const char *content : {"first refused", "second refused", "third refused"}) {
    write_file(p, content, 0600);
    dir_syncs.clear();
    EXPECT_EQ(vorn_fs_set_aside(p.c_str()), 0) << content;
    EXPECT_FALSE(std::filesystem::exists(p)) << "the next save cannot replace it";
    ASSERT_EQ(dir_syncs.size(), 1u) << content;
    EXPECT_EQ(dir_syncs[0].dir, inode_of(dir));
  }
  EXPECT_EQ(read_file(p + ".bad"), "first refused");
  EXPECT_EQ(read_file(p + ".bad.1"), "second refused");
  EXPECT_EQ(read_file(p + ".bad.2"), "third refused");
  // Three moves at two entries each; index 4 is the message of the third, with its newline at 5.
  ASSERT_EQ(log_calls.size(), 6u);
  EXPECT_EQ(log_calls[4], p + " could not be read; kept as " + p + ".bad.2");

  log_calls.clear();
  EXPECT_EQ(vorn_fs_set_aside(p.c_str()), -1) << "nothing to move";
  EXPECT_EQ(log_calls, (std::vector<std::string>{"Failed to set " + p + " aside", "\n"}));
}

TEST(DefaultRoute, InterfaceOfTheZeroDestination) {
  const char *header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    std::string rows;
    std::string want;
  };
  // The cases cover a default route in the first row, one after another network's row and
  // separated by blanks, none at all, and a name too long for the buffer: 32 bytes hold 31
  // characters and the terminator.
  const Case cases[] = {
      {"eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "eth0"},
      {"docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
       "wlp2s0 00000000 0100A8C0 0003 0 0 600 00000000 0 0 0\n",
       "wlp2s0"},
      {"eth1\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n", ""},
      {"", ""},
      {"averyveryveryverylonginterfacename0123456789\t00000000\t0\n", "averyveryveryverylonginterfacen"},
  };
  for (const Case &c : cases) {
    // Starting from `junk` shows that the name is overwritten with an empty string when there is
    // no default route, not just left alone.
    char name[32] = "junk";
    default_route_interface((std::string(header) + c.rows).c_str(), name, sizeof name);
    EXPECT_EQ(std::string(name), c.want) << c.rows;
  }
  char name[32] = "junk";
  // Here even the title line is missing.
  default_route_interface("", name, sizeof name);
  EXPECT_STREQ(name, "");
}

}  // namespace

}  // namespace hooks_test
