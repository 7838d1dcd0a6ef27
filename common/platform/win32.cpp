// Win32 implementation of the platform services.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/platform/platform.h"

namespace kit {
namespace {

// INVALID_HANDLE_VALUE is (HANDLE)-1, the same value as File::kInvalid.
HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}
std::intptr_t value_of(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

std::error_code error_of(DWORD value) {
  return {static_cast<int>(value), std::system_category()};
}

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

// ReadFile and WriteFile take a DWORD count; larger requests go in pieces of this size.
constexpr std::size_t kChunk = 1u << 30;

// Moves `count` bytes at `position` through `step` (ReadFile or WriteFile) in pieces, each at
// its own OVERLAPPED offset: on a synchronous handle that reads or writes there and leaves the
// file position after the piece, as SetFilePointerEx followed by ReadFile or WriteFile would.
// Stops at the first piece that fails (`why` then says why) or moves nothing (the end of the file
// when reading).
template <typename Step>
std::size_t in_pieces(std::uint64_t position, std::size_t count, std::error_code& why, Step step) {
  why.clear();
  std::size_t done = 0;
  while (done < count) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(position + done);
    at.OffsetHigh = static_cast<DWORD>((position + done) >> 32);
    const auto piece = static_cast<DWORD>(std::min(count - done, kChunk));
    DWORD n = 0;
    if (!step(done, piece, &n, &at)) {
      // Reading at or past the end of the file is no error: the read is just shorter.
      const DWORD error = ::GetLastError();
      if (error != ERROR_HANDLE_EOF) why = error_of(error);
      break;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

// The handle of a file on disk, or kInvalid. Without FILE_FLAG_BACKUP_SEMANTICS a folder never
// opens; a device or a pipe under the name (NUL, CON, a FIFO under Wine) opens but is refused
// here, so no read or write can block on it, as on POSIX.
std::intptr_t disk_file(HANDLE handle, std::error_code& why) {
  why.clear();
  if (handle == INVALID_HANDLE_VALUE) {
    why = last_error();
    return value_of(handle);
  }
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    ::CloseHandle(handle);
    why = error_of(ERROR_INVALID_PARAMETER);
    return value_of(INVALID_HANDLE_VALUE);
  }
  return value_of(handle);
}

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

std::optional<FileIdentity> identity_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return identity_of(info);
}

}  // namespace

std::string describe(const std::error_code& why) {
  if (why.category() != std::system_category()) return why.message();
  // The system's own text: the C++ runtime's message for these codes is not the system's.
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(why.value()), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return "error " + std::to_string(why.value());
  std::string message(text, length);
  ::LocalFree(text);
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n' ||
                              message.back() == '.' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

File File::open(const std::string& path, FileAccess access, std::error_code& why) {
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
                                      FILE_FLAG_RANDOM_ACCESS, nullptr),
                        why));
}

File File::open(const std::string& path, FileAccess access, FileFacts& facts,
                std::error_code& why) {
  File file = open(path, access, why);
  if (!file) return file;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle_of(file.handle_), &info)) {
    why = last_error();
    return File();
  }
  facts.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  facts.identity = identity_of(info);
  return file;
}

File File::open_for_lock(const std::string& path, std::error_code& why) {
  // LockFileEx takes either kind of lock on a handle open for reading alone.
  return File(disk_file(::CreateFileA(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                        why));
}

File File::create(const std::string& path, std::error_code& why) {
  return File(
      disk_file(::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
                why));
}

File File::create_new(const std::string& path, std::error_code& why) {
  // CREATE_NEW fails on any existing name, a link included; the flag keeps a link from ever
  // being opened through.
  return File(disk_file(
      ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
      why));
}

std::uint64_t File::size() const {
  std::error_code ignored;
  return size(ignored);
}

std::uint64_t File::size(std::error_code& why) const {
  why.clear();
  LARGE_INTEGER size;
  if (handle_ == kInvalid) {
    why = error_of(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!::GetFileSizeEx(handle_of(handle_), &size)) {
    why = last_error();
    return 0;
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t File::read_at(std::uint64_t position, void* buffer, std::size_t count,
                          std::error_code& why) const {
  auto* out = static_cast<char*>(buffer);
  return in_pieces(position, count, why,
                   [&](std::size_t done, DWORD piece, DWORD* n, OVERLAPPED* at) {
                     return ::ReadFile(handle_of(handle_), out + done, piece, n, at);
                   });
}

std::size_t File::write_at(std::uint64_t position, const void* buffer, std::size_t count,
                           std::error_code& why) {
  const auto* in = static_cast<const char*>(buffer);
  return in_pieces(position, count, why,
                   [&](std::size_t done, DWORD piece, DWORD* n, OVERLAPPED* at) {
                     return ::WriteFile(handle_of(handle_), in + done, piece, n, at);
                   });
}

std::error_code File::set_size(std::uint64_t size) {
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  // The file position does not matter otherwise: every read and write names its own offset.
  if (!::SetFilePointerEx(handle_of(handle_), end, nullptr, FILE_BEGIN) ||
      !::SetEndOfFile(handle_of(handle_))) {
    return last_error();
  }
  return {};
}

std::error_code File::reserve(std::uint64_t position, std::uint64_t size) {
  if (size == 0) return {};
  std::error_code why;
  const std::uint64_t current = this->size(why);
  if (why) return why;
  // Blocks within the file are allocated already (or sparse, which the kit never makes).
  if (position + size <= current) return {};
  FILE_ALLOCATION_INFO allocation;
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(position + size);
  if (::SetFileInformationByHandle(handle_of(handle_), FileAllocationInfo, &allocation,
                                   sizeof allocation)) {
    return {};
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
      error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_INVALID_PARAMETER) {
    return {};
  }
  return error_of(error);
}

std::error_code File::sync() {
  if (!::FlushFileBuffers(handle_of(handle_))) return last_error();
  return {};
}

std::uint64_t File::hole_at_or_after(std::uint64_t position) const {
  // Not looked up: reserving within the file costs nothing here (see reserve).
  return position;
}

void File::start_writeback(std::uint64_t, std::uint64_t) {
  // Windows has no call that starts writing back part of a file without waiting for it.
}

std::optional<FileIdentity> File::identity() const {
  if (handle_ == kInvalid) return std::nullopt;
  return identity_of(handle_of(handle_));
}

std::optional<std::uint64_t> File::lasting_index() const {
  if (handle_ == kInvalid) return std::nullopt;
  const std::optional<FileIdentity> identity = identity_of(handle_of(handle_));
  if (!identity) return std::nullopt;
  // FAT and exFAT make a file's index from where its entry lies in its folder, which a change of
  // the folder may move.
  wchar_t system[MAX_PATH + 1] = {};
  if (!::GetVolumeInformationByHandleW(handle_of(handle_), nullptr, 0, nullptr, nullptr, nullptr,
                                       system, MAX_PATH + 1)) {
    return std::nullopt;
  }
  const std::wstring name(system);
  if (name == L"FAT" || name == L"FAT32" || name == L"exFAT") return std::nullopt;
  return identity->index;
}

std::error_code File::lock(LockKind kind) {
  // Far past the end of any file: a lock there blocks no read or write of the file's bytes.
  constexpr std::uint64_t kLockPosition = std::uint64_t{1} << 62;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(kLockPosition);
  at.OffsetHigh = static_cast<DWORD>(kLockPosition >> 32);
  // A handle's locks stack rather than change kind: the one held (if any) goes first.
  {
    OVERLAPPED held = at;
    static_cast<void>(::UnlockFileEx(handle_of(handle_), 0, 1, 0, &held));
  }
  const DWORD flags =
      LOCKFILE_FAIL_IMMEDIATELY | (kind == LockKind::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (::LockFileEx(handle_of(handle_), flags, 0, 1, 0, &at)) return {};
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
    return make_error_code(Fault::locked);
  }
  return error_of(error);
}

std::error_code File::close_checked() {
  if (handle_ == kInvalid) return {};
  const BOOL closed = ::CloseHandle(handle_of(handle_));
  handle_ = kInvalid;
  return closed ? std::error_code() : last_error();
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

bool names_file(const std::string& path, const File& file) {
  if (!file) return false;
  const HANDLE named =
      ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a;
  BY_HANDLE_FILE_INFORMATION b;
  const bool both = ::GetFileInformationByHandle(named, &a) &&
                    ::GetFileInformationByHandle(handle_of(file.handle_), &b);
  ::CloseHandle(named);
  return both && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

std::optional<FileStamp> file_stamp(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return std::nullopt;
  }
  const auto wide = [](DWORD high, DWORD low) { return std::uint64_t{high} << 32 | low; };
  return FileStamp{wide(data.nFileSizeHigh, data.nFileSizeLow),
                   static_cast<std::int64_t>(wide(data.ftLastWriteTime.dwHighDateTime,
                                                  data.ftLastWriteTime.dwLowDateTime))};
}

PathKind path_kind(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathKind::missing
                                                                          : PathKind::other;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::folder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return PathKind::other;
  return PathKind::file;
}

FileView FileView::map(const File& file, ViewMode mode, std::error_code& why) {
  why.clear();
  FileView view;
  if (!file) {
    why = error_of(ERROR_INVALID_HANDLE);
    return view;
  }
  const std::uint64_t size = file.size(why);
  if (why) return view;
  // A mapping of an empty file is refused by the system; a view larger than the address space
  // cannot be made.
  if (size == 0) {
    why = error_of(ERROR_FILE_INVALID);
    return view;
  }
  if (size > SIZE_MAX) {
    why = error_of(ERROR_NOT_ENOUGH_MEMORY);
    return view;
  }
  DWORD protection = PAGE_READONLY;
  DWORD access = FILE_MAP_READ;
  if (mode == ViewMode::private_copy) {
    protection = PAGE_WRITECOPY;
    access = FILE_MAP_COPY;
  }
  const HANDLE mapping =
      ::CreateFileMappingA(handle_of(file.handle_), nullptr, protection,
                           static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
  if (mapping == nullptr) {
    why = last_error();
    return view;
  }
  void* data = ::MapViewOfFile(mapping, access, 0, 0, static_cast<SIZE_T>(size));
  if (data == nullptr) {
    why = last_error();
    ::CloseHandle(mapping);
    return view;
  }
  view.data_ = static_cast<std::uint8_t*>(data);
  view.size_ = size;
  view.mapping_ = value_of(mapping);
  view.mode_ = mode;
  return view;
}

// The system refuses to cut a file while a view of it exists, so a mapped file cannot shrink
// under the run here.
bool FileView::damaged() const {
  return false;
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
}

void FileView::trim(std::uint64_t offset, std::uint64_t size) {
  if (data_ == nullptr || offset >= size_) return;
  // Unlocking pages that are not locked takes them out of the working set; written pages stay
  // with the mapping and reach the file.
  VirtualUnlock(data_ + offset, static_cast<SIZE_T>(std::min(size, size_ - offset)));
}

void FileView::prepare_overwrite(std::uint64_t /*offset*/, std::uint64_t /*size*/) {
  // A view of a file mapping cannot have other memory put in its place: the pages stay copies
  // of the file's until written.
}

std::error_code create_folder(const std::string& path) {
  if (::CreateDirectoryA(path.c_str(), nullptr)) return {};
  const DWORD error = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return {};
  }
  return error_of(error);
}

std::error_code remove_file(const std::string& path) {
  if (::DeleteFileA(path.c_str())) return {};
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
  return error_of(error);
}

std::error_code rename_replacing(const std::string& from, const std::string& to) {
  // A link at `to` is replaced itself; WRITE_THROUGH returns only once the move is on disk.
  if (!::MoveFileExA(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return last_error();
  }
  return {};
}

std::error_code rename_replacing_unsynced(const std::string& from, const std::string& to) {
  return rename_replacing(from, to);
}

std::error_code sync_file_system(const std::string& /*path*/) {
  // Each file was flushed by its writer (kSyncsFileSystems is false here).
  return {};
}

std::error_code sync_folder_of(const std::string& /*path*/) {
  // The file system keeps its folders' names itself; there is nothing to flush.
  return {};
}

std::optional<std::string> first_link_below(const std::string& base, const std::string& path) {
  std::size_t at = 0;
  if (!base.empty() && path.compare(0, base.size(), base) == 0 &&
      (path.size() == base.size() || is_separator(path[base.size()]) ||
       is_separator(base.back()))) {
    at = base.size();
  }
  while (at < path.size()) {
    while (at < path.size() && is_separator(path[at])) ++at;
    if (at == path.size()) break;
    std::size_t end = at;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string prefix = path.substr(0, end);
    const DWORD attributes = ::GetFileAttributesA(prefix.c_str());
    // A missing component (or one the run may not look into) ends the walk.
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return prefix;
    at = end;
  }
  return std::nullopt;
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
  // Every entry comes back, "." and ".." included where the mask matches them: they are folders,
  // which the callers pass over by their attribute value like any other folder, and they count
  // as a match (a mask of "*" in an empty folder matches them).
  do {
    const std::string name = entry.cFileName;
    found.push_back({name, folder + name, static_cast<std::uint32_t>(entry.dwFileAttributes)});
  } while (::FindNextFileA(search, &entry));
  ::FindClose(search);
  return found;
}

void show_message(std::string_view text, std::string_view caption) {
  // Standard output may be buffered (a file or a pipe); what was printed before the box comes
  // first.
  // Unchecked as console_print is: the console's failure does not change the run.
  static_cast<void>(std::fflush(stdout));
  const std::string text_z(text);
  const std::string caption_z(caption);
  ::MessageBoxA(nullptr, text_z.c_str(), caption_z.c_str(), MB_OK);
}

bool stdout_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool stderr_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace kit
