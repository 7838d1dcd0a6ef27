/*
 * Gathers text in memory with each line feed made CR LF, and writes it at the running file offset
 * once 64 KiB build up, or on close.
 */
#include "common/text_log.h"

namespace kit {
namespace {
constexpr std::size_t kFlushAt = 1 << 16;
}

TextLog TextLog::create(const std::string& path) {
  TextLog log;
  log.file_ = File::create(path);
  return log;
}

void TextLog::write(std::string_view text) {
  for (char c : text) {
    if (c == '\n') buffer_.push_back('\r');
    buffer_.push_back(c);
  }
  // The check comes after the whole text, so one long text can take the buffer past kFlushAt.
  if (buffer_.size() >= kFlushAt) flush();
}

void TextLog::flush() {
  if (!file_ || buffer_.empty()) return;
  written_ += file_.write_at(written_, buffer_.data(), buffer_.size());
  buffer_.clear();
}

void TextLog::close() {
  flush();
  file_.close();
}

}  // namespace kit
