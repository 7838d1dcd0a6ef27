// The parts of the platform layer (platform.h) that both systems share: they need no system call
// of their own, so posix.cpp and win32.cpp stay the only places that make one.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/platform.h"

namespace kit {
namespace {

class FaultCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kit"; }
  std::string message(int value) const override {
    switch (static_cast<Fault>(value)) {
      case Fault::file_changed:
        return "the file changed during the run";
      case Fault::short_write:
        return "the system wrote fewer bytes than asked";
      case Fault::link_in_path:
        return "a symbolic link or junction is in the way";
      case Fault::not_a_journal:
        return "the file is not a journal of this kit";
      case Fault::damaged_journal:
        return "the journal is damaged";
      case Fault::image_unreadable:
        return "a part of the file could not be read into memory (is its disk full?)";
      case Fault::locked:
        return "the file is being changed by another run";
      case Fault::journal_mismatch:
        return "the journal does not fit the file";
      case Fault::file_moved:
        return "the file was moved or replaced during the run";
    }
    return "unknown fault";
  }
};

}  // namespace

const std::error_category& fault_category() {
  static const FaultCategory category;
  return category;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kInvalid;
  }
  return *this;
}

std::error_code File::read_exact(std::uint64_t position, void* buffer, std::size_t count) const {
  std::error_code why;
  const std::size_t read = read_at(position, buffer, count, why);
  if (why) return why;
  return read == count ? std::error_code() : make_error_code(Fault::file_changed);
}

std::error_code remove_file_lasting(const std::string& path) {
  if (auto why = remove_file(path)) return why;
  return sync_folder_of(path);
}

std::error_code view_fault(const File& file, const FileView& view) {
  std::error_code why;
  const std::uint64_t size = file.size(why);
  if (why || size != view.size()) return make_error_code(Fault::file_changed);
  return view.damaged() ? make_error_code(Fault::image_unreadable) : std::error_code();
}

std::error_code read_into_image(const File& file, std::uint64_t position, std::uint8_t* image,
                                std::size_t count) {
  // Straight into the image first. Should that fail, for a page of the image that cannot be had
  // as much as for the file, the read goes again through a buffer, which tells the two apart.
  if (!file.read_exact(position, image, count)) return {};
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<std::uint8_t> buffer(std::min(count, kPiece));
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(count - done, kPiece);
    if (auto why = file.read_exact(position + done, buffer.data(), n)) return why;
    std::memcpy(image + done, buffer.data(), n);
    done += n;
  }
  return {};
}

std::error_code File::write_all(std::uint64_t position, const void* buffer, std::size_t count) {
  std::error_code why;
  const std::size_t written = write_at(position, buffer, count, why);
  if (why) return why;
  return written == count ? std::error_code() : make_error_code(Fault::short_write);
}

bool same_file(const File& a, const File& b) {
  const auto first = a.identity();
  const auto second = b.identity();
  return first && second && *first == *second;
}

FileView::FileView(FileView&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapping_(std::exchange(other.mapping_, 0)),
      mode_(other.mode_),
      guard_slot_(std::exchange(other.guard_slot_, -1)) {}

FileView& FileView::operator=(FileView&& other) noexcept {
  if (this != &other) {
    close();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapping_ = std::exchange(other.mapping_, 0);
    mode_ = other.mode_;
    guard_slot_ = std::exchange(other.guard_slot_, -1);
  }
  return *this;
}

// The C runtime's standard output already ends lines the way the system's consoles expect
// (text mode on Windows, plain line feeds on POSIX). The console is the programs' report, not
// their work: a console that cannot be written (a closed pipe, a full disk behind a redirection)
// leaves the files and the exit code as the run made them, so its failure is not kept.
void console_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  static_cast<void>(std::vfprintf(stdout, format, args));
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

void PassedPages::reached(std::uint64_t position) {
  constexpr std::uint64_t kAlign = std::uint64_t{64} << 10;  // a multiple of any page size
  const std::uint64_t size = view_.size();
  const std::uint64_t limit = position >= size ? size : position / kAlign * kAlign;
  if (limit < let_go_ + step_ && limit < size) return;
  // The stretches written, in order and merged.
  std::sort(written_.begin(), written_.end());
  std::size_t kept = 0;
  for (const auto& w : written_) {
    if (kept > 0 && w.first <= written_[kept - 1].second) {
      written_[kept - 1].second = std::max(written_[kept - 1].second, w.second);
    } else {
      written_[kept++] = w;
    }
  }
  written_.resize(kept);
  std::uint64_t clean = let_go_;  // where the stretch with nothing written starts
  const auto let_go = [&](std::uint64_t end) {
    const std::uint64_t from = (clean + kAlign - 1) / kAlign * kAlign;
    const std::uint64_t to = end == size ? end : end / kAlign * kAlign;
    if (from < to) view_.trim(from, to - from);
  };
  for (const auto& [begin, end] : written_) {
    if (end <= clean) continue;
    if (begin >= limit) break;
    let_go(begin);
    clean = end;
  }
  if (clean < limit) let_go(limit);
  let_go_ = std::max(let_go_, limit);
}

}  // namespace kit
