/* Platform hooks and their Linux defaults; the wrappers the rest of the core calls.
 * Key material comes from getrandom, never from random(). */
#include "core/hooks.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

// All hooks start out null. The allocation wrappers and core_random call theirs unchecked, so
// vorn_hooks_install_defaults or the setters must run before them; logging, secure random and the
// file calls test for null first.
static vorn_malloc_hook h_malloc;
static vorn_realloc_hook h_realloc;
static vorn_free_hook h_free;
static vorn_aligned_malloc_hook h_aligned_malloc;
static vorn_random_hook h_random;
static vorn_secure_random_hook h_secure_random;
static vorn_log_hook h_log;
static vorn_fs_open_hook h_open;
static vorn_fs_read_hook h_read;
static vorn_fs_write_hook h_write;
static vorn_fs_lseek_hook h_lseek;
static vorn_fs_close_hook h_close;
static vorn_fs_remove_hook h_remove;

// A setter just overwrites the pointer, without a lock. Installing the defaults replaces every
// hook, so a platform's own hooks must be set after that call.
void vorn_set_malloc_hook(vorn_malloc_hook fn) { h_malloc = fn; }
void vorn_set_realloc_hook(vorn_realloc_hook fn) { h_realloc = fn; }
// One free hook serves core_free and core_free_large, so it must accept blocks from the malloc,
// realloc and aligned malloc hooks alike.
void vorn_set_free_hook(vorn_free_hook fn) { h_free = fn; }
void vorn_set_aligned_malloc_hook(vorn_aligned_malloc_hook fn) { h_aligned_malloc = fn; }
void vorn_set_random_hook(vorn_random_hook fn) { h_random = fn; }
void vorn_set_secure_random_hook(vorn_secure_random_hook fn) { h_secure_random = fn; }
void vorn_set_log_hook(vorn_log_hook fn) { h_log = fn; }
void vorn_set_fs_open_hook(vorn_fs_open_hook fn) { h_open = fn; }
void vorn_set_fs_read_hook(vorn_fs_read_hook fn) { h_read = fn; }
void vorn_set_fs_write_hook(vorn_fs_write_hook fn) { h_write = fn; }
void vorn_set_fs_lseek_hook(vorn_fs_lseek_hook fn) { h_lseek = fn; }
void vorn_set_fs_close_hook(vorn_fs_close_hook fn) { h_close = fn; }
void vorn_set_fs_remove_hook(vorn_fs_remove_hook fn) { h_remove = fn; }

static int default_secure_random(uint8_t *buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from done until the buffer is full.
    ssize_t n = getrandom(buf + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += (size_t)n;
  }
  return 0;
}

/* The C library gives back what lies around the aligned block, where padding inside a plain
 * block would hold up to a huge page more per buffer. */
static void *default_aligned_malloc(size_t align, size_t size) {
  void *p = nullptr;
  // posix_memalign reports failure by its return value and p is not to be relied on then, hence
  // the explicit null.
  return posix_memalign(&p, align, size) == 0 ? p : nullptr;
}

// Without O_TRUNC an existing file keeps its contents, and the 0600 mode counts only when the file
// is created.
static int default_open(const char *path) { return open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600); }
static long default_read(int fd, void *buf, size_t size) { return (long)read(fd, buf, size); }
static long default_write(int fd, const void *data, size_t size) { return (long)write(fd, data, size); }
static long default_lseek(int fd, int32_t offset, int whence) { return (long)lseek(fd, offset, whence); }

void vorn_hooks_install_defaults(void) {
  unsigned int seed = 0;
  // Falling back to the process id is tolerable because this seed feeds only random();
  // core_random_bytes has no such fallback.
  if (default_secure_random((uint8_t *)&seed, sizeof seed) != 0) seed = (unsigned int)getpid();
  srandom(seed);
  h_malloc = malloc;
  h_realloc = realloc;
  h_free = free;
  h_aligned_malloc = default_aligned_malloc;
  h_random = random;
  h_secure_random = default_secure_random;
  h_log = vprintf;
  h_open = default_open;
  h_read = default_read;
  h_write = default_write;
  h_lseek = default_lseek;
  h_close = close;
  h_remove = remove;
}

void *core_malloc(size_t size) { return h_malloc(size); }
void *core_realloc(void *ptr, size_t size) { return h_realloc(ptr, size); }
void core_free(void *ptr) { h_free(ptr); }
char *core_strdup(const char *text) { return strdup(text); }

void *core_malloc_large(size_t size) {
  void *p = h_aligned_malloc(CORE_LARGE_ALIGN, size);
  /* Only advice: where huge pages are off, the buffer works the same with small ones. */
  if (p) madvise(p, size, MADV_HUGEPAGE);
  return p;
}

// The null test keeps a platform's free hook from being handed null by this path; core_free passes
// its pointer on as it is.
void core_free_large(void *ptr) {
  if (ptr) h_free(ptr);
}

// Returns 0 or does not return at all, so a caller never goes on with an unfilled buffer. ctx is
// ignored and may be null.
int core_random_bytes(void *ctx, unsigned char *buf, size_t len) {
  (void)ctx;
  // A hook that was not installed counts the same as one that fails.
  if (h_secure_random && h_secure_random(buf, len) == 0) return 0;
  /* No usable generator is fatal: a predictable key is worse than no core. */
  fprintf(stderr, "vorn: no secure random source\n");
  abort();
}

long core_random(void) { return h_random(); }

void core_log(const char *format, ...) {
  if (!h_log) return;
  va_list args;
  va_start(args, format);
  h_log(format, args);
  va_end(args);
}

void core_log_line(const char *format, ...) {
  if (!h_log) return;
  va_list args;
  va_start(args, format);
  h_log(format, args);
  va_end(args);
  // The newline goes out in a second hook call, so a log hook receives the text and the line end
  // separately.
  core_log("\n");
}

// The macro returns from the function that uses it, so nothing placed after it would run. A
// missing hook yields -1, the value a failing default hook gives too.
#define FS_CALL(hook, ...)                               \
  do {                                                   \
    if (!(hook)) {                                       \
      core_log_line("vorn_fs not initialised properly"); \
      return -1;                                         \
    }                                                    \
    return (hook)(__VA_ARGS__);                          \
  } while (0)

int vorn_fs_open(const char *path) { FS_CALL(h_open, path); }
long vorn_fs_read(int fd, void *buf, size_t size) { FS_CALL(h_read, fd, buf, size); }
long vorn_fs_write(int fd, const void *data, size_t size) { FS_CALL(h_write, fd, data, size); }
long vorn_fs_lseek(int fd, int32_t offset, int whence) { FS_CALL(h_lseek, fd, offset, whence); }
int vorn_fs_close(int fd) { FS_CALL(h_close, fd); }
int vorn_fs_remove(const char *path) { FS_CALL(h_remove, path); }

// Gathers short reads until size is reached. End of file and a read error both just stop it, so
// the result is never negative: a caller must compare it with size. With size 100, reads of 60 and
// then 0 return 60.
long vorn_fs_read_full(int fd, void *buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    long n = vorn_fs_read(fd, (uint8_t *)buf + got, size - got);
    if (n <= 0) break;
    got += (size_t)n;
  }
  return (long)got;
}

/* A rename is durable only once the directory that holds the name is synced. */
static void sync_parent_dir(const char *path) {
  char dir[512] = ".";
  const char *slash = strrchr(path, '/');
  if (slash) {
    // For "/a" the slash itself is the directory, so one byte is kept; for "data/a" the slash is
    // at 4 and dir becomes "data". A path without a slash leaves ".".
    size_t n = slash == path ? 1 : (size_t)(slash - path);
    if (n >= sizeof dir) return;
    memcpy(dir, path, n);
    dir[n] = 0;
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Only logged, because the rename has already happened and cannot be reported as undone.
  if (fd < 0 || fsync(fd) != 0) core_log_line("Failed to sync directory %s", dir);
  if (fd >= 0) close(fd);
}

int vorn_fs_replace(const char *path, const void *data, size_t size) {
  return vorn_fs_replace_counted(path, data, size, nullptr);
}

// Writes a temporary file beside the target and renames it over, so a reader finds either the old
// contents or the complete new ones. Returns -1 when nothing could be started and -2 when writing,
// syncing or renaming failed. The count in written concerns the temporary file, so it can equal
// size even with -2.
int vorn_fs_replace_counted(const char *path, const void *data, size_t size, size_t *written) {
  char tmp[512];
  if (written) *written = 0;
  // snprintf returns the length it needed: a path of 507 characters plus ".tmp" makes 511 and fits
  // with its terminator, 508 makes 512 and is refused.
  if (snprintf(tmp, sizeof tmp, "%s.tmp", path) >= (int)sizeof tmp) return -1;
  unlink(tmp); /* a leftover from a crash; the open hook never truncates */
  int fd = vorn_fs_open(tmp);
  if (fd < 0) {
    core_log_line("Failed to open %s", tmp);
    return -1;
  }
  const uint8_t *p = (const uint8_t *)data;
  size_t done = 0;
  while (done < size) {
    errno = 0; /* a hook may fail without setting errno; a stale EINTR must not loop forever */
    long n = vorn_fs_write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as failure too, otherwise the loop would spin without progress.
    if (n <= 0) {
      core_log_line("Failed to write %s", tmp);
      vorn_fs_close(fd);
      unlink(tmp);
      return -2;
    }
    done += (size_t)n;
    if (written) *written = done;
  }
  // The umask may have narrowed the mode given to open; this sets it exactly. fchmod and fsync
  // bypass the hooks, so an open hook must return a real file descriptor.
  fchmod(fd, 0600);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file. The close runs even after a failed sync, so the descriptor is not leaked.
  int synced = fsync(fd);
  int closed = vorn_fs_close(fd);
  if (synced != 0 || closed != 0 || rename(tmp, path) != 0) {
    core_log_line("Failed to save %s", path);
    unlink(tmp);
    return -2;
  }
  sync_parent_dir(path);
  return 0;
}

// Moves an unusable file out of the way under the first free name: ".bad", then ".bad.1", ".bad.2"
// and so on, below VORN_FS_ASIDE_MAX tries. On -1 the file is still at its path.
int vorn_fs_set_aside(const char *path) {
  char aside[512];
  for (int i = 0; i < VORN_FS_ASIDE_MAX; i++) {
    int len = i == 0 ? snprintf(aside, sizeof aside, "%s.bad", path)
                     : snprintf(aside, sizeof aside, "%s.bad.%d", path, i);
    // Later suffixes are no shorter, so trying on would not help once one does not fit.
    if (len >= (int)sizeof aside) break;
    /* An older refused file stays as it is: each one gets a name of its own. */
    if (access(aside, F_OK) == 0) continue;
    if (rename(path, aside) != 0) break;
    sync_parent_dir(path);
    core_log_line("%s could not be read; kept as %s", path, aside);
    return 0;
  }
  core_log_line("Failed to set %s aside", path);
  return -1;
}
