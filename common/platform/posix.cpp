// POSIX implementation of the platform services.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "common/platform/platform.h"

namespace kit {
namespace {

int fd_of(std::intptr_t handle) {
  return static_cast<int>(handle);
}

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::error_code error_of(int value) {
  return {value, std::system_category()};
}

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Opens `path` with `flags`; only regular files count, as a folder cannot be opened as a file on
// Windows either. `seen` receives what the open's fstat found.
std::intptr_t open_regular(const std::string& path, int flags, mode_t mode, std::error_code& why,
                           struct stat* seen = nullptr) {
  why.clear();
  // Opened without blocking, so a FIFO or device under the name cannot hold the run up before
  // it is refused. The flag is left on the regular files that remain: it has no effect on their
  // reads and writes, and clearing it would cost two more calls per file.
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    why = last_error();
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    why = last_error();
  } else if (S_ISDIR(st.st_mode)) {
    why = error_of(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    // A FIFO, device or socket: not a file the programs can read or patch.
    why = error_of(EINVAL);
  }
  if (why) {
    ::close(fd);
    return -1;
  }
  if (seen != nullptr) *seen = st;
  return fd;
}

// Moves `count` bytes with `step(done)`, a positioned read or write of the rest, which may move
// fewer bytes at a time; returns how many moved before the end of the file or an error (which
// `why` then names; a step that moves nothing without an error leaves `why` empty).
template <typename Step>
std::size_t in_pieces(std::size_t count, std::error_code& why, Step step) {
  why.clear();
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = step(done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = last_error();
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// The fault guard.
//
// A file mapped whole can shrink under the run (another program cuts it, a network share drops
// it); touching a page of the image past the new end then raises SIGBUS, which would end the
// process with no message and, for an in-place run, with no rollback. Every view registers its
// image in a small fixed table of slots; a SIGBUS handler looks the faulting address up there
// and, when it lies in a registered image, maps an anonymous zero page over the faulting page
// (with the view's own protection), marks the view damaged and returns: the read that faulted
// runs again and reads zeros. The run goes on to its check of `damaged()` and refuses to trust
// what it read. No jump out of the handler: the code that touched the page needs no special
// form, and every page it reads afterwards is ordinary memory.
//
// The table is lock free (the handler may run at any moment of a view's life) and fixed, as the
// handler may not allocate. A fault outside every registered image is none of the guard's: the
// action in place before the guard is restored and the signal raised again.
constexpr int kGuardSlots = 64;

struct GuardSlot {
  std::atomic<bool> taken{false};
  std::atomic<std::uintptr_t> base{0};  // 0 while the slot is being filled or emptied
  std::atomic<std::size_t> size{0};
  std::atomic<int> protection{PROT_READ};
  std::atomic<bool> damaged{false};
};

GuardSlot guard_slots[kGuardSlots];
struct sigaction previous_bus_action;
std::once_flag guard_installed;
std::uintptr_t guard_page_size = 4096;  // set before the handler is installed

void restore_and_raise(int signal) {
  // Inside a signal handler: there is no one to tell if these fail.
  static_cast<void>(::sigaction(signal, &previous_bus_action, nullptr));
  static_cast<void>(::raise(signal));
}

void on_bus_fault(int signal, siginfo_t* info, void* /*context*/) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (GuardSlot& slot : guard_slots) {
    const std::uintptr_t base = slot.base.load();
    if (base == 0 || address < base || address - base >= slot.size.load()) continue;
    const std::uintptr_t page = guard_page_size;
    void* at = static_cast<char*>(info->si_addr) - address % page;
    const int saved_errno = errno;
    const void* zero =
        ::mmap(at, page, slot.protection.load(), MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    errno = saved_errno;
    if (zero == MAP_FAILED) break;
    slot.damaged.store(true);
    return;
  }
  restore_and_raise(signal);
}

void install_guard() {
  guard_page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction action {};
  action.sa_sigaction = on_bus_fault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &previous_bus_action);
}

int protection_of(ViewMode mode) {
  return mode == ViewMode::read_only ? PROT_READ : PROT_READ | PROT_WRITE;
}

// A free slot holding the image, or -1 when every slot is taken.
int register_image(void* data, std::size_t size, ViewMode mode) {
  std::call_once(guard_installed, install_guard);
  for (int i = 0; i < kGuardSlots; ++i) {
    GuardSlot& slot = guard_slots[i];
    bool expected = false;
    if (!slot.taken.compare_exchange_strong(expected, true)) continue;
    slot.damaged.store(false);
    slot.size.store(size);
    slot.protection.store(protection_of(mode));
    slot.base.store(reinterpret_cast<std::uintptr_t>(data));
    return i;
  }
  return -1;
}

void unregister_image(int index) {
  GuardSlot& slot = guard_slots[index];
  slot.base.store(0);
  slot.size.store(0);
  slot.taken.store(false);
}

// The folder holding `path`, as a name that can be opened.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string describe(const std::error_code& why) {
  return why.message();
}

File File::open(const std::string& path, FileAccess access, std::error_code& why) {
  int flags = O_RDONLY;
  if (access == FileAccess::write) flags = O_WRONLY;
  if (access == FileAccess::read_write) flags = O_RDWR;
  return File(open_regular(path, flags, 0, why));
}

File File::open(const std::string& path, FileAccess access, FileFacts& facts,
                std::error_code& why) {
  int flags = O_RDONLY;
  if (access == FileAccess::write) flags = O_WRONLY;
  if (access == FileAccess::read_write) flags = O_RDWR;
  struct stat st {};
  File file(open_regular(path, flags, 0, why, &st));
  if (file) facts = {static_cast<std::uint64_t>(st.st_size), identity_of(st)};
  return file;
}

File File::open_for_lock(const std::string& path, std::error_code& why) {
  // A write lock needs a descriptor open for writing; a file this user may only read can still
  // be locked for reading.
  std::intptr_t handle = open_regular(path, O_RDWR, 0, why);
  if (handle == kInvalid &&
      (why == std::errc::permission_denied || why == std::errc::read_only_file_system)) {
    handle = open_regular(path, O_RDONLY, 0, why);
  }
  return File(handle);
}

File File::create(const std::string& path, std::error_code& why) {
  return File(open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, why));
}

File File::create_new(const std::string& path, std::error_code& why) {
  return File(open_regular(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666, why));
}

std::uint64_t File::size() const {
  std::error_code ignored;
  return size(ignored);
}

std::uint64_t File::size(std::error_code& why) const {
  why.clear();
  struct stat st;
  if (handle_ == kInvalid) {
    why = error_of(EBADF);
    return 0;
  }
  if (::fstat(fd_of(handle_), &st) != 0) {
    why = last_error();
    return 0;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

std::size_t File::read_at(std::uint64_t position, void* buffer, std::size_t count,
                          std::error_code& why) const {
  auto* out = static_cast<char*>(buffer);
  return in_pieces(count, why, [&](std::size_t done) {
    return ::pread(fd_of(handle_), out + done, count - done, static_cast<off_t>(position + done));
  });
}

std::size_t File::write_at(std::uint64_t position, const void* buffer, std::size_t count,
                           std::error_code& why) {
  const auto* in = static_cast<const char*>(buffer);
  return in_pieces(count, why, [&](std::size_t done) {
    return ::pwrite(fd_of(handle_), in + done, count - done, static_cast<off_t>(position + done));
  });
}

std::error_code File::set_size(std::uint64_t size) {
  int result;
  do {
    result = ::ftruncate(fd_of(handle_), static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? std::error_code() : last_error();
}

std::error_code File::reserve(std::uint64_t position, std::uint64_t size) {
  if (size == 0) return {};
  if (handle_ == kInvalid) return error_of(EBADF);
#ifdef __linux__
  // FALLOC_FL_KEEP_SIZE allocates the blocks without moving the end of the file.
  int result;
  do {
    result = ::fallocate(fd_of(handle_), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(position),
                         static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  if (result == 0 || errno == EOPNOTSUPP || errno == ENOSYS) return {};
  return last_error();
#else
  // posix_fallocate grows the file past its end, so only the part within the file is reserved.
  std::error_code why;
  const std::uint64_t current = this->size(why);
  if (why) return why;
  if (position >= current) return {};
  const std::uint64_t length = std::min(size, current - position);
  const int result =
      ::posix_fallocate(fd_of(handle_), static_cast<off_t>(position), static_cast<off_t>(length));
  if (result == 0 || result == EOPNOTSUPP || result == EINVAL) return {};
  return error_of(result);
#endif
}

std::uint64_t File::hole_at_or_after(std::uint64_t position) const {
  if (handle_ == kInvalid) return position;
#ifdef SEEK_HOLE
  // Moves the descriptor's offset, which nothing else uses: every read and write names its own.
  const off_t hole = ::lseek(fd_of(handle_), static_cast<off_t>(position), SEEK_HOLE);
  if (hole >= 0) return std::max(position, static_cast<std::uint64_t>(hole));
#endif
  // Past the end (ENXIO) no hole lies within the file; any other failure tells nothing.
  return position;
}

std::error_code File::sync() {
  if (handle_ == kInvalid) return error_of(EBADF);
  int result;
  do {
    result = ::fsync(fd_of(handle_));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? std::error_code() : last_error();
}

void File::start_writeback(std::uint64_t position, std::uint64_t size) {
#ifdef __linux__
  if (handle_ == kInvalid || size == 0) return;
  // A failure here shows again in the sync that must follow.
  static_cast<void>(::sync_file_range(fd_of(handle_), static_cast<off_t>(position),
                                      static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE));
#else
  static_cast<void>(position);
  static_cast<void>(size);
#endif
}

std::optional<FileIdentity> File::identity() const {
  struct stat st;
  if (handle_ == kInvalid || ::fstat(fd_of(handle_), &st) != 0) return std::nullopt;
  return identity_of(st);
}

std::optional<std::uint64_t> File::lasting_index() const {
  struct stat st;
  if (handle_ == kInvalid || ::fstat(fd_of(handle_), &st) != 0) return std::nullopt;
#ifdef __linux__
  struct statfs fs;
  if (::fstatfs(fd_of(handle_), &fs) != 0) return std::nullopt;
  // File systems whose inode numbers are made up when they are mounted.
  constexpr unsigned long kMadeUp[] = {
      0x4d44,      // FAT (msdos, vfat)
      0x2011BAB0,  // exFAT
      0x65735546,  // FUSE
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x01021997,  // 9P
  };
  for (const unsigned long type : kMadeUp) {
    if (static_cast<unsigned long>(fs.f_type) == type) return std::nullopt;
  }
#endif
  return static_cast<std::uint64_t>(st.st_ino);
}

std::error_code File::lock(LockKind kind) {
  // Far past the end of any file this kit handles, below the largest offset the system takes.
  constexpr off_t kLockPosition = off_t{1} << 62;
#ifdef F_OFD_SETLK
  // A lock of the open file description: it belongs to this handle, not to the process, so two
  // handles of one process exclude each other as two processes do, and closing another
  // descriptor of the same file never drops it (a process-associated lock would be dropped).
  struct flock range {};
  range.l_type = kind == LockKind::exclusive ? F_WRLCK : F_RDLCK;
  range.l_whence = SEEK_SET;
  range.l_start = kLockPosition;
  range.l_len = 1;
  if (::fcntl(fd_of(handle_), F_OFD_SETLK, &range) == 0) return {};
#else
  static_cast<void>(kLockPosition);
  if (::flock(fd_of(handle_), (kind == LockKind::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
    return {};
  }
#endif
  if (errno == EAGAIN || errno == EACCES || errno == EWOULDBLOCK) {
    return make_error_code(Fault::locked);
  }
  return last_error();
}

std::error_code File::close_checked() {
  if (handle_ == kInvalid) return {};
  const int result = ::close(fd_of(handle_));
  handle_ = kInvalid;
  // On EINTR the descriptor is gone all the same (Linux) and the data is not at risk: only a
  // real error counts.
  if (result != 0 && errno != EINTR) return last_error();
  return {};
}

void File::close() {
  if (handle_ != kInvalid) {
    ::close(fd_of(handle_));
    handle_ = kInvalid;
  }
}

std::optional<FileIdentity> path_identity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

bool names_file(const std::string& path, const File& file) {
  struct stat named;
  struct stat open;
  if (!file || ::stat(path.c_str(), &named) != 0 || ::fstat(fd_of(file.handle_), &open) != 0) {
    return false;
  }
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

PathKind path_kind(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? PathKind::missing : PathKind::other;
  }
  if (S_ISLNK(st.st_mode)) return PathKind::link;
  if (S_ISREG(st.st_mode)) return PathKind::file;
  if (S_ISDIR(st.st_mode)) return PathKind::folder;
  return PathKind::other;
}

FileView FileView::map(const File& file, ViewMode mode, std::error_code& why) {
  why.clear();
  FileView view;
  if (!file) {
    why = error_of(EBADF);
    return view;
  }
  const std::uint64_t size = file.size(why);
  if (why) return view;
  if (size == 0) {
    why = error_of(EINVAL);
    return view;
  }
  if (size > SIZE_MAX) {
    why = error_of(ENOMEM);
    return view;
  }
  const int flags = mode == ViewMode::private_copy ? MAP_PRIVATE : MAP_SHARED;
  void* data = ::mmap(nullptr, static_cast<std::size_t>(size), protection_of(mode), flags,
                      fd_of(file.handle_), 0);
  if (data == MAP_FAILED) {
    why = last_error();
    return view;
  }
  const int slot = register_image(data, static_cast<std::size_t>(size), mode);
  if (slot < 0) {
    // More images at once than the guard can watch: none of the programs holds that many.
    ::munmap(data, static_cast<std::size_t>(size));
    why = error_of(EMFILE);
    return view;
  }
  view.data_ = static_cast<std::uint8_t*>(data);
  view.size_ = size;
  view.mode_ = mode;
  view.guard_slot_ = slot;
  return view;
}

bool FileView::damaged() const {
  return guard_slot_ >= 0 && guard_slots[guard_slot_].damaged.load();
}

void FileView::close() {
  if (data_ != nullptr) {
    // Out of the guard's table before the image goes, so no fault can land on a stale entry.
    if (guard_slot_ >= 0) unregister_image(guard_slot_);
    ::munmap(data_, static_cast<std::size_t>(size_));
    data_ = nullptr;
    size_ = 0;
  }
  guard_slot_ = -1;
  // A mapping on POSIX has no handle of its own beside the image.
  mapping_ = 0;
}

void FileView::trim(std::uint64_t offset, std::uint64_t size) {
  if (data_ == nullptr || offset >= size_) return;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t first = offset / page * page;
  const std::uint64_t end = std::min(size_, offset + size);
  // For a shared file mapping the written pages stay in the file; only the process lets go.
  ::madvise(data_ + first, static_cast<std::size_t>(end - first), MADV_DONTNEED);
}

void FileView::prepare_overwrite(std::uint64_t offset, std::uint64_t size) {
  if (data_ == nullptr || mode_ != ViewMode::private_copy || offset >= size_) return;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t first = (offset + page - 1) / page * page;
  const std::uint64_t end = std::min(size_, offset + size) / page * page;
  if (first >= end) return;
  // Anonymous pages in place of the file's: the write that comes faults in a zeroed page rather
  // than a copy of the file's. A failure leaves the pages as they were (the mapping count is
  // checked before anything is replaced), which is only slower.
  static_cast<void>(::mmap(data_ + first, static_cast<std::size_t>(end - first),
                           PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
}

std::error_code create_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const std::error_code why = last_error();
  struct stat st;
  if (why.value() == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return why;
}

std::error_code remove_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return last_error();
}

std::error_code rename_replacing(const std::string& from, const std::string& to) {
  if (std::error_code why = rename_replacing_unsynced(from, to)) return why;
  return sync_folder_of(to);
}

std::error_code rename_replacing_unsynced(const std::string& from, const std::string& to) {
  // rename(2) replaces a link at `to` itself and never follows it.
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code sync_file_system(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  std::error_code why;
  if (::syncfs(fd) != 0) why = last_error();
  ::close(fd);
  return why;
}

std::error_code sync_folder_of(const std::string& path) {
  int fd;
  do {
    fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  std::error_code why;
  // Some file systems cannot flush a folder and say EINVAL: nothing is pending there then.
  if (::fsync(fd) != 0 && errno != EINVAL) why = last_error();
  ::close(fd);
  return why;
}

std::optional<std::string> first_link_below(const std::string& base, const std::string& path) {
  std::size_t at = 0;
  if (!base.empty() && path.compare(0, base.size(), base) == 0 &&
      (path.size() == base.size() || path[base.size()] == '/' || base.back() == '/')) {
    at = base.size();
  }
  while (at < path.size()) {
    while (at < path.size() && path[at] == '/') ++at;
    if (at == path.size()) break;
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string prefix = path.substr(0, end);
    struct stat st;
    // A missing component (or one the run may not look into) ends the walk.
    if (::lstat(prefix.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return prefix;
    at = end;
  }
  return std::nullopt;
}

std::vector<FoundFile> find_files(const std::string& mask) {
  std::vector<FoundFile> found;
  const std::string native = native_path(mask);
  const std::size_t slash = native.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : native.substr(0, slash + 1);
  const std::string pattern = slash == std::string::npos ? native : native.substr(slash + 1);
  if (pattern.empty()) return found;

  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A name the shell has already expanded matches itself even when it holds glob characters.
    if (name != pattern && ::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
    FoundFile file{name, folder + name, 0};
    struct stat st;
    if (::stat(file.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      file.attributes = kDirectoryAttribute;
    }
    found.push_back(std::move(file));
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(),
            [](const FoundFile& a, const FoundFile& b) { return a.name < b.name; });
  return found;
}

void show_message(std::string_view text, std::string_view caption) {
  // Unchecked as console_print is: the console's failure does not change the run.
  static_cast<void>(std::fflush(stdout));
  std::string line;
  line.append(caption);
  if (!caption.empty() && !text.empty()) line.append(": ");
  line.append(text);
  line.push_back('\n');
  // Standard error is the last channel: a failure here has nowhere to be reported.
  static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
  static_cast<void>(std::fflush(stderr));
}

bool stdout_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

bool stderr_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace kit
