// A buffered text output file whose line feeds are written as CR LF on every platform: the
// string inserter's error log. The file is created (or truncated) at the start of a run, as the
// classic program does, and held open; what is written goes to an output file beside it that
// `close` renames over it once whole. Every write is checked; the first failure is kept and
// reported by `close`, and the log is then left as it was created: empty, never cut off.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "common/platform/platform.h"
#include "common/util/output_file.h"

namespace kit {

class TextLog {
 public:
  // Creates or truncates the file at `path`; an empty log when that fails (`why` says why).
  static TextLog create(const std::string& path, std::error_code& why);
  static TextLog create(const std::string& path) {
    std::error_code ignored;
    return create(path, ignored);
  }

  TextLog() = default;
  // A log its owner did not close is closed here, a failure untold: an owner that must know
  // calls close() itself.
  ~TextLog() { static_cast<void>(close()); }
  TextLog(TextLog&&) noexcept = default;
  // Closes (flushing) the log it replaces first.
  TextLog& operator=(TextLog&& other) noexcept;

  explicit operator bool() const { return static_cast<bool>(file_); }

  // Appends `text`, each line feed in it written as CR LF.
  void write(std::string_view text);
  // Flushes what is buffered and closes the file; the first write that failed, if any.
  [[nodiscard]] std::error_code close();

 private:
  void flush();
  File file_;           // the log as created, held open until `close`
  OutputFile content_;  // what the log will hold
  std::string buffer_;
  std::error_code failure_;
  bool written_ = false;  // anything went to the content file
};

}  // namespace kit
