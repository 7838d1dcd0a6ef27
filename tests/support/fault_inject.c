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
  if (fd <= 2 || fd == g.log_fd) return 0;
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
  if (counted_fd(fd, path, sizeof(path))) {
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
  return positioned ? real_pwrite64(fd, buffer, count, offset) : real_write(fd, buffer, count);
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
  if (iovcnt > 0 && iovcnt <= IOV_MAX && counted_fd(fd, path, sizeof(path))) {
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
  return positioned ? real_pwritev(fd, iov, iovcnt, offset) : real_writev(fd, iov, iovcnt);
}

EXPORT ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  return any_writev(fd, iov, iovcnt, 0, 0);
}

EXPORT ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
  return any_writev(fd, iov, iovcnt, offset, 1);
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
  return real_ftruncate(fd, length);
}

EXPORT int ftruncate64(int fd, off64_t length) {
  RESOLVE(real_ftruncate64, "ftruncate64");
  if (size_change_fails(fd, "ftruncate", length, 0, 0)) return -1;
  return real_ftruncate64(fd, length);
}

EXPORT int fallocate(int fd, int mode, off_t offset, off_t length) {
  RESOLVE(real_fallocate, "fallocate");
  if (size_change_fails(fd, "fallocate", offset, length, 1)) return -1;
  return real_fallocate(fd, mode, offset, length);
}

EXPORT int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  RESOLVE(real_fallocate64, "fallocate64");
  if (size_change_fails(fd, "fallocate", offset, length, 1)) return -1;
  return real_fallocate64(fd, mode, offset, length);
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
  return real_posix_fallocate(fd, offset, length);
}

EXPORT int posix_fallocate64(int fd, off64_t offset, off64_t length) {
  RESOLVE(real_posix_fallocate64, "posix_fallocate64");
  const int saved = errno;
  if (size_change_fails(fd, "fallocate", offset, length, 1)) {
    const int err = errno;
    errno = saved;
    return err;
  }
  return real_posix_fallocate64(fd, offset, length);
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

EXPORT int fsync(int fd) {
  RESOLVE(real_fsync, "fsync");
  if (sync_call_fails(fd, "fsync")) return -1;
  return real_fsync(fd);
}

EXPORT int syncfs(int fd) {
  RESOLVE(real_syncfs, "syncfs");
  if (sync_call_fails(fd, "syncfs")) return -1;
  return real_syncfs(fd);
}

EXPORT int fdatasync(int fd) {
  RESOLVE(real_fdatasync, "fdatasync");
  if (sync_call_fails(fd, "fdatasync")) return -1;
  return real_fdatasync(fd);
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

EXPORT int rename(const char* from, const char* to) {
  RESOLVE(real_rename, "rename");
  if (rename_fails(from, to)) return -1;
  return real_rename(from, to);
}

EXPORT int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  RESOLVE(real_renameat, "renameat");
  if (rename_fails(from, to)) return -1;
  return real_renameat(from_dir, from, to_dir, to);
}

EXPORT int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                     unsigned int flags) {
  RESOLVE(real_renameat2, "renameat2");
  if (rename_fails(from, to)) return -1;
  return real_renameat2(from_dir, from, to_dir, to, flags);
}

EXPORT int unlink(const char* path) {
  RESOLVE(real_unlink, "unlink");
  unlink_call(path);
  return real_unlink(path);
}

EXPORT int unlinkat(int dir, const char* path, int flags) {
  RESOLVE(real_unlinkat, "unlinkat");
  if ((flags & AT_REMOVEDIR) == 0) unlink_call(path);
  return real_unlinkat(dir, path, flags);
}

EXPORT int remove(const char* path) {
  RESOLVE(real_remove, "remove");
  struct stat st;
  if (lstat(path, &st) == 0 && !S_ISDIR(st.st_mode)) unlink_call(path);
  return real_remove(path);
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

EXPORT int open(const char* path, int flags, ...) {
  int mode = 0;
  MODE_ARGUMENT(flags, mode);
  RESOLVE(real_open, "open");
  on_open(path);
  if (create_fails(path, flags)) return -1;
  return real_open(path, flags, mode);
}

EXPORT int open64(const char* path, int flags, ...) {
  int mode = 0;
  MODE_ARGUMENT(flags, mode);
  RESOLVE(real_open64, "open64");
  on_open(path);
  if (create_fails(path, flags)) return -1;
  return real_open64(path, flags, mode);
}

EXPORT int openat(int dir, const char* path, int flags, ...) {
  int mode = 0;
  MODE_ARGUMENT(flags, mode);
  RESOLVE(real_openat, "openat");
  on_open(path);
  if (create_fails(path, flags)) return -1;
  return real_openat(dir, path, flags, mode);
}

EXPORT int openat64(int dir, const char* path, int flags, ...) {
  int mode = 0;
  MODE_ARGUMENT(flags, mode);
  RESOLVE(real_openat64, "openat64");
  on_open(path);
  if (create_fails(path, flags)) return -1;
  return real_openat64(dir, path, flags, mode);
}

EXPORT FILE* fopen(const char* path, const char* mode) {
  RESOLVE(real_fopen, "fopen");
  on_open(path);
  return real_fopen(path, mode);
}

EXPORT FILE* fopen64(const char* path, const char* mode) {
  RESOLVE(real_fopen64, "fopen64");
  on_open(path);
  return real_fopen64(path, mode);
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
  return real_mkdir(path, mode);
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
