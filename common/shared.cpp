// The platform services that need no system call of their own.
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "common/platform.h"

namespace kit {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kInvalid;
  }
  return *this;
}

bool same_file(const File& a, const File& b) {
  const auto first = a.identity();
  const auto second = b.identity();
  return first && second && *first == *second;
}

FileView::FileView(FileView&& other) noexcept
    : file_(std::move(other.file_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapping_(std::exchange(other.mapping_, 0)) {}

FileView& FileView::operator=(FileView&& other) noexcept {
  if (this != &other) {
    close();
    file_ = std::move(other.file_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapping_ = std::exchange(other.mapping_, 0);
  }
  return *this;
}

// The C runtime's standard output already ends lines the way the system's consoles expect
// (text mode on Windows, plain line feeds on POSIX).
void console_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
}

std::string native_path(std::string path) {
  if constexpr (kPathSeparator == '/') {
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
  }
  return path;
}

}  // namespace kit
