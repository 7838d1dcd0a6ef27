// The locks that keep one writer per file: a process's holds on one file counted together over one
// lock on a byte far past the file's end.
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "common/engine/engine.h"

namespace kit {

struct FileLock::Held {
  File handle;
  FileIdentity identity;
  int exclusive_holds = 0;
};

namespace {

// Every file this process holds a lock on, by identity.
std::mutex held_mutex;
std::map<FileIdentity, std::weak_ptr<FileLock::Held>>& held_files() {
  static std::map<FileIdentity, std::weak_ptr<FileLock::Held>> files;
  return files;
}

}  // namespace

std::error_code FileLock::take(const std::string& path, LockKind kind, FileLock& out) {
  out.release();
  std::error_code why;
  File handle = File::open_for_lock(path, why);
  if (!handle) return why;
  const std::optional<FileIdentity> identity = handle.identity();
  if (!identity) return make_error_code(Fault::file_changed);
  const bool exclusive = kind == LockKind::exclusive;
  const std::lock_guard<std::mutex> guard(held_mutex);
  std::shared_ptr<Held> held;
  if (auto it = held_files().find(*identity); it != held_files().end()) held = it->second.lock();
  if (!held) {
    if (auto e = handle.lock(kind)) return e;
    held = std::make_shared<Held>();
    held->handle = std::move(handle);
    held->identity = *identity;
    held_files()[*identity] = held;
  } else if (exclusive && held->exclusive_holds == 0) {
    if (auto e = held->handle.lock(LockKind::exclusive)) {
      // Where the system cannot change a lock's kind in one step the shared one went first.
      static_cast<void>(held->handle.lock(LockKind::shared));
      return e;
    }
  }
  if (exclusive) ++held->exclusive_holds;
  out.held_ = std::move(held);
  out.exclusive_ = exclusive;
  return {};
}

FileLock::FileLock(FileLock&& other) noexcept
    : held_(std::move(other.held_)), exclusive_(std::exchange(other.exclusive_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::move(other.held_);
    exclusive_ = std::exchange(other.exclusive_, false);
  }
  return *this;
}

void FileLock::release() {
  if (!held_) return;
  const std::lock_guard<std::mutex> guard(held_mutex);
  if (exclusive_ && --held_->exclusive_holds == 0 && held_.use_count() > 1) {
    // Readers of this process go on holding it shared.
    static_cast<void>(held_->handle.lock(LockKind::shared));
  }
  if (held_.use_count() == 1) held_files().erase(held_->identity);
  held_.reset();
  exclusive_ = false;
}

bool FileLock::holds(const File& file) const {
  return held_ != nullptr && same_file(held_->handle, file);
}

}  // namespace kit
