// Win32 implementation of the platform services.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "common/platform.h"

namespace kit {
namespace {

// INVALID_HANDLE_VALUE is (HANDLE)-1, the same value as File::kInvalid.
HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}
std::intptr_t value_of(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

// ReadFile and WriteFile take a DWORD count; larger requests go in pieces of this size.
constexpr std::size_t kChunk = 1u << 30;

// Moves `count` bytes at `position` through `step` (ReadFile or WriteFile) in pieces, each at
// its own OVERLAPPED offset: on a synchronous handle that reads or writes there and leaves the
// file position after the piece, as SetFilePointerEx followed by ReadFile or WriteFile would.
// Stops at the first piece that fails or moves nothing (the end of the file when reading).
template <typename Step>
std::size_t in_pieces(std::uint64_t position, std::size_t count, Step step) {
  std::size_t done = 0;
  while (done < count) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(position + done);
    at.OffsetHigh = static_cast<DWORD>((position + done) >> 32);
    const auto piece = static_cast<DWORD>(std::min(count - done, kChunk));
    DWORD n = 0;
    if (!step(done, piece, &n, &at) || n == 0) break;
    done += n;
  }
  return done;
}

// The handle of a file on disk, or kInvalid. Without FILE_FLAG_BACKUP_SEMANTICS a folder never
// opens; a device or a pipe under the name (NUL, CON, a FIFO under Wine) opens but is refused
// here, so no read or write can block on it, as on POSIX.
std::intptr_t disk_file(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return value_of(handle);
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    ::CloseHandle(handle);
    return value_of(INVALID_HANDLE_VALUE);
  }
  return value_of(handle);
}

std::optional<FileIdentity> identity_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

}  // namespace

File File::open(const std::string& path, FileAccess access) {
  DWORD desired = GENERIC_READ;
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  switch (access) {
    case FileAccess::read:
      share = FILE_SHARE_READ;
      break;
    case FileAccess::write:
      desired = GENERIC_WRITE;
      break;
    case FileAccess::read_write:
      desired = GENERIC_READ | GENERIC_WRITE;
      break;
  }
  return File(disk_file(::CreateFileA(path.c_str(), desired, share, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_RANDOM_ACCESS, nullptr)));
}

File File::create(const std::string& path) {
  return File(
      disk_file(::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)));
}

std::uint64_t File::size() const {
  LARGE_INTEGER size;
  if (handle_ == kInvalid || !::GetFileSizeEx(handle_of(handle_), &size)) return 0;
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t File::read_at(std::uint64_t position, void* buffer, std::size_t count) const {
  auto* out = static_cast<char*>(buffer);
  return in_pieces(position, count, [&](std::size_t done, DWORD piece, DWORD* n, OVERLAPPED* at) {
    return ::ReadFile(handle_of(handle_), out + done, piece, n, at);
  });
}

std::size_t File::write_at(std::uint64_t position, const void* buffer, std::size_t count) {
  const auto* in = static_cast<const char*>(buffer);
  return in_pieces(position, count, [&](std::size_t done, DWORD piece, DWORD* n, OVERLAPPED* at) {
    return ::WriteFile(handle_of(handle_), in + done, piece, n, at);
  });
}

std::optional<FileIdentity> File::identity() const {
  if (handle_ == kInvalid) return std::nullopt;
  return identity_of(handle_of(handle_));
}

void File::close() {
  if (handle_ != kInvalid) {
    ::CloseHandle(handle_of(handle_));
    handle_ = kInvalid;
  }
}

std::optional<FileIdentity> path_identity(const std::string& path) {
  // No access asked for and every sharing allowed: this open never conflicts with the
  // programs' own ones. FILE_FLAG_BACKUP_SEMANTICS lets it name a folder as well.
  const HANDLE handle =
      ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  auto identity = identity_of(handle);
  ::CloseHandle(handle);
  return identity;
}

FileView FileView::map(File file) {
  FileView view;
  const std::uint64_t size = file.size();
  // A mapping of an empty file is refused by the system; a view larger than the address space
  // cannot be made.
  if (!file || size == 0 || size > SIZE_MAX) return view;
  const HANDLE mapping =
      ::CreateFileMappingA(handle_of(file.handle_), nullptr, PAGE_READWRITE,
                           static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
  if (mapping == nullptr) return view;
  void* data = ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
  if (data == nullptr) {
    ::CloseHandle(mapping);
    return view;
  }
  view.file_ = std::move(file);
  view.data_ = static_cast<std::uint8_t*>(data);
  view.size_ = size;
  view.mapping_ = value_of(mapping);
  return view;
}

void FileView::close() {
  if (data_ != nullptr) {
    ::UnmapViewOfFile(data_);
    data_ = nullptr;
    size_ = 0;
  }
  if (mapping_ != 0) {
    ::CloseHandle(handle_of(mapping_));
    mapping_ = 0;
  }
  file_.close();
}

void FileView::trim(std::uint64_t offset, std::uint64_t size) {
  if (data_ == nullptr || offset >= size_) return;
  // Unlocking pages that are not locked takes them out of the working set; written pages stay
  // with the mapping and reach the file.
  VirtualUnlock(data_ + offset, static_cast<SIZE_T>(std::min(size, size_ - offset)));
}

void create_folder(const std::string& path) {
  ::CreateDirectoryA(path.c_str(), nullptr);
}

std::vector<FoundFile> find_files(const std::string& mask) {
  std::vector<FoundFile> found;
  WIN32_FIND_DATAA entry;
  const HANDLE search = ::FindFirstFileA(mask.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return found;
  // The search returns bare names; the folder is the mask's up to its last separator (or the
  // drive of a drive-relative mask such as "D:*.bin").
  const std::size_t end = mask.find_last_of("\\/:");
  const std::string folder = end == std::string::npos ? std::string() : mask.substr(0, end + 1);
  do {
    const std::string name = entry.cFileName;
    if (name == "." || name == "..") continue;
    found.push_back({name, folder + name, static_cast<std::uint32_t>(entry.dwFileAttributes)});
  } while (::FindNextFileA(search, &entry));
  ::FindClose(search);
  return found;
}

void show_message(std::string_view text, std::string_view caption) {
  // Standard output may be buffered (a file or a pipe); what was printed before the box comes
  // first.
  std::fflush(stdout);
  const std::string text_z(text);
  const std::string caption_z(caption);
  ::MessageBoxA(nullptr, text_z.c_str(), caption_z.c_str(), MB_OK);
}

}  // namespace kit
