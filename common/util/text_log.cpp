#include "common/util/text_log.h"

#include <utility>

namespace kit {
namespace {
// The log goes to its file in writes of about this size.
constexpr std::size_t kFlushAt = std::size_t{1} << 20;
}  // namespace

TextLog TextLog::create(const std::string& path, std::error_code& why) {
  TextLog log;
  log.file_ = File::create(path, why);
  if (!log.file_) return log;
  log.content_ = OutputFile::create(path, why);
  if (!log.content_) log.file_.close();
  return log;
}

TextLog& TextLog::operator=(TextLog&& other) noexcept {
  if (this != &other) {
    static_cast<void>(close());  // as the destructor does with the log it replaces
    file_ = std::move(other.file_);
    content_ = std::move(other.content_);
    buffer_ = std::move(other.buffer_);
    other.buffer_.clear();
    failure_ = std::exchange(other.failure_, std::error_code());
    written_ = std::exchange(other.written_, false);
  }
  return *this;
}

void TextLog::write(std::string_view text) {
  // Everything between line feeds goes over in one piece.
  for (std::size_t line_feed; (line_feed = text.find('\n')) != std::string_view::npos;) {
    buffer_.append(text.data(), line_feed);
    buffer_.append("\r\n");
    text.remove_prefix(line_feed + 1);
  }
  buffer_.append(text);
  if (buffer_.size() >= kFlushAt) flush();
}

void TextLog::flush() {
  if (!file_ || buffer_.empty()) return;
  // After a failure nothing more is written: a log with a hole in it would read as whole.
  if (!failure_) failure_ = content_.write(buffer_);
  written_ = true;
  buffer_.clear();
}

std::error_code TextLog::close() {
  if (!file_) {
    buffer_.clear();
    return std::exchange(failure_, std::error_code());
  }
  flush();
  const std::error_code closed = file_.close_checked();
  if (!failure_) failure_ = closed;
  // Whole, or not at all: a failed log is dropped and the file stays as it was created. A log
  // nothing was written to already is what it should be: its empty content file is dropped.
  if (!failure_ && written_) failure_ = content_.commit();
  written_ = false;
  content_ = OutputFile();
  buffer_.clear();
  return std::exchange(failure_, std::error_code());
}

}  // namespace kit
