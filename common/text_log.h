// A buffered text output file whose line feeds are written as CR LF on every platform.
#pragma once

#include <string>
#include <string_view>

#include "common/platform.h"

namespace kit {

class TextLog {
 public:
  // Creates or truncates the file at `path`; an empty log when that fails.
  static TextLog create(const std::string& path);

  TextLog() = default;
  ~TextLog() { close(); }
  TextLog(TextLog&&) noexcept = default;
  TextLog& operator=(TextLog&&) noexcept = default;

  explicit operator bool() const { return static_cast<bool>(file_); }

  // Appends `text`, each line feed in it written as CR LF.
  void write(std::string_view text);
  // Flushes what is buffered and closes the file.
  void close();

 private:
  void flush();
  File file_;
  std::string buffer_;
  std::uint64_t written_ = 0;
};

}  // namespace kit
