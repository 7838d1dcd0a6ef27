// The services the programs take from the operating system: files, whole-file views, folders,
// the wildcard file search, message boxes and console output.
//
// This is the only interface the programs see; posix.cpp and win32.cpp implement it and the build
// picks one. Nothing outside this folder includes an operating-system header.
//
// Every call that can fail says why with a std::error_code: the system's own error (errno values
// on POSIX, GetLastError values on Windows, both in std::system_category()) or a kit::Fault for
// what the system does not count as an error. Nothing that fails is reported as done.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kit {

enum class Fault {
  file_changed = 1,  // a file is shorter than it was, or changed under the run
  short_write,       // the system took fewer bytes than asked and gave no reason
  link_in_path,      // a symbolic link or junction where a plain file or folder is required
  not_a_journal,     // a file under a journal's name that this kit did not write
  damaged_journal,   // a journal whose checksums do not hold
  image_unreadable,  // a page of a file's view could not be had (a full tmpfs behind a hole)
  locked,            // another run holds a lock on the file that this one's conflicts with
  journal_mismatch,  // a journal that does not fit the file it is found beside
  file_moved,        // the path no longer names the file the run opened (moved or replaced)
};
const std::error_category& fault_category();
inline std::error_code make_error_code(Fault fault) {
  return {static_cast<int>(fault), fault_category()};
}

// The reason in words, for messages: "No space left on device".
std::string describe(const std::error_code& why);

// How a file is opened. No mode ever creates or truncates a file.
enum class FileAccess {
  read,        // read, shared for reading: string table, DDS files, font data files
  write,       // write only, shared for reading and writing
  read_write,  // read and write, shared for reading and writing: every file changed in place
};

// Identity of a file on its volume, independent of the name it was reached by.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// What the open of a file saw of it, at that moment.
struct FileFacts {
  std::uint64_t size = 0;
  FileIdentity identity;
};
// The two kinds of lock a run takes on a file: shared by every run that only reads it,
// exclusive for the one run that changes it.
enum class LockKind { shared, exclusive };

// An open file. Move-only; closes itself (a close whose result matters is `close_checked`).
class File {
 public:
  // Opens an existing file; an empty File when it is missing, is not a regular file, or the
  // system refuses the access or sharing asked for (`why` says which).
  static File open(const std::string& path, FileAccess access, std::error_code& why);
  static File open(const std::string& path, FileAccess access) {
    std::error_code ignored;
    return open(path, access, ignored);
  }
  // The same, and what the open's own look at the file found: a caller that opens many small
  // files (DDS files, font data files) asks the system for nothing more before it reads them.
  static File open(const std::string& path, FileAccess access, FileFacts& facts,
                   std::error_code& why);
  // Creates or truncates a file for writing only, shared for reading and writing.
  static File create(const std::string& path, std::error_code& why);
  static File create(const std::string& path) {
    std::error_code ignored;
    return create(path, ignored);
  }
  // Creates a file that must not exist yet, for reading and writing, shared for reading. Never
  // follows a link at `path` (an existing name of any kind fails with the system's "exists").
  // Journals and the extractors' temporary files are made this way.
  static File create_new(const std::string& path, std::error_code& why);
  // Opens an existing file to hold a lock on it (`lock`): for reading, and for writing where the
  // system allows it, shared with every other access, so that holding it never keeps the run
  // itself or any other from opening the file.
  static File open_for_lock(const std::string& path, std::error_code& why);

  File() = default;
  ~File() { close(); }
  File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  explicit operator bool() const { return handle_ != kInvalid; }

  // The whole size, 4 GiB and more included; 0 when the system cannot tell.
  std::uint64_t size() const;
  std::uint64_t size(std::error_code& why) const;
  // Reads up to `count` bytes at `position`; returns how many were read: fewer at the end of the
  // file, or on an error, which `why` then names.
  std::size_t read_at(std::uint64_t position, void* buffer, std::size_t count,
                      std::error_code& why) const;
  std::size_t read_at(std::uint64_t position, void* buffer, std::size_t count) const {
    std::error_code ignored;
    return read_at(position, buffer, count, ignored);
  }
  // Reads exactly `count` bytes at `position`; a file that ends before them is
  // Fault::file_changed.
  [[nodiscard]] std::error_code read_exact(std::uint64_t position, void* buffer,
                                           std::size_t count) const;
  // Writes `count` bytes at `position`, growing the file when the range lies past its end;
  // returns how many were written (fewer on an error, which `why` then names).
  std::size_t write_at(std::uint64_t position, const void* buffer, std::size_t count,
                       std::error_code& why);
  // Writes all `count` bytes at `position` or says why not.
  [[nodiscard]] std::error_code write_all(std::uint64_t position, const void* buffer,
                                          std::size_t count);
  // Sets the file's size: cuts it, or grows it with bytes that read as zero.
  [[nodiscard]] std::error_code set_size(std::uint64_t size);
  // Makes sure the disk has room for every byte of [position, position + size) without
  // changing the file's size or content: a later write there cannot fail for want of space.
  // Succeeds without doing anything where the file system cannot reserve.
  [[nodiscard]] std::error_code reserve(std::uint64_t position, std::uint64_t size);
  // Where the first hole (bytes without disk space of their own) at or after `position` may
  // begin: the file's size when none lies there. Where the system cannot tell, `position`
  // itself, so that a caller reserves as if there were one.
  std::uint64_t hole_at_or_after(std::uint64_t position) const;
  // Hands everything written so far to the disk (fsync, FlushFileBuffers).
  [[nodiscard]] std::error_code sync();
  // Starts handing what was written in [position, position + size) to the disk without waiting
  // for it, so that the disk works while the run goes on and a later `sync` has less left to do.
  // Only a hint: nothing is promised until `sync` succeeds, which reports any failure. Does
  // nothing where the system has no such call.
  void start_writeback(std::uint64_t position, std::uint64_t size);
  std::optional<FileIdentity> identity() const;
  // The file's index on its volume (FileIdentity::index) where the file system keeps it when the
  // volume is mounted again (as another device, as a USB disk may be); nothing where it does not
  // (FAT, exFAT, FUSE, network shares: numbers made up per mount) or cannot be asked.
  std::optional<std::uint64_t> lasting_index() const;
  // Takes a lock of `kind` without waiting, or changes the kind of the lock this handle holds:
  // Fault::locked when another handle (of this process or another) holds a lock that conflicts.
  // The lock lies on a byte range far past the end of any file, so it never keeps a read or a
  // write of the file's own bytes from anyone; it is an agreement between the runs of this kit,
  // and it ends when the handle is closed (or when the process ends, however it ends).
  [[nodiscard]] std::error_code lock(LockKind kind);
  // Closes the file and says whether the system reported an error on the way.
  [[nodiscard]] std::error_code close_checked();
  void close();

 private:
  friend class FileView;
  friend bool names_file(const std::string& path, const File& file);
  static constexpr std::intptr_t kInvalid = -1;
  explicit File(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kInvalid;
};

// Identity of the file a path names (through links), or nothing when no file is there.
std::optional<FileIdentity> path_identity(const std::string& path);

// True when both files are open and are the same file.
bool same_file(const File& a, const File& b);

// True when `path` names the very file `file` has open now (device and inode; volume serial and
// file index on Windows): false when the file was moved away from the name, another put there,
// or nothing is there. A live check of one run, never stored.
bool names_file(const std::string& path, const File& file);

// A file's size and the time it was last written, as one stat of its path gives them (through
// links): enough to tell a file nobody wrote to since it was noted from one that was.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // in the system's own units (ns since 1970 on POSIX, 100 ns since
                              // 1601 on Windows); only ever compared with itself
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// The stamp of the regular file `path` names, or nothing when there is none.
std::optional<FileStamp> file_stamp(const std::string& path);

// What a path names, without following a link at its last component.
enum class PathKind { missing, file, folder, link, other };
PathKind path_kind(const std::string& path);

// How a view's image relates to the file.
enum class ViewMode {
  read_only,     // reads only
  private_copy,  // writable, but every change stays in this process's memory (copy on write):
                 // the file never changes through the view
};

// A file mapped whole as one memory image. The view borrows the file: it is made of an open
// File, which the caller keeps and closes; the view needs nothing of it once made. Closing
// unmaps the image, then closes the mapping.
//
// A file that shrinks or fails while it is mapped never crashes the run: on POSIX the fault on
// reading a page past the new end is caught, the page reads as zero from then on, and
// `damaged()` turns true. A run checks `damaged()` (and the file's size) after it has read the
// view and before it trusts what it read.
class FileView {
 public:
  // Maps `file` whole. Fails (always for an empty file) with the reason.
  static FileView map(const File& file, ViewMode mode, std::error_code& why);

  FileView() = default;
  ~FileView() { close(); }
  FileView(FileView&& other) noexcept;
  FileView& operator=(FileView&& other) noexcept;
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  // Writable for a private_copy view only.
  std::uint8_t* data() const { return data_; }
  std::uint64_t size() const { return size_; }
  // True once a read of the image met a file that had shrunk or failed under it.
  bool damaged() const;
  // Lets the system take the pages of `size` bytes at `offset` out of this process's memory;
  // the image stays usable (a private_copy view loses its changes there). Keeps a run that
  // reads a large file from end to end from holding all of it in memory.
  void trim(std::uint64_t offset, std::uint64_t size);
  // Says that the caller is about to overwrite every byte of [offset, offset + size) of a
  // private_copy view: where the system allows, the whole pages there become fresh memory of
  // this process instead of copies of the file's pages, so the file's bytes are not copied only
  // to be replaced. Their bytes are unspecified until written. Only a hint: does nothing for
  // other modes or where the system has no such call.
  void prepare_overwrite(std::uint64_t offset, std::uint64_t size);
  void close();

 private:
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
  std::intptr_t mapping_ = 0;  // the mapping object where the system has one
  ViewMode mode_ = ViewMode::read_only;
  int guard_slot_ = -1;  // where the fault guard registers this image (POSIX)
};

// Lets go of the pages of a view that a pass from start to end has left behind, `step` bytes at a
// time (FileView::trim), read again from the file if they are asked for: a file of gigabytes
// read once is not held in memory. A page written to in a private_copy view (`wrote`), whose
// writing would be lost, is never let go: a walk that writes into a few places of its image keeps
// those places and little else.
class PassedPages {
 public:
  explicit PassedPages(FileView& view, std::uint64_t step = std::uint64_t{8} << 20)
      : view_(view), step_(step) {}
  // [position, position + size) was or is about to be written: its pages stay.
  void wrote(std::uint64_t position, std::uint64_t size) {
    written_.emplace_back(position, position + size);
  }
  // The pass needs nothing before `position` any more.
  void reached(std::uint64_t position);

 private:
  FileView& view_;
  std::uint64_t step_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> written_;  // begin, end
  std::uint64_t let_go_ = 0;
};

// Fault::file_changed when the file's size is no longer the view's (or cannot be read),
// Fault::image_unreadable when a page of the view could not be read although the size holds;
// nothing when what the view showed can be trusted.
[[nodiscard]] std::error_code view_fault(const File& file, const FileView& view);

// Reads exactly `count` bytes at `position` of `file` into `image`, a place inside a view. When
// the direct read fails it is made again through a buffer of this process: a page of the view
// that cannot be had then faults where the view's guard sees it (and `view_fault` names it),
// instead of failing the read as a fault of `file`.
[[nodiscard]] std::error_code read_into_image(const File& file, std::uint64_t position,
                                              std::uint8_t* image, std::size_t count);

// Creates one folder. An existing folder is no error to the callers; the result says why a
// folder could not be made, for the callers that care.
[[nodiscard]] std::error_code create_folder(const std::string& path);
// Makes the folders the outputs of a run go into, where they are missing, as the programs do
// before they write: a folder that cannot be made is no failure here, as the outputs that then
// cannot be written in it each say so.
inline void create_output_folder(const std::string& folder) {
  static_cast<void>(create_folder(folder));
}
inline void create_output_folders(std::span<const std::string> folders) {
  for (const std::string& folder : folders) create_output_folder(folder);
}

// Removes a file (never a folder); a missing file is no error.
[[nodiscard]] std::error_code remove_file(const std::string& path);
// The same, then makes the removal last on disk (`sync_folder_of`).
[[nodiscard]] std::error_code remove_file_lasting(const std::string& path);

// Gives `from` the name `to`, replacing a file there (never following a link at `to`: a link
// there is replaced itself), and makes the new name last on disk where the system allows.
[[nodiscard]] std::error_code rename_replacing(const std::string& from, const std::string& to);
// The same, without making the name last on disk at once where the system can make everything
// written last at one go later (`sync_file_system`); elsewhere the same as rename_replacing.
[[nodiscard]] std::error_code rename_replacing_unsynced(const std::string& from,
                                                        const std::string& to);

// Whether one call makes everything written to a file system last on disk (POSIX syncfs), so
// that a run writing thousands of files flushes them once at its end instead of one by one.
#ifdef _WIN32
constexpr bool kSyncsFileSystems = false;
#else
constexpr bool kSyncsFileSystems = true;
#endif
// Makes everything written to the file system that holds `path` last on disk (syncfs); nothing to
// do where kSyncsFileSystems is false, whose callers flush each file.
[[nodiscard]] std::error_code sync_file_system(const std::string& path);

// Makes the names created or removed in the folder holding `path` last on disk (POSIX fsync of
// the folder; nothing to do on Windows).
[[nodiscard]] std::error_code sync_folder_of(const std::string& path);

// The first symbolic link or junction met on the way from `base` (a folder, not itself
// examined) down to `path`, which lies below it ("a/b/c.font" below "a"): the folders in
// between and `path` itself. Nothing when there is none; a missing component ends the walk
// (nothing below it can be a link yet).
[[nodiscard]] std::optional<std::string> first_link_below(const std::string& base,
                                                          const std::string& path);

constexpr std::uint32_t kDirectoryAttribute = 0x10;

struct FoundFile {
  std::string name;          // the bare name the search returned
  std::string path;          // where the search found it: the mask's folder joined to the name
  std::uint32_t attributes;  // kDirectoryAttribute alone marks a plain folder
};

// Every entry that the wildcard mask matches, in the order the system's search returns them
// (on POSIX: byte order of the names). Empty when nothing matches.
std::vector<FoundFile> find_files(const std::string& mask);

// A modal message with one OK button and no owner window. Where there is no window system it is
// one line on standard error, "CAPTION: TEXT", an empty part left out with its ": ".
void show_message(std::string_view text, std::string_view caption);

// Whether standard output is a terminal (a console window on Windows), where progress lines
// are worth showing; false for a file or a pipe.
bool stdout_is_terminal();
// The same for standard error, where a long step's progress line goes.
bool stderr_is_terminal();

// Formatted console output on standard output (printf formats).
void console_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The separator in paths the programs build, and the conversion of a built path (which uses
// '\' as the kit's path formats do) to what this system's file calls take.
#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif
std::string native_path(std::string path);

// Whether the shell expands a wildcard mask into the matching names before a program starts
// (POSIX shells do; a Windows console passes the mask on as typed).
#ifdef _WIN32
constexpr bool kShellExpandsMasks = false;
#else
constexpr bool kShellExpandsMasks = true;
#endif

}  // namespace kit

template <>
struct std::is_error_code_enum<kit::Fault> : std::true_type {};
