// POSIX implementation of the platform services.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/platform.h"

namespace kit {
namespace {

int fd_of(std::intptr_t handle) {
  return static_cast<int>(handle);
}

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Opens `path` with `flags`; only regular files count, as a folder cannot be opened as a file on
// Windows either.
std::intptr_t open_regular(const std::string& path, int flags, mode_t mode = 0) {
  // Opened without blocking, so a FIFO or device under the name cannot hold the run up before
  // it is refused; a regular file then goes back to ordinary blocking reads and writes.
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Moves `count` bytes with `step(done)`, a positioned read or write of the rest, which may move
// fewer bytes at a time; returns how many moved before the end of the file or an error.
template <typename Step>
std::size_t in_pieces(std::size_t count, Step step) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = step(done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

File File::open(const std::string& path, FileAccess access) {
  int flags = O_RDONLY;
  if (access == FileAccess::write) flags = O_WRONLY;
  if (access == FileAccess::read_write) flags = O_RDWR;
  return File(open_regular(path, flags));
}

File File::create(const std::string& path) {
  return File(open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
}

std::uint64_t File::size() const {
  struct stat st;
  if (handle_ == kInvalid || ::fstat(fd_of(handle_), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::size_t File::read_at(std::uint64_t position, void* buffer, std::size_t count) const {
  auto* out = static_cast<char*>(buffer);
  return in_pieces(count, [&](std::size_t done) {
    return ::pread(fd_of(handle_), out + done, count - done, static_cast<off_t>(position + done));
  });
}

std::size_t File::write_at(std::uint64_t position, const void* buffer, std::size_t count) {
  const auto* in = static_cast<const char*>(buffer);
  return in_pieces(count, [&](std::size_t done) {
    return ::pwrite(fd_of(handle_), in + done, count - done, static_cast<off_t>(position + done));
  });
}

std::optional<FileIdentity> File::identity() const {
  struct stat st;
  if (handle_ == kInvalid || ::fstat(fd_of(handle_), &st) != 0) return std::nullopt;
  return identity_of(st);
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

FileView FileView::map(File file) {
  FileView view;
  const std::uint64_t size = file.size();
  if (!file || size == 0 || size > SIZE_MAX) return view;
  void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED,
                      fd_of(file.handle_), 0);
  if (data == MAP_FAILED) return view;
  view.file_ = std::move(file);
  view.data_ = static_cast<std::uint8_t*>(data);
  view.size_ = size;
  return view;
}

void FileView::close() {
  if (data_ != nullptr) {
    ::munmap(data_, static_cast<std::size_t>(size_));
    data_ = nullptr;
    size_ = 0;
  }
  // A mapping on POSIX has no handle of its own beside the image.
  mapping_ = 0;
  file_.close();
}

void FileView::trim(std::uint64_t offset, std::uint64_t size) {
  if (data_ == nullptr || offset >= size_) return;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t first = offset / page * page;
  const std::uint64_t end = std::min(size_, offset + size);
  // For a shared file mapping the written pages stay in the file; only the process lets go.
  ::madvise(data_ + first, static_cast<std::size_t>(end - first), MADV_DONTNEED);
}

void create_folder(const std::string& path) {
  ::mkdir(path.c_str(), 0777);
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
  std::fflush(stdout);
  std::string line;
  line.append(caption);
  if (!caption.empty() && !text.empty()) line.append(": ");
  line.append(text);
  line.push_back('\n');
  // Standard error is the last channel: a failure here has nowhere to be reported.
  static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
  static_cast<void>(std::fflush(stderr));
}

}  // namespace kit
