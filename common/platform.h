// The services the three programs take from the operating system: files, the writable
// whole-file view, folders, the wildcard file search, message boxes and console output.
//
// This is the only interface the programs see; posix.cpp and win32.cpp implement it and the build
// picks one. Nothing outside this folder includes an operating-system header.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

// How a file is opened. No mode ever creates or truncates a file.
enum class FileAccess {
  read,        // read, shared for reading: string table, DDS files, font data files
  write,       // write only, shared for reading and writing: the string target
  read_write,  // read and write, shared for reading and writing: texture data and resource files
};

// Identity of a file on its volume, independent of the name it was reached by.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// An open file. Move-only; closes itself.
class File {
 public:
  // Opens an existing file; an empty File when it is missing, is not a regular file, or the
  // system refuses the access or sharing asked for.
  static File open(const std::string& path, FileAccess access);
  // Creates or truncates a file for writing only, shared for reading and writing.
  static File create(const std::string& path);

  File() = default;
  ~File() { close(); }
  File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  explicit operator bool() const { return handle_ != kInvalid; }

  // The whole size, 4 GiB and more included.
  std::uint64_t size() const;
  // Reads up to `count` bytes at `position`; returns how many were read (fewer at the end of
  // the file or on an error).
  std::size_t read_at(std::uint64_t position, void* buffer, std::size_t count) const;
  // Writes `count` bytes at `position`, growing the file when the range lies past its end;
  // returns how many were written.
  std::size_t write_at(std::uint64_t position, const void* buffer, std::size_t count);
  std::optional<FileIdentity> identity() const;
  void close();

 private:
  friend class FileView;
  static constexpr std::intptr_t kInvalid = -1;
  explicit File(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kInvalid;
};

// Identity of the file a path names, or nothing when no file is there.
std::optional<FileIdentity> path_identity(const std::string& path);

// True when both files are open and are the same file.
bool same_file(const File& a, const File& b);

// A file mapped whole as one writable memory image. Changes are in the file once the view is
// closed. Closing unmaps the image, then closes the mapping, then the file.
class FileView {
 public:
  // Maps `file`, which must be open for reading and writing. On failure (always for an empty
  // file) the view is empty and the file has been closed.
  static FileView map(File file);

  FileView() = default;
  ~FileView() { close(); }
  FileView(FileView&& other) noexcept;
  FileView& operator=(FileView&& other) noexcept;
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  std::uint8_t* data() const { return data_; }
  std::uint64_t size() const { return size_; }
  // The file the view was made of, for reads and writes beside the image.
  File& file() { return file_; }
  // Lets the system take the pages of `size` bytes at `offset` out of this process's memory;
  // what was written there stays in the file and the image stays usable. Keeps a run that
  // touches a large file here and there from holding all of it in memory.
  void trim(std::uint64_t offset, std::uint64_t size);
  void close();

 private:
  File file_;
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
  std::intptr_t mapping_ = 0;  // the mapping object where the system has one
};

// Creates one folder. An existing folder, or any failure, is no error to the callers.
void create_folder(const std::string& path);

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
