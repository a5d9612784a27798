/* A preloaded stand-in for the file calls a download makes, for tests that
 * need a slow destination or the order of its syncs.
 *
 * Loaded with LD_PRELOAD, it passes every call through to the C library.
 * Once a test has named a folder with tl_io_shim_configure(), calls on files
 * inside that folder are also
 *   - slowed: each pwrite sleeps the configured time first, as a write to a
 *     USB stick or a network share does under dirty-page throttling;
 *   - recorded: pwrite, fdatasync, fsync, renameat and renameat2 append one
 *     line "<call> <path>" (renames "<call> <from> -> <to>") to the log file;
 *   - optionally refused extended attributes (fsetxattr fails with ENOTSUP),
 *     as on FAT, exFAT, many NFS mounts and some FUSE file systems;
 *   - optionally held renames: renameat2 into the folder waits the configured
 *     time first, so a test can act while a commit is under way.
 * Apart from that folder, lstat of one named path can be made to fail with a
 * chosen error (tl_io_shim_fail_lstat), as on a folder of a file system with
 * a shorter name limit (ENAMETOOLONG).
 * Nothing happens for any other path, so the store and the test's own files
 * are untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static char g_dir[PATH_MAX];
static size_t g_dir_len;
static atomic_int g_enabled;
static atomic_int g_delay_ms;
static atomic_long g_slowed;
static atomic_int g_refuse_xattrs;
static atomic_int g_rename_hold_ms;
static atomic_long g_renames_held;
static int g_log = -1;
static char g_lstat_path[PATH_MAX];
static atomic_int g_lstat_errno;

void tl_io_shim_configure(const char* dir, int pwrite_delay_ms, const char* log_path) {
  pthread_mutex_lock(&g_lock);
  atomic_store(&g_enabled, 0);
  if (g_log >= 0) close(g_log);
  g_log = -1;
  g_dir[0] = '\0';
  g_dir_len = 0;
  if (dir != NULL && dir[0] != '\0') {
    snprintf(g_dir, sizeof g_dir, "%s", dir);
    g_dir_len = strlen(g_dir);
    if (log_path != NULL && log_path[0] != '\0') g_log = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    atomic_store(&g_delay_ms, pwrite_delay_ms);
    atomic_store(&g_enabled, 1);
  }
  pthread_mutex_unlock(&g_lock);
}

long tl_io_shim_slowed_writes(void) { return atomic_load(&g_slowed); }

void tl_io_shim_refuse_xattrs(int refuse) { atomic_store(&g_refuse_xattrs, refuse); }

void tl_io_shim_hold_renames(int ms) { atomic_store(&g_rename_hold_ms, ms); }

long tl_io_shim_renames_held(void) { return atomic_load(&g_renames_held); }

/* lstat of exactly `path` fails with `err` from now on; a null path or an
 * error of 0 ends that. */
void tl_io_shim_fail_lstat(const char* path, int err) {
  pthread_mutex_lock(&g_lock);
  atomic_store(&g_lstat_errno, 0);
  snprintf(g_lstat_path, sizeof g_lstat_path, "%s", path != NULL ? path : "");
  if (path != NULL && path[0] != '\0') atomic_store(&g_lstat_errno, err);
  pthread_mutex_unlock(&g_lock);
}

static int inside(const char* path) {
  return g_dir_len > 0 && strncmp(path, g_dir, g_dir_len) == 0 && (path[g_dir_len] == '/' || path[g_dir_len] == '\0');
}

/* The path of a descriptor, or of `name` inside the folder descriptor. */
static int path_of(int fd, const char* name, char* out, size_t size) {
  char link[64];
  if (fd == AT_FDCWD) {
    if (getcwd(out, size) == NULL) return 0;
  } else {
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    if (n <= 0) return 0;
    out[n] = '\0';
  }
  if (name != NULL) {
    if (name[0] == '/') {
      snprintf(out, size, "%s", name);
    } else {
      size_t len = strlen(out);
      snprintf(out + len, size - len, "/%s", name);
    }
  }
  return 1;
}

static void record(const char* call, const char* path, const char* to) {
  char line[2 * PATH_MAX + 64];
  int n = to ? snprintf(line, sizeof line, "%s %s -> %s\n", call, path, to) : snprintf(line, sizeof line, "%s %s\n", call, path);
  pthread_mutex_lock(&g_lock);
  if (g_log >= 0 && n > 0) (void)!write(g_log, line, (size_t)n);
  pthread_mutex_unlock(&g_lock);
}

/* Records the call when `fd` is a file inside the folder; true then. */
static int watched_fd(const char* call, int fd) {
  if (!atomic_load(&g_enabled)) return 0;
  char path[PATH_MAX];
  if (!path_of(fd, NULL, path, sizeof path) || !inside(path)) return 0;
  record(call, path, NULL);
  return 1;
}

static void slow_down(void) {
  int ms = atomic_load(&g_delay_ms);
  if (ms <= 0) return;
  atomic_fetch_add(&g_slowed, 1);
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef int (*sync_fn)(int);
typedef int (*renameat_fn)(int, const char*, int, const char*);
typedef int (*fsetxattr_fn)(int, const char*, const void*, size_t, int);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);

#define REAL(name, type)   \
  static type real = NULL; \
  if (real == NULL) real = (type)dlsym(RTLD_NEXT, name)

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  REAL("pwrite", pwrite_fn);
  int saved = errno;
  if (watched_fd("pwrite", fd)) slow_down();
  errno = saved;
  return real(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  REAL("pwrite64", pwrite_fn);
  int saved = errno;
  if (watched_fd("pwrite", fd)) slow_down();
  errno = saved;
  return real(fd, buf, count, offset);
}

int fdatasync(int fd) {
  REAL("fdatasync", sync_fn);
  int saved = errno;
  (void)watched_fd("fdatasync", fd);
  errno = saved;
  return real(fd);
}

int fsync(int fd) {
  REAL("fsync", sync_fn);
  int saved = errno;
  (void)watched_fd("fsync", fd);
  errno = saved;
  return real(fd);
}

static void record_rename(const char* call, int from_dir, const char* from, int to_dir, const char* to, int result) {
  if (result != 0 || !atomic_load(&g_enabled)) return;
  char a[PATH_MAX], b[PATH_MAX];
  if (!path_of(from_dir, from, a, sizeof a) || !path_of(to_dir, to, b, sizeof b)) return;
  if (inside(a) || inside(b)) record(call, a, b);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  REAL("renameat", renameat_fn);
  int r = real(from_dir, from, to_dir, to);
  int saved = errno;
  record_rename("renameat", from_dir, from, to_dir, to, r);
  errno = saved;
  return r;
}

static void hold_rename(int to_dir, const char* to) {
  int ms = atomic_load(&g_rename_hold_ms);
  if (ms <= 0 || !atomic_load(&g_enabled)) return;
  char b[PATH_MAX];
  if (!path_of(to_dir, to, b, sizeof b) || !inside(b)) return;
  atomic_fetch_add(&g_renames_held, 1);
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  REAL("renameat2", renameat2_fn);
  int saved_in = errno;
  hold_rename(to_dir, to);
  errno = saved_in;
  int r = real(from_dir, from, to_dir, to, flags);
  int saved = errno;
  record_rename("renameat2", from_dir, from, to_dir, to, r);
  errno = saved;
  return r;
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  REAL("fsetxattr", fsetxattr_fn);
  if (atomic_load(&g_refuse_xattrs) && watched_fd("fsetxattr", fd)) {
    errno = ENOTSUP;
    return -1;
  }
  return real(fd, name, value, size, flags);
}

typedef int (*lstat_fn)(const char*, struct stat*);
typedef int (*lstat64_fn)(const char*, struct stat64*);

/* The error lstat of `path` is to fail with; 0 for none. */
static int lstat_failure(const char* path) {
  int err = atomic_load(&g_lstat_errno);
  if (err == 0 || path == NULL) return 0;
  pthread_mutex_lock(&g_lock);
  int same = strcmp(path, g_lstat_path) == 0;
  pthread_mutex_unlock(&g_lock);
  return same ? err : 0;
}

int lstat(const char* path, struct stat* st) {
  REAL("lstat", lstat_fn);
  int err = lstat_failure(path);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return real(path, st);
}

int lstat64(const char* path, struct stat64* st) {
  REAL("lstat64", lstat64_fn);
  int err = lstat_failure(path);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return real(path, st);
}
