/* Platform hooks: every allocation, random byte, log line and file access of the core.
 * vorn_core_main installs them once at start-up; the rest of the core calls the wrappers. */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

typedef void *(*vorn_malloc_hook)(size_t size);
typedef void *(*vorn_realloc_hook)(void *ptr, size_t size);
typedef void (*vorn_free_hook)(void *ptr);
/* A block of size bytes starting at a multiple of align (a power of two), freed by the free hook. */
typedef void *(*vorn_aligned_malloc_hook)(size_t align, size_t size);
typedef long (*vorn_random_hook)(void);
typedef int (*vorn_log_hook)(const char *format, va_list args);
typedef int (*vorn_fs_open_hook)(const char *path);
typedef long (*vorn_fs_read_hook)(int fd, void *buf, size_t size);
typedef long (*vorn_fs_write_hook)(int fd, const void *data, size_t size);
typedef long (*vorn_fs_lseek_hook)(int fd, int32_t offset, int whence);
typedef int (*vorn_fs_close_hook)(int fd);
typedef int (*vorn_fs_remove_hook)(const char *path);
/* Fills a buffer with key-grade random bytes; returns 0 on success. */
typedef int (*vorn_secure_random_hook)(uint8_t *buf, size_t len);

void vorn_set_malloc_hook(vorn_malloc_hook fn);
void vorn_set_realloc_hook(vorn_realloc_hook fn);
void vorn_set_free_hook(vorn_free_hook fn);
void vorn_set_aligned_malloc_hook(vorn_aligned_malloc_hook fn);
void vorn_set_random_hook(vorn_random_hook fn);
void vorn_set_secure_random_hook(vorn_secure_random_hook fn);
void vorn_set_log_hook(vorn_log_hook fn);
void vorn_set_fs_open_hook(vorn_fs_open_hook fn);
void vorn_set_fs_read_hook(vorn_fs_read_hook fn);
void vorn_set_fs_write_hook(vorn_fs_write_hook fn);
void vorn_set_fs_lseek_hook(vorn_fs_lseek_hook fn);
void vorn_set_fs_close_hook(vorn_fs_close_hook fn);
void vorn_set_fs_remove_hook(vorn_fs_remove_hook fn);

/* Installs the Linux defaults for every hook (the C library, POSIX, getrandom). */
void vorn_hooks_install_defaults(void);

void *core_malloc(size_t size);
void *core_realloc(void *ptr, size_t size);
void core_free(void *ptr);
char *core_strdup(const char *text);
/* Buffers of megabytes (input rings, frames waiting for an app): from the aligned malloc hook,
 * aligned to CORE_LARGE_ALIGN and marked for the kernel's huge pages, so that touching a fresh one
 * costs a few faults instead of one per 4 KiB page (tens of ms for 4 MiB on some machines). */
#define CORE_LARGE_ALIGN (2u * 1024u * 1024u)
/* Seconds a peer connection's large buffers go unused, in either direction, before their pages go
 * back to the system: a burst's worth of them would otherwise stay resident for as long as the
 * other side stays. Longer than the 11 s between a quiet link's pings, so traffic that comes back
 * that often keeps its pages instead of faulting them in each time. */
#define VORN_IDLE_BUFFERS_TICKS 12
/* The same for an app with nothing buffered, which the core serves on this machine without pings. */
#define VORN_APP_IDLE_BUFFERS_TICKS 2
void *core_malloc_large(size_t size);
void core_free_large(void *ptr);

/* Key material, tokens and anything secret: the operating system's generator. The context
 * is ignored, so this also serves as the crypto library's random callback. Returns 0. */
int core_random_bytes(void *ctx, unsigned char *buf, size_t len);
/* Jitter and other non-secret choices: the random hook (random() by default). */
long core_random(void);

/* Writes through the log hook; the text of a line and its end go in separate calls. */
void core_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* One log line: its text, then "\n" as a call of its own. */
void core_log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

int vorn_fs_open(const char *path);
long vorn_fs_read(int fd, void *buf, size_t size);
long vorn_fs_write(int fd, const void *data, size_t size);
long vorn_fs_lseek(int fd, int32_t offset, int whence);
int vorn_fs_close(int fd);
int vorn_fs_remove(const char *path);
/* Reads until size bytes, the end of the file or an error; returns the bytes read. */
long vorn_fs_read_full(int fd, void *buf, size_t size);
/* Replaces path with the bytes given: written to a temporary name, synced, renamed over the
 * old file (mode 0600), so a crash leaves either the old file or the new one. 0; -1 when the
 * temporary file cannot be opened; -2 when writing, syncing or renaming it fails. */
int vorn_fs_replace(const char *path, const void *data, size_t size);
/* The same; *written is the count of bytes that went into the temporary file. */
int vorn_fs_replace_counted(const char *path, const void *data, size_t size, size_t *written);
/* Renames a file the core refused to load to "<path>.bad" (or "<path>.bad.N" when that name is
 * taken), so no later save replaces it. 0, or -1 when it could not be moved. */
int vorn_fs_set_aside(const char *path);
#define VORN_FS_ASIDE_MAX 100
