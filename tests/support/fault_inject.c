/* libkit_fault.so: makes file changes fail on purpose, for the end-to-end tests.
 *
 * Loaded into a program under test with LD_PRELOAD (tests/support/e2e.h: RunOptions::fault), it
 * stands in front of the C library's calls that change files and passes each one on to the real
 * call (found with dlsym(RTLD_NEXT, ...)) unless a control below says otherwise. Linux only: the
 * path of a descriptor comes from /proc/self/fd.
 *
 * Which calls count
 *   Data-changing calls: write, pwrite, pwrite64, writev, pwritev, ftruncate, ftruncate64,
 *   fallocate, fallocate64, posix_fallocate, posix_fallocate64. Sync calls: fsync, fdatasync,
 *   syncfs (of the file system of the descriptor's file).
 *   Renames: rename, renameat, renameat2. Unlinks: unlink, unlinkat (not of a folder), remove
 *   (not of a folder). Each kind is numbered from 1 in its own sequence, in the order the process
 *   makes the calls. A descriptor call counts only on a regular file other than standard input,
 *   output and error (pipes and terminals never count).
 *   Not seen: stores through a shared mapping, stdio's own buffered writes (fwrite, fflush and
 *   fclose call the C library's internal write, which no preload can stand in front of; C++
 *   streams call write and writev and are seen), truncate by path and O_TRUNC on open.
 *
 * Controls (environment variables, read once when the library first acts)
 *   KIT_FAULT_PATH=SUBSTRING     only calls on files whose path contains SUBSTRING count (the
 *                                path behind the descriptor; for rename and unlink the path
 *                                arguments as given, either one for rename). Unset: every file.
 *   KIT_FAULT_FAIL_WRITE=N[:ERR] the Nth data-changing call and every later one fail with ERR
 *                                (default ENOSPC), as on a full disk; nothing is written.
 *   KIT_FAULT_SHORT_WRITE=N      if the Nth data-changing call is a write of 2 bytes or more, it
 *                                writes only the first half of its bytes and returns that count;
 *                                later calls behave.
 *   KIT_FAULT_FAIL_SYNC=N[:ERR]  the Nth fsync/fdatasync/syncfs fails with ERR (default EIO)
 *                                without syncing; the others behave.
 *   KIT_FAULT_KILL_AT=N          the process kills itself with SIGKILL just before the Nth
 *                                data-changing call (so exactly N-1 of them were done).
 *                                sync:N, rename:N and unlink:N kill before the Nth call of that
 *                                kind instead (write:N is the same as N).
 *   KIT_FAULT_FAIL_AT=KIND:N[:ERR]
 *                                the Nth call of KIND fails with ERR (default EIO): rename:N
 *                                (no rename is made), folder-sync:N (an fsync or fdatasync of a
 *                                folder; not synced), close:N (of a regular file: the descriptor
 *                                is closed all the same, as Linux does), mkdir:N (no folder is
 *                                made), create:N (an open with O_CREAT; nothing is created),
 *                                lock:N (a lock of a regular file, fcntl F_SETLK, F_OFD_SETLK and
 *                                their waiting forms, or flock: no lock is taken, as where the
 *                                system runs out of locks with ENOLCK).
 *                                KIT_FAULT_KILL_AT takes these kinds too.
 *   KIT_FAULT_RUN_AT=[KIND:]N and KIT_FAULT_RUN=COMMAND
 *                                just before the Nth call of KIND (a data-changing call when no
 *                                kind is given; sync:N and the kinds above), COMMAND is run
 *                                with /bin/sh, without the fault library and its controls, and
 *                                waited for: a second run on the same files while this one
 *                                stands still at a known step, holding its locks.
 *   KIT_FAULT_SLOW_OPEN=SUFFIX:MS  every open of a path ending in SUFFIX first waits MS
 *                                  milliseconds: a slow disk, for a step that must run long
 *   KIT_FAULT_TRUNCATE_ON_OPEN=SUFFIX:PATH:SIZE
 *                                the first time the program opens (open, openat, fopen) a path
 *                                ending in SUFFIX, the file PATH is first cut to SIZE bytes: a
 *                                file that shrinks under a run, possibly while it is mapped.
 *   KIT_FAULT_LOG=FILE           appends one line per counted call to FILE:
 *                                  pwrite PATH COUNT @OFFSET     write PATH COUNT
 *                                  writev PATH COUNT             pwritev PATH COUNT @OFFSET
 *                                  ftruncate PATH SIZE           fallocate PATH LENGTH @OFFSET
 *                                  fsync PATH                    fdatasync PATH
 *                                  syncfs PATH
 *                                  rename OLD NEW                unlink PATH
 *                                and "truncate PATH SIZE" for a cut made on open. A line of a
 *                                call a control acted on ends in " -> ENOSPC" (the error name),
 *                                " -> short N" or " -> SIGKILL".
 *   KIT_FAULT_RECORD=FILE        records every call of the run that changes a file or a name, in
 *                                the order the calls return, each passed on to the real call
 *                                (calls another control failed are not recorded). One line per
 *                                call, fields separated by tabs, paths absolute, INO the file's
 *                                inode number; the bytes of each write go to FILE.bytes, at
 *                                BYTEPOS:
 *                                  create INO PATH             (an open or fopen that made PATH)
 *                                  unnamed INO FOLDER          (O_TMPFILE)
 *                                  write INO OFFSET COUNT BYTEPOS PATH
 *                                  truncate INO SIZE PATH      (ftruncate; O_TRUNC of a file)
 *                                  fallocate INO MODE OFFSET LENGTH PATH
 *                                  fsync INO PATH              fdatasync INO PATH
 *                                  fsync-folder PATH           syncfs PATH
 *                                  sync_file_range INO OFFSET LENGTH PATH (starts writeback;
 *                                                              makes nothing durable)
 *                                  rename INO OLD NEW          exchange INO OLD NEW
 *                                  link INO OLD NEW            unlink INO PATH
 *                                  mkdir PATH                  rmdir PATH
 *                                Calls from several threads are recorded one at a time (each
 *                                with its real call), so the order is the order they took
 *                                effect. KIT_FAULT_PATH limits it as it limits the others.
 *                                Beside the calls above it sees sync_file_range, link, linkat,
 *                                mkdirat and pwritev64 (recorded only, never failed). Not seen,
 *                                as above: stores through a shared mapping, stdio's internal
 *                                writes, truncate by path; nor symlink and copy_file_range
 *                                (the kit makes none of these on a file it changes).
 *                                tests/support/power_cut.h builds power-cut states from it.
 *   ERR is an error name (ENOSPC, EIO, EDQUOT, EFBIG, EROFS, EACCES, EPERM, ENOMEM, EINTR, EAGAIN,
 *   ENOLCK, EINVAL)
 *   or a number. A malformed control is reported on standard error and ends the process (exit 97)
 *   so a test never runs without the fault it asked for.
 *
 * Counters are per process and shared by all threads.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

enum kind {
  KIND_DATA,
  KIND_SYNC,
  KIND_RENAME,
  KIND_UNLINK,
  KIND_FOLDER_SYNC,
  KIND_CLOSE,
  KIND_MKDIR,
  KIND_CREATE,
  KIND_LOCK,
  KIND_COUNT
};
static const char* const kKindPrefixes[KIND_COUNT] = {
    "write:", "sync:",  "rename:", "unlink:", "folder-sync:",
    "close:", "mkdir:", "create:", "lock:"};

static struct {
  int state; /* 0 not read, 1 being read, 2 ready */
  const char* path_filter;
  long fail_write_at;
  int fail_write_errno;
  long short_write_at;
  long fail_sync_at;
  int fail_sync_errno;
  long kill_at[KIND_COUNT];
  long fail_at[KIND_COUNT];
  int fail_at_errno;
  long run_at[KIND_COUNT];
  const char* run_command;
  char open_suffix[PATH_MAX];
  char open_path[PATH_MAX];
  long long open_size;
  int open_done;
  char slow_suffix[PATH_MAX];
  long slow_ms;
  int log_fd;
  long counter[KIND_COUNT];
  int record_fd;       /* KIT_FAULT_RECORD, -1 when not recording */
  int record_bytes_fd; /* its FILE.bytes */
  int record_busy;
} g;

/* ---- the real calls ---- */

static void* next_symbol(const char* name) {
  return dlsym(RTLD_NEXT, name);
}

/* Resolves the real NAME into the function pointer variable FN once (ISO C has no cast from an
 * object pointer to a function pointer, so the bytes are copied). */
#define RESOLVE(fn, name)                 \
  do {                                    \
    if (fn == NULL) {                     \
      void* found = next_symbol(name);    \
      memcpy(&fn, &found, sizeof(found)); \
    }                                     \
  } while (0)

static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite64)(int, const void*, size_t, off64_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static ssize_t (*real_pwritev)(int, const struct iovec*, int, off_t);
static int (*real_ftruncate)(int, off_t);
static int (*real_ftruncate64)(int, off64_t);
static int (*real_fallocate)(int, int, off_t, off_t);
static int (*real_fallocate64)(int, int, off64_t, off64_t);
static int (*real_posix_fallocate)(int, off_t, off_t);
static int (*real_posix_fallocate64)(int, off64_t, off64_t);
static int (*real_fsync)(int);
static int (*real_syncfs)(int);
static int (*real_fdatasync)(int);
static int (*real_rename)(const char*, const char*);
static int (*real_renameat)(int, const char*, int, const char*);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned int);
static int (*real_unlink)(const char*);
static int (*real_unlinkat)(int, const char*, int);
static int (*real_remove)(const char*);
static int (*real_open)(const char*, int, ...);
static int (*real_open64)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static int (*real_openat64)(int, const char*, int, ...);
static FILE* (*real_fopen)(const char*, const char*);
static FILE* (*real_fopen64)(const char*, const char*);

/* ---- reading the controls ---- */

static const struct {
  const char* name;
  int value;
} kErrors[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EDQUOT", EDQUOT}, {"EFBIG", EFBIG},
               {"EROFS", EROFS},   {"EACCES", EACCES}, {"EPERM", EPERM},   {"ENOMEM", ENOMEM},
               {"EINTR", EINTR},   {"EAGAIN", EAGAIN}, {"ENOLCK", ENOLCK}, {"EINVAL", EINVAL}};

static void raw_print(int fd, const char* text) {
  RESOLVE(real_write, "write");
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t n = real_write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= (size_t)n;
  }
}

static void bad_control(const char* name, const char* value) {
  char line[PATH_MAX + 128];
  snprintf(line, sizeof(line), "libkit_fault: cannot read %s=%s\n", name, value);
  raw_print(2, line);
  _exit(97);
}

/* A count from 1 up; the whole text must be the number. */
static long parse_count(const char* name, const char* text, const char* whole) {
  char* end = NULL;
  errno = 0;
  const long n = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n < 1) bad_control(name, whole);
  return n;
}

static int parse_errno(const char* name, const char* text, const char* whole) {
  for (size_t i = 0; i < sizeof(kErrors) / sizeof(kErrors[0]); ++i) {
    if (strcmp(text, kErrors[i].name) == 0) return kErrors[i].value;
  }
  return (int)parse_count(name, text, whole);
}

/* N[:ERR] */
static long parse_count_errno(const char* name, int fallback, int* err) {
  const char* value = getenv(name);
  *err = fallback;
  if (value == NULL || *value == '\0') return 0;
  char count[64];
  const char* colon = strchr(value, ':');
  const size_t length = colon ? (size_t)(colon - value) : strlen(value);
  if (length >= sizeof(count)) bad_control(name, value);
  memcpy(count, value, length);
  count[length] = '\0';
  if (colon != NULL) *err = parse_errno(name, colon + 1, value);
  return parse_count(name, count, value);
}

/* The kind named by a "KIND:" prefix of *TEXT (none: data-changing calls); *TEXT moves past it. */
static int kind_of(const char** text) {
  for (int k = 0; k < KIND_COUNT; ++k) {
    const size_t length = strlen(kKindPrefixes[k]);
    if (strncmp(*text, kKindPrefixes[k], length) == 0) {
      *text += length;
      return k;
    }
  }
  return KIND_DATA;
}

static void read_controls(void) {
  const char* value = getenv("KIT_FAULT_PATH");
  g.path_filter = value != NULL && *value != '\0' ? value : NULL;
  g.fail_write_at = parse_count_errno("KIT_FAULT_FAIL_WRITE", ENOSPC, &g.fail_write_errno);
  int unused;
  g.short_write_at = parse_count_errno("KIT_FAULT_SHORT_WRITE", 0, &unused);
  g.fail_sync_at = parse_count_errno("KIT_FAULT_FAIL_SYNC", EIO, &g.fail_sync_errno);

  value = getenv("KIT_FAULT_KILL_AT");
  if (value != NULL && *value != '\0') {
    const char* count = value;
    const int kind = kind_of(&count);
    g.kill_at[kind] = parse_count("KIT_FAULT_KILL_AT", count, value);
  }

  value = getenv("KIT_FAULT_FAIL_AT");
  if (value != NULL && *value != '\0') {
    const char* count = value;
    const int kind = kind_of(&count);
    if (kind == KIND_DATA || kind == KIND_SYNC || kind == KIND_UNLINK) {
      bad_control("KIT_FAULT_FAIL_AT", value);
    }
    char number[32];
    const char* colon = strchr(count, ':');
    const size_t length = colon != NULL ? (size_t)(colon - count) : strlen(count);
    if (length == 0 || length >= sizeof(number)) bad_control("KIT_FAULT_FAIL_AT", value);
    memcpy(number, count, length);
    number[length] = '\0';
    g.fail_at[kind] = parse_count("KIT_FAULT_FAIL_AT", number, value);
    g.fail_at_errno = colon != NULL ? parse_errno("KIT_FAULT_FAIL_AT", colon + 1, value) : EIO;
  }

  value = getenv("KIT_FAULT_RUN_AT");
  if (value != NULL && *value != '\0') {
    const char* count = value;
    const int kind = kind_of(&count);
    g.run_at[kind] = parse_count("KIT_FAULT_RUN_AT", count, value);
    g.run_command = getenv("KIT_FAULT_RUN");
    if (g.run_command == NULL || *g.run_command == '\0') bad_control("KIT_FAULT_RUN", "");
  }

  value = getenv("KIT_FAULT_TRUNCATE_ON_OPEN");
  if (value != NULL && *value != '\0') {
    const char* first = strchr(value, ':');
    const char* last = strrchr(value, ':');
    if (first == NULL || last == first || (size_t)(first - value) >= sizeof(g.open_suffix) ||
        (size_t)(last - first - 1) >= sizeof(g.open_path) || first == value || last == first + 1) {
      bad_control("KIT_FAULT_TRUNCATE_ON_OPEN", value);
    }
    memcpy(g.open_suffix, value, (size_t)(first - value));
    memcpy(g.open_path, first + 1, (size_t)(last - first - 1));
    char* end = NULL;
    errno = 0;
    g.open_size = strtoll(last + 1, &end, 10);
    if (errno != 0 || end == last + 1 || *end != '\0' || g.open_size < 0) {
      bad_control("KIT_FAULT_TRUNCATE_ON_OPEN", value);
    }
  }

  value = getenv("KIT_FAULT_SLOW_OPEN");
  if (value != NULL && *value != '\0') {
    const char* colon = strrchr(value, ':');
    if (colon == NULL || colon == value || (size_t)(colon - value) >= sizeof(g.slow_suffix)) {
      bad_control("KIT_FAULT_SLOW_OPEN", value);
    }
    memcpy(g.slow_suffix, value, (size_t)(colon - value));
    g.slow_ms = parse_count("KIT_FAULT_SLOW_OPEN", colon + 1, value);
  }

  g.record_fd = -1;
  g.record_bytes_fd = -1;
  value = getenv("KIT_FAULT_RECORD");
  if (value != NULL && *value != '\0') {
    char bytes[PATH_MAX];
    if (snprintf(bytes, sizeof(bytes), "%s.bytes", value) >= (int)sizeof(bytes)) {
      bad_control("KIT_FAULT_RECORD", value);
    }
    RESOLVE(real_open, "open");
    g.record_fd = real_open(value, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    g.record_bytes_fd = real_open(bytes, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g.record_fd < 0 || g.record_bytes_fd < 0) bad_control("KIT_FAULT_RECORD", value);
  }

  g.log_fd = -1;
  value = getenv("KIT_FAULT_LOG");
  if (value != NULL && *value != '\0') {
    RESOLVE(real_open, "open");
    g.log_fd = real_open(value, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g.log_fd < 0) bad_control("KIT_FAULT_LOG", value);
  }
}

/* Reads the controls on the first call, whichever thread makes it; the others wait. */
static void init(void) {
  int state = __atomic_load_n(&g.state, __ATOMIC_ACQUIRE);
  if (state == 2) return;
  int expected = 0;
  if (__atomic_compare_exchange_n(&g.state, &expected, 1, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    const int saved = errno;
    read_controls();
    errno = saved;
    __atomic_store_n(&g.state, 2, __ATOMIC_RELEASE);
    return;
  }
  while (__atomic_load_n(&g.state, __ATOMIC_ACQUIRE) != 2) {
  }
}

/* ---- deciding ---- */

static const char* error_name(int err, char* buffer, size_t size) {
  for (size_t i = 0; i < sizeof(kErrors) / sizeof(kErrors[0]); ++i) {
    if (kErrors[i].value == err) return kErrors[i].name;
  }
  snprintf(buffer, size, "%d", err);
  return buffer;
}

static void log_line(const char* call, const char* outcome) {
  if (g.log_fd < 0) return;
  char line[2 * PATH_MAX + 160];
  snprintf(line, sizeof(line), "%s%s\n", call, outcome);
  raw_print(g.log_fd, line);
}

static void die(const char* call) {
  log_line(call, " -> SIGKILL");
  kill(getpid(), SIGKILL);
  _exit(137);
}

/* True when the call on descriptor FD counts; PATH receives the file's path. */
static int counted_fd(int fd, char* path, size_t size) {
  if (fd <= 2 || fd == g.log_fd || fd == g.record_fd || fd == g.record_bytes_fd) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, size - 1);
  if (n < 0) return 0;
  path[n] = '\0';
  return g.path_filter == NULL || strstr(path, g.path_filter) != NULL;
}

static int counted_path(const char* a, const char* b) {
  if (g.path_filter == NULL) return 1;
  return (a != NULL && strstr(a, g.path_filter) != NULL) ||
         (b != NULL && strstr(b, g.path_filter) != NULL);
}

static long next_number(enum kind k) {
  return __atomic_add_fetch(&g.counter[k], 1, __ATOMIC_SEQ_CST);
}

/* ---- recording (KIT_FAULT_RECORD) ---- */

static int recording(void) {
  return __atomic_load_n(&g.state, __ATOMIC_ACQUIRE) == 2 && g.record_fd >= 0;
}

/* One recorder at a time, held across the real call it records, so that the order of the lines
 * is the order in which the calls took effect, whichever threads make them. */
static void record_lock(void) {
  while (__atomic_test_and_set(&g.record_busy, __ATOMIC_ACQUIRE)) {
  }
}

static void record_unlock(void) {
  __atomic_clear(&g.record_busy, __ATOMIC_RELEASE);
}

static void record_line(const char* line) {
  raw_print(g.record_fd, line);
}

static void raw_write_all(int fd, const void* data, size_t size) {
  RESOLVE(real_write, "write");
  const char* at = data;
  while (size > 0) {
    const ssize_t n = real_write(fd, at, size);
    if (n <= 0) return;
    at += n;
    size -= (size_t)n;
  }
}

/* PATH made absolute against folder DIR (AT_FDCWD: the working folder); OUT receives it. */
static void absolute_path(int dir, const char* path, char* out, size_t size) {
  if (path == NULL) {
    snprintf(out, size, "?");
    return;
  }
  if (path[0] == '/') {
    snprintf(out, size, "%s", path);
    return;
  }
  char base[PATH_MAX];
  base[0] = '\0';
  if (dir == AT_FDCWD) {
    if (getcwd(base, sizeof(base)) == NULL) base[0] = '\0';
  } else {
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", dir);
    const ssize_t n = readlink(link, base, sizeof(base) - 1);
    base[n < 0 ? 0 : n] = '\0';
  }
  snprintf(out, size, "%s/%s", base, path);
}

/* The inode number of PATH (not followed), or 0 when there is none. */
static unsigned long long inode_of_path(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

static unsigned long long inode_of_fd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

/* Where the next write on FD lands when it names no position. */
static long long current_offset(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_APPEND) != 0) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (long long)st.st_size : 0;
  }
  return (long long)lseek(fd, 0, SEEK_CUR);
}

/* A write of COUNT bytes at OFFSET on FD (PATH) that took effect, its bytes in PIECES. */
static void record_write(int fd, const char* path, long long offset, const struct iovec* pieces,
                         int count_pieces, size_t count) {
  /* The bytes go to the end of FILE.bytes, which another process recording the same run (a
   * program this one started) may have moved too. */
  struct stat st;
  const long long at = fstat(g.record_bytes_fd, &st) == 0 ? (long long)st.st_size : -1;
  char line[PATH_MAX + 160];
  snprintf(line, sizeof(line), "write\t%llu\t%lld\t%zu\t%lld\t%s\n", inode_of_fd(fd), offset, count,
           at, path);
  size_t left = count;
  for (int i = 0; i < count_pieces && left > 0; ++i) {
    const size_t take = pieces[i].iov_len < left ? pieces[i].iov_len : left;
    raw_write_all(g.record_bytes_fd, pieces[i].iov_base, take);
    left -= take;
  }
  record_line(line);
}

/* A call on descriptor FD of KIND with the numbers in FIELDS (tab-separated, may be empty). */
static void record_fd_call(int fd, const char* kind, const char* fields, const char* path) {
  char line[PATH_MAX + 160];
  snprintf(line, sizeof(line), "%s\t%llu\t%s%s%s\n", kind, inode_of_fd(fd), fields,
           *fields != '\0' ? "\t" : "", path);
  record_line(line);
}

/* What an open that may create or truncate did: STATE_BEFORE is lstat's result on ABSOLUTE
 * before it (nonzero: there was no file), SIZE_BEFORE the size it had. */
static void record_open(int fd, int flags, const char* absolute, int missing_before,
                        long long size_before) {
  if (fd < 0) return;
  char line[PATH_MAX + 160];
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    snprintf(line, sizeof(line), "unnamed\t%llu\t%s\n", inode_of_fd(fd), absolute);
    record_line(line);
    return;
  }
  if (missing_before && (flags & O_CREAT) != 0) {
    snprintf(line, sizeof(line), "create\t%llu\t%s\n", inode_of_fd(fd), absolute);
    record_line(line);
    return;
  }
  if (!missing_before && (flags & O_TRUNC) != 0 && size_before > 0 &&
      (flags & O_ACCMODE) != O_RDONLY) {
    snprintf(line, sizeof(line), "truncate\t%llu\t0\t%s\n", inode_of_fd(fd), absolute);
    record_line(line);
  }
}

/* The flags of an open that fopen's MODE makes. */
static int fopen_flags(const char* mode) {
  if (mode == NULL) return 0;
  if (mode[0] == 'w') return O_WRONLY | O_CREAT | O_TRUNC;
  if (mode[0] == 'a') return O_WRONLY | O_CREAT | O_APPEND;
  return 0;
}

/* Whether an open of PATH (in DIR) with FLAGS may change a name or a file's bytes, and so is
 * recorded; fills ABSOLUTE, MISSING and SIZE as record_open needs them. */
static int open_to_record(int dir, const char* path, int flags, char* absolute, size_t size,
                          int* missing, long long* size_before) {
  init();
  if (!recording() || path == NULL) return 0;
  if ((flags & (O_CREAT | O_TRUNC)) == 0 && (flags & O_TMPFILE) != O_TMPFILE) return 0;
  absolute_path(dir, path, absolute, size);
  if (!counted_path(absolute, NULL)) return 0;
  struct stat st;
  *missing = lstat(absolute, &st) != 0;
  *size_before = *missing ? 0 : (long long)st.st_size;
  return 1;
}

enum verdict { GO, FAIL, SHORT };

static void run_command(const char* call);

/* The fate of a counted data-changing call described by CALL; a write of BYTES bytes may come
 * out short when CAN_SHORT. Sets errno for FAIL. */
static enum verdict data_verdict(const char* call, size_t bytes, int can_short) {
  const long n = next_number(KIND_DATA);
  if (n == g.kill_at[KIND_DATA]) die(call);
  if (n == g.run_at[KIND_DATA]) run_command(call);
  if (g.fail_write_at > 0 && n >= g.fail_write_at) {
    char number[16], outcome[32];
    snprintf(outcome, sizeof(outcome), " -> %s",
             error_name(g.fail_write_errno, number, sizeof(number)));
    log_line(call, outcome);
    errno = g.fail_write_errno;
    return FAIL;
  }
  if (can_short && n == g.short_write_at && bytes >= 2) {
    char outcome[48];
    snprintf(outcome, sizeof(outcome), " -> short %zu", bytes / 2);
    log_line(call, outcome);
    return SHORT;
  }
  log_line(call, "");
  return GO;
}

/* Runs KIT_FAULT_RUN with /bin/sh and waits for it: another program working on the same files
 * while this one stands still at a chosen call, holding whatever it holds (its locks included).
 * The command runs without the fault library and its controls. */
static void run_command(const char* call) {
  log_line(call, " -> run");
  const pid_t child = fork();
  if (child == 0) {
    unsetenv("LD_PRELOAD");
    static const char* const kControls[] = {"KIT_FAULT_PATH",        "KIT_FAULT_FAIL_WRITE",
                                            "KIT_FAULT_SHORT_WRITE", "KIT_FAULT_FAIL_SYNC",
                                            "KIT_FAULT_KILL_AT",     "KIT_FAULT_TRUNCATE_ON_OPEN",
                                            "KIT_FAULT_LOG",         "KIT_FAULT_FAIL_AT",
                                            "KIT_FAULT_RUN_AT",      "KIT_FAULT_RUN"};
    char command[4096];
    snprintf(command, sizeof(command), "%s", g.run_command);
    for (size_t i = 0; i < sizeof(kControls) / sizeof(kControls[0]); ++i) unsetenv(kControls[i]);
    execl("/bin/sh", "sh", "-c", command, (char*)NULL);
    _exit(127);
  }
  if (child > 0) {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

/* Numbers a call of kind K (any kind but data-changing and sync calls) described by CALL and
 * decides its fate: killed, a command run first, or failed (nonzero, errno set). */
static int counted_call_fails(enum kind k, const char* call) {
  /* The kinds added after the first four are counted and logged only when a control names them,
   * so that the logs tests read to pick N stay as they were. */
  if (k >= KIND_FOLDER_SYNC && g.kill_at[k] == 0 && g.run_at[k] == 0 && g.fail_at[k] == 0) return 0;
  const long n = next_number(k);
  if (n == g.kill_at[k]) die(call);
  if (n == g.run_at[k]) run_command(call);
  if (n == g.fail_at[k]) {
    char number[16], outcome[32];
    snprintf(outcome, sizeof(outcome), " -> %s",
             error_name(g.fail_at_errno, number, sizeof(number)));
    log_line(call, outcome);
    errno = g.fail_at_errno;
    return 1;
  }
  log_line(call, "");
  return 0;
}

static int sync_fails(const char* call) {
  const long n = next_number(KIND_SYNC);
  if (n == g.kill_at[KIND_SYNC]) die(call);
  if (n == g.run_at[KIND_SYNC]) run_command(call);
  if (n == g.fail_sync_at) {
    char number[16], outcome[32];
    snprintf(outcome, sizeof(outcome), " -> %s",
             error_name(g.fail_sync_errno, number, sizeof(number)));
    log_line(call, outcome);
    errno = g.fail_sync_errno;
    return 1;
  }
  log_line(call, "");
  return 0;
}

static void name_call(enum kind k, const char* call) {
  const long n = next_number(k);
  if (n == g.kill_at[k]) die(call);
  log_line(call, "");
}

/* The path of descriptor FD when it is a folder that counts. */
static int counted_folder(int fd, char* path, size_t size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, size - 1);
  if (n < 0) return 0;
  path[n] = '\0';
  return counted_path(path, NULL);
}

/* ---- writes ---- */

#define CALL_BUFFER (2 * PATH_MAX + 96)

static ssize_t any_write(int fd, const void* buffer, size_t count, off64_t offset, int positioned,
                         const char* kind) {
  init();
  RESOLVE(real_write, "write");
  RESOLVE(real_pwrite64, "pwrite64");
  char path[PATH_MAX], call[CALL_BUFFER];
  const int counted = counted_fd(fd, path, sizeof(path));
  if (counted) {
    if (positioned) {
      snprintf(call, sizeof(call), "%s %s %zu @%lld", kind, path, count, (long long)offset);
    } else {
      snprintf(call, sizeof(call), "%s %s %zu", kind, path, count);
    }
    switch (data_verdict(call, count, 1)) {
      case FAIL:
        return -1;
      case SHORT:
        count /= 2;
        break;
      case GO:
        break;
    }
  }
  if (!counted || !recording()) {
    return positioned ? real_pwrite64(fd, buffer, count, offset) : real_write(fd, buffer, count);
  }
  record_lock();
  const long long at = positioned ? (long long)offset : current_offset(fd);
  const ssize_t n =
      positioned ? real_pwrite64(fd, buffer, count, offset) : real_write(fd, buffer, count);
  const int saved = errno;
  if (n > 0) {
    const struct iovec piece = {(void*)buffer, (size_t)n};
    record_write(fd, path, at, &piece, 1, (size_t)n);
  }
  record_unlock();
  errno = saved;
  return n;
}

EXPORT ssize_t write(int fd, const void* buffer, size_t count) {
  return any_write(fd, buffer, count, 0, 0, "write");
}

EXPORT ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  return any_write(fd, buffer, count, offset, 1, "pwrite");
}

EXPORT ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  return any_write(fd, buffer, count, offset, 1, "pwrite");
}

static ssize_t any_writev(int fd, const struct iovec* iov, int iovcnt, off_t offset,
                          int positioned) {
  init();
  RESOLVE(real_writev, "writev");
  RESOLVE(real_pwritev, "pwritev");
  char path[PATH_MAX], call[CALL_BUFFER];
  struct iovec half[IOV_MAX];
  const int counted = iovcnt > 0 && iovcnt <= IOV_MAX && counted_fd(fd, path, sizeof(path));
  if (counted) {
    size_t total = 0;
    for (int i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
    if (positioned) {
      snprintf(call, sizeof(call), "pwritev %s %zu @%lld", path, total, (long long)offset);
    } else {
      snprintf(call, sizeof(call), "writev %s %zu", path, total);
    }
    switch (data_verdict(call, total, 1)) {
      case FAIL:
        return -1;
      case SHORT: {
        /* The first half of the bytes, as a shorter list of pieces. */
        size_t left = total / 2;
        int pieces = 0;
        for (; pieces < iovcnt && left > 0; ++pieces) {
          half[pieces] = iov[pieces];
          if (half[pieces].iov_len > left) half[pieces].iov_len = left;
          left -= half[pieces].iov_len;
        }
        iov = half;
        iovcnt = pieces;
        break;
      }
      case GO:
        break;
    }
  }
  if (!counted || !recording()) {
    return positioned ? real_pwritev(fd, iov, iovcnt, offset) : real_writev(fd, iov, iovcnt);
  }
  record_lock();
  const long long at = positioned ? (long long)offset : current_offset(fd);
  const ssize_t n =
      positioned ? real_pwritev(fd, iov, iovcnt, offset) : real_writev(fd, iov, iovcnt);
  const int saved = errno;
  if (n > 0) record_write(fd, path, at, iov, iovcnt, (size_t)n);
  record_unlock();
  errno = saved;
  return n;
}

EXPORT ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  return any_writev(fd, iov, iovcnt, 0, 0);
}

EXPORT ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
  return any_writev(fd, iov, iovcnt, offset, 1);
}

EXPORT ssize_t pwritev64(int fd, const struct iovec* iov, int iovcnt, off64_t offset) {
  return any_writev(fd, iov, iovcnt, (off_t)offset, 1);
}

/* ---- recording descriptor calls ---- */

/* Whether the call about to be made on FD is recorded: then the recorder is held (release it
 * with record_fd_end) and PATH holds the file's path. */
static int record_fd_begin(int fd, char* path, size_t size) {
  init();
  if (!recording() || !counted_fd(fd, path, size)) return 0;
  record_lock();
  return 1;
}

/* Records the call begun with record_fd_begin when it succeeded (OK), and lets the recorder go. */
static void record_fd_end(int fd, const char* kind, const char* fields, const char* path, int ok) {
  const int saved = errno;
  if (ok) record_fd_call(fd, kind, fields, path);
  record_unlock();
  errno = saved;
}

/* ---- size changes ---- */

/* Nonzero when a counted size change on FD must fail (errno set). */
static int size_change_fails(int fd, const char* kind, long long a, long long b, int two) {
  init();
  char path[PATH_MAX], call[CALL_BUFFER];
  if (!counted_fd(fd, path, sizeof(path))) return 0;
  if (two) {
    snprintf(call, sizeof(call), "%s %s %lld @%lld", kind, path, b, a);
  } else {
    snprintf(call, sizeof(call), "%s %s %lld", kind, path, a);
  }
  return data_verdict(call, 0, 0) == FAIL;
}

EXPORT int ftruncate(int fd, off_t length) {
  RESOLVE(real_ftruncate, "ftruncate");
  if (size_change_fails(fd, "ftruncate", length, 0, 0)) return -1;
  char path[PATH_MAX], fields[32];
  if (!record_fd_begin(fd, path, sizeof(path))) return real_ftruncate(fd, length);
  const int result = real_ftruncate(fd, length);
  snprintf(fields, sizeof(fields), "%lld", (long long)length);
  record_fd_end(fd, "truncate", fields, path, result == 0);
  return result;
}

EXPORT int ftruncate64(int fd, off64_t length) {
  RESOLVE(real_ftruncate64, "ftruncate64");
  if (size_change_fails(fd, "ftruncate", length, 0, 0)) return -1;
  char path[PATH_MAX], fields[32];
  if (!record_fd_begin(fd, path, sizeof(path))) return real_ftruncate64(fd, length);
  const int result = real_ftruncate64(fd, length);
  snprintf(fields, sizeof(fields), "%lld", (long long)length);
  record_fd_end(fd, "truncate", fields, path, result == 0);
  return result;
}

EXPORT int fallocate(int fd, int mode, off_t offset, off_t length) {
  RESOLVE(real_fallocate, "fallocate");
  if (size_change_fails(fd, "fallocate", offset, length, 1)) return -1;
  char path[PATH_MAX], fields[96];
  if (!record_fd_begin(fd, path, sizeof(path))) return real_fallocate(fd, mode, offset, length);
  const int result = real_fallocate(fd, mode, offset, length);
  snprintf(fields, sizeof(fields), "%d\t%lld\t%lld", mode, (long long)offset, (long long)length);
  record_fd_end(fd, "fallocate", fields, path, result == 0);
  return result;
}

EXPORT int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  RESOLVE(real_fallocate64, "fallocate64");
  if (size_change_fails(fd, "fallocate", offset, length, 1)) return -1;
  char path[PATH_MAX], fields[96];
  if (!record_fd_begin(fd, path, sizeof(path))) return real_fallocate64(fd, mode, offset, length);
  const int result = real_fallocate64(fd, mode, offset, length);
  snprintf(fields, sizeof(fields), "%d\t%lld\t%lld", mode, (long long)offset, (long long)length);
  record_fd_end(fd, "fallocate", fields, path, result == 0);
  return result;
}

/* posix_fallocate returns its error instead of setting errno. */
EXPORT int posix_fallocate(int fd, off_t offset, off_t length) {
  RESOLVE(real_posix_fallocate, "posix_fallocate");
  const int saved = errno;
  if (size_change_fails(fd, "fallocate", offset, length, 1)) {
    const int err = errno;
    errno = saved;
    return err;
  }
  char path[PATH_MAX], fields[96];
  if (!record_fd_begin(fd, path, sizeof(path))) return real_posix_fallocate(fd, offset, length);
  const int result = real_posix_fallocate(fd, offset, length);
  snprintf(fields, sizeof(fields), "0\t%lld\t%lld", (long long)offset, (long long)length);
  record_fd_end(fd, "fallocate", fields, path, result == 0);
  return result;
}

EXPORT int posix_fallocate64(int fd, off64_t offset, off64_t length) {
  RESOLVE(real_posix_fallocate64, "posix_fallocate64");
  const int saved = errno;
  if (size_change_fails(fd, "fallocate", offset, length, 1)) {
    const int err = errno;
    errno = saved;
    return err;
  }
  char path[PATH_MAX], fields[96];
  if (!record_fd_begin(fd, path, sizeof(path))) return real_posix_fallocate64(fd, offset, length);
  const int result = real_posix_fallocate64(fd, offset, length);
  snprintf(fields, sizeof(fields), "0\t%lld\t%lld", (long long)offset, (long long)length);
  record_fd_end(fd, "fallocate", fields, path, result == 0);
  return result;
}

/* ---- syncs ---- */

static int sync_call_fails(int fd, const char* kind) {
  init();
  char path[PATH_MAX], call[CALL_BUFFER];
  if (counted_folder(fd, path, sizeof(path))) {
    snprintf(call, sizeof(call), "%s folder %s", kind, path);
    return counted_call_fails(KIND_FOLDER_SYNC, call);
  }
  if (!counted_fd(fd, path, sizeof(path))) return 0;
  snprintf(call, sizeof(call), "%s %s", kind, path);
  return sync_fails(call);
}

/* Makes the sync REAL on FD, recorded as KIND (fsync, fdatasync or syncfs; an fsync or
 * fdatasync of a folder as fsync-folder) when it succeeds. */
static int recorded_sync(int fd, int (*real)(int), const char* kind) {
  if (!recording()) return real(fd);
  char path[PATH_MAX];
  const int folder = counted_folder(fd, path, sizeof(path));
  if (!folder && !counted_fd(fd, path, sizeof(path))) return real(fd);
  record_lock();
  const int result = real(fd);
  const int saved = errno;
  if (result == 0) {
    char line[PATH_MAX + 32];
    if (strcmp(kind, "syncfs") == 0 || folder) {
      snprintf(line, sizeof(line), "%s\t%s\n",
               folder && strcmp(kind, "syncfs") != 0 ? "fsync-folder" : kind, path);
      record_line(line);
    } else {
      record_fd_call(fd, kind, "", path);
    }
  }
  record_unlock();
  errno = saved;
  return result;
}

EXPORT int fsync(int fd) {
  RESOLVE(real_fsync, "fsync");
  if (sync_call_fails(fd, "fsync")) return -1;
  return recorded_sync(fd, real_fsync, "fsync");
}

EXPORT int syncfs(int fd) {
  RESOLVE(real_syncfs, "syncfs");
  if (sync_call_fails(fd, "syncfs")) return -1;
  return recorded_sync(fd, real_syncfs, "syncfs");
}

EXPORT int fdatasync(int fd) {
  RESOLVE(real_fdatasync, "fdatasync");
  if (sync_call_fails(fd, "fdatasync")) return -1;
  return recorded_sync(fd, real_fdatasync, "fdatasync");
}

/* Starts writeback only: recorded, for the reader of the record to see it makes nothing last. */
static int (*real_sync_file_range)(int, off64_t, off64_t, unsigned int);

EXPORT int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags) {
  RESOLVE(real_sync_file_range, "sync_file_range");
  char path[PATH_MAX], fields[64];
  if (!record_fd_begin(fd, path, sizeof(path))) {
    return real_sync_file_range(fd, offset, length, flags);
  }
  const int result = real_sync_file_range(fd, offset, length, flags);
  snprintf(fields, sizeof(fields), "%lld\t%lld", (long long)offset, (long long)length);
  record_fd_end(fd, "sync_file_range", fields, path, result == 0);
  return result;
}

/* ---- names ---- */

static int rename_fails(const char* from, const char* to) {
  init();
  if (!counted_path(from, to)) return 0;
  char call[CALL_BUFFER];
  snprintf(call, sizeof(call), "rename %s %s", from, to);
  return counted_call_fails(KIND_RENAME, call);
}

static void unlink_call(const char* path) {
  init();
  if (!counted_path(path, NULL)) return;
  char call[CALL_BUFFER];
  snprintf(call, sizeof(call), "unlink %s", path);
  name_call(KIND_UNLINK, call);
}

/* A name change being recorded: what it is, the inode it moves or removes, its paths. */
struct name_record {
  int active;
  const char* kind;
  unsigned long long inode;
  char a[PATH_MAX];
  char b[PATH_MAX];
};

/* Whether the name change KIND of A (in DIR_A; and B in DIR_B, or NULL) about to be made is
 * recorded: then the recorder is held until name_record_end. */
static int name_record_begin(struct name_record* r, const char* kind, int dir_a, const char* a,
                             int dir_b, const char* b) {
  init();
  r->active = 0;
  if (!recording()) return 0;
  absolute_path(dir_a, a, r->a, sizeof(r->a));
  r->b[0] = '\0';
  if (b != NULL) absolute_path(dir_b, b, r->b, sizeof(r->b));
  if (!counted_path(r->a, b != NULL ? r->b : NULL)) return 0;
  r->kind = kind;
  record_lock();
  r->inode = inode_of_path(r->a);
  r->active = 1;
  return 1;
}

/* Records the change begun with name_record_begin when RESULT says it was made; returns RESULT
 * with errno as the call left it. */
static int name_record_end(struct name_record* r, int result) {
  if (!r->active) return result;
  const int saved = errno;
  if (result == 0) {
    char line[2 * PATH_MAX + 64];
    const int folder = strcmp(r->kind, "mkdir") == 0 || strcmp(r->kind, "rmdir") == 0;
    if (folder) {
      snprintf(line, sizeof(line), "%s\t%s\n", r->kind, r->a);
    } else if (r->b[0] != '\0') {
      snprintf(line, sizeof(line), "%s\t%llu\t%s\t%s\n", r->kind, r->inode, r->a, r->b);
    } else {
      snprintf(line, sizeof(line), "%s\t%llu\t%s\n", r->kind, r->inode, r->a);
    }
    record_line(line);
  }
  record_unlock();
  errno = saved;
  return result;
}

EXPORT int rename(const char* from, const char* to) {
  RESOLVE(real_rename, "rename");
  if (rename_fails(from, to)) return -1;
  struct name_record r;
  if (!name_record_begin(&r, "rename", AT_FDCWD, from, AT_FDCWD, to)) return real_rename(from, to);
  return name_record_end(&r, real_rename(from, to));
}

EXPORT int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  RESOLVE(real_renameat, "renameat");
  if (rename_fails(from, to)) return -1;
  struct name_record r;
  if (!name_record_begin(&r, "rename", from_dir, from, to_dir, to)) {
    return real_renameat(from_dir, from, to_dir, to);
  }
  return name_record_end(&r, real_renameat(from_dir, from, to_dir, to));
}

EXPORT int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                     unsigned int flags) {
  RESOLVE(real_renameat2, "renameat2");
  if (rename_fails(from, to)) return -1;
  struct name_record r;
  const char* kind = (flags & RENAME_EXCHANGE) != 0 ? "exchange" : "rename";
  if (!name_record_begin(&r, kind, from_dir, from, to_dir, to)) {
    return real_renameat2(from_dir, from, to_dir, to, flags);
  }
  return name_record_end(&r, real_renameat2(from_dir, from, to_dir, to, flags));
}

EXPORT int unlink(const char* path) {
  RESOLVE(real_unlink, "unlink");
  unlink_call(path);
  struct name_record r;
  if (!name_record_begin(&r, "unlink", AT_FDCWD, path, AT_FDCWD, NULL)) return real_unlink(path);
  return name_record_end(&r, real_unlink(path));
}

EXPORT int unlinkat(int dir, const char* path, int flags) {
  RESOLVE(real_unlinkat, "unlinkat");
  if ((flags & AT_REMOVEDIR) == 0) unlink_call(path);
  struct name_record r;
  const char* kind = (flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink";
  if (!name_record_begin(&r, kind, dir, path, AT_FDCWD, NULL)) {
    return real_unlinkat(dir, path, flags);
  }
  return name_record_end(&r, real_unlinkat(dir, path, flags));
}

EXPORT int remove(const char* path) {
  RESOLVE(real_remove, "remove");
  struct stat st;
  const int folder = lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
  if (!folder) unlink_call(path);
  struct name_record r;
  if (!name_record_begin(&r, folder ? "rmdir" : "unlink", AT_FDCWD, path, AT_FDCWD, NULL)) {
    return real_remove(path);
  }
  return name_record_end(&r, real_remove(path));
}

static int (*real_link)(const char*, const char*);
static int (*real_linkat)(int, const char*, int, const char*, int);

EXPORT int link(const char* from, const char* to) {
  RESOLVE(real_link, "link");
  struct name_record r;
  if (!name_record_begin(&r, "link", AT_FDCWD, from, AT_FDCWD, to)) return real_link(from, to);
  return name_record_end(&r, real_link(from, to));
}

EXPORT int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  RESOLVE(real_linkat, "linkat");
  struct name_record r;
  if (!name_record_begin(&r, "link", from_dir, from, to_dir, to)) {
    return real_linkat(from_dir, from, to_dir, to, flags);
  }
  return name_record_end(&r, real_linkat(from_dir, from, to_dir, to, flags));
}

/* ---- opens ---- */

static int ends_with(const char* text, const char* suffix) {
  const size_t length = strlen(text), tail = strlen(suffix);
  return length >= tail && strcmp(text + length - tail, suffix) == 0;
}

static void on_open(const char* path) {
  init();
  if (g.slow_suffix[0] != '\0' && path != NULL && ends_with(path, g.slow_suffix)) {
    struct timespec wait = {g.slow_ms / 1000, (g.slow_ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }
  if (g.open_suffix[0] == '\0' || path == NULL) return;
  const size_t length = strlen(path), suffix = strlen(g.open_suffix);
  if (length < suffix || strcmp(path + length - suffix, g.open_suffix) != 0) return;
  if (__atomic_exchange_n(&g.open_done, 1, __ATOMIC_SEQ_CST) != 0) return;
  char call[CALL_BUFFER];
  snprintf(call, sizeof(call), "truncate %s %lld", g.open_path, g.open_size);
  log_line(call, truncate(g.open_path, (off_t)g.open_size) == 0 ? "" : " -> failed");
}

static int needs_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

/* Whether an open of PATH with FLAGS that may create a file is the one to fail. */
static int create_fails(const char* path, int flags) {
  init();
  if ((flags & O_CREAT) == 0 || path == NULL || !counted_path(path, NULL)) return 0;
  char call[CALL_BUFFER];
  snprintf(call, sizeof(call), "create %s", path);
  return counted_call_fails(KIND_CREATE, call);
}

#define MODE_ARGUMENT(flags, mode) \
  do {                             \
    if (needs_mode(flags)) {       \
      va_list args;                \
      va_start(args, flags);       \
      mode = va_arg(args, int);    \
      va_end(args);                \
    }                              \
  } while (0)

/* An open by the real call PLAIN (open, open64) or AT (openat, openat64; DIR), with the faults
 * an open takes, recorded when it makes or empties a file. */
static int any_open(int (*plain)(const char*, int, ...), int (*at)(int, const char*, int, ...),
                    int dir, const char* path, int flags, int mode) {
  on_open(path);
  if (create_fails(path, flags)) return -1;
  char absolute[PATH_MAX];
  int missing = 0;
  long long size = 0;
  const int recorded =
      open_to_record(dir, path, flags, absolute, sizeof(absolute), &missing, &size);
  if (recorded) record_lock();
  const int fd = at != NULL ? at(dir, path, flags, mode) : plain(path, flags, mode);
  if (!recorded) return fd;
  const int saved = errno;
  record_open(fd, flags, absolute, missing, size);
  record_unlock();
  errno = saved;
  return fd;
}

EXPORT int open(const char* path, int flags, ...) {
  int mode = 0;
  MODE_ARGUMENT(flags, mode);
  RESOLVE(real_open, "open");
  return any_open(real_open, NULL, AT_FDCWD, path, flags, mode);
}

EXPORT int open64(const char* path, int flags, ...) {
  int mode = 0;
  MODE_ARGUMENT(flags, mode);
  RESOLVE(real_open64, "open64");
  return any_open(real_open64, NULL, AT_FDCWD, path, flags, mode);
}

EXPORT int openat(int dir, const char* path, int flags, ...) {
  int mode = 0;
  MODE_ARGUMENT(flags, mode);
  RESOLVE(real_openat, "openat");
  return any_open(NULL, real_openat, dir, path, flags, mode);
}

EXPORT int openat64(int dir, const char* path, int flags, ...) {
  int mode = 0;
  MODE_ARGUMENT(flags, mode);
  RESOLVE(real_openat64, "openat64");
  return any_open(NULL, real_openat64, dir, path, flags, mode);
}

/* An fopen by the real call REAL, recorded when it makes or empties a file. */
static FILE* any_fopen(FILE* (*real)(const char*, const char*), const char* path,
                       const char* mode) {
  on_open(path);
  char absolute[PATH_MAX];
  int missing = 0;
  long long size = 0;
  const int flags = fopen_flags(mode);
  const int recorded =
      open_to_record(AT_FDCWD, path, flags, absolute, sizeof(absolute), &missing, &size);
  if (recorded) record_lock();
  FILE* file = real(path, mode);
  if (!recorded) return file;
  const int saved = errno;
  record_open(file != NULL ? fileno(file) : -1, flags, absolute, missing, size);
  record_unlock();
  errno = saved;
  return file;
}

EXPORT FILE* fopen(const char* path, const char* mode) {
  RESOLVE(real_fopen, "fopen");
  return any_fopen(real_fopen, path, mode);
}

EXPORT FILE* fopen64(const char* path, const char* mode) {
  RESOLVE(real_fopen64, "fopen64");
  return any_fopen(real_fopen64, path, mode);
}

/* ---- closes and folders ---- */

static int (*real_close)(int);
static int (*real_mkdir)(const char*, mode_t);

/* A close that fails as on a network or full disk: the descriptor is gone all the same. */
EXPORT int close(int fd) {
  RESOLVE(real_close, "close");
  init();
  char path[PATH_MAX], call[CALL_BUFFER];
  if (g.fail_at[KIND_CLOSE] == 0 && g.kill_at[KIND_CLOSE] == 0 && g.run_at[KIND_CLOSE] == 0) {
    return real_close(fd);
  }
  if (!counted_fd(fd, path, sizeof(path))) return real_close(fd);
  snprintf(call, sizeof(call), "close %s", path);
  const int fails = counted_call_fails(KIND_CLOSE, call);
  const int saved = errno;
  const int result = real_close(fd);
  if (!fails) return result;
  errno = saved;
  return -1;
}

EXPORT int mkdir(const char* path, mode_t mode) {
  RESOLVE(real_mkdir, "mkdir");
  init();
  if (counted_path(path, NULL)) {
    char call[CALL_BUFFER];
    snprintf(call, sizeof(call), "mkdir %s", path);
    if (counted_call_fails(KIND_MKDIR, call)) return -1;
  }
  struct name_record r;
  if (!name_record_begin(&r, "mkdir", AT_FDCWD, path, AT_FDCWD, NULL)) {
    return real_mkdir(path, mode);
  }
  return name_record_end(&r, real_mkdir(path, mode));
}

static int (*real_mkdirat)(int, const char*, mode_t);

EXPORT int mkdirat(int dir, const char* path, mode_t mode) {
  RESOLVE(real_mkdirat, "mkdirat");
  struct name_record r;
  if (!name_record_begin(&r, "mkdir", dir, path, AT_FDCWD, NULL)) {
    return real_mkdirat(dir, path, mode);
  }
  return name_record_end(&r, real_mkdirat(dir, path, mode));
}

/* ---- locks ---- */

static int (*real_fcntl)(int, int, ...);
static int (*real_fcntl64)(int, int, ...);
static int (*real_flock)(int, int);

/* Whether a lock call on FD fails by the controls (errno set then). */
static int lock_fails(int fd, const char* what) {
  init();
  if (g.fail_at[KIND_LOCK] == 0 && g.kill_at[KIND_LOCK] == 0 && g.run_at[KIND_LOCK] == 0) return 0;
  char path[PATH_MAX], call[CALL_BUFFER];
  if (!counted_fd(fd, path, sizeof(path))) return 0;
  snprintf(call, sizeof(call), "%s %s", what, path);
  return counted_call_fails(KIND_LOCK, call);
}

static int is_lock_command(int command) {
  return command == F_SETLK || command == F_SETLKW
#ifdef F_OFD_SETLK
         || command == F_OFD_SETLK || command == F_OFD_SETLKW
#endif
      ;
}

/* Every command's argument is passed on as the one word it is (an int or a pointer). */
static int any_fcntl(int (*real)(int, int, ...), int fd, int command, void* argument) {
  if (is_lock_command(command) && lock_fails(fd, "lock")) return -1;
  return real(fd, command, argument);
}

EXPORT int fcntl(int fd, int command, ...) {
  RESOLVE(real_fcntl, "fcntl");
  va_list list;
  va_start(list, command);
  void* argument = va_arg(list, void*);
  va_end(list);
  return any_fcntl(real_fcntl, fd, command, argument);
}

EXPORT int fcntl64(int fd, int command, ...) {
  RESOLVE(real_fcntl64, "fcntl64");
  if (real_fcntl64 == NULL) RESOLVE(real_fcntl64, "fcntl");
  va_list list;
  va_start(list, command);
  void* argument = va_arg(list, void*);
  va_end(list);
  return any_fcntl(real_fcntl64, fd, command, argument);
}

EXPORT int flock(int fd, int operation) {
  RESOLVE(real_flock, "flock");
  if ((operation & (LOCK_SH | LOCK_EX)) != 0 && lock_fails(fd, "flock")) return -1;
  return real_flock(fd, operation);
}
