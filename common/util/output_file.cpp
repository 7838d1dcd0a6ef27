#include "common/util/output_file.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kit {
namespace {

// Names tried for the temporary file before giving up: another one is there only when an
// earlier run was killed half-way or two runs write beside each other.
constexpr int kNameTries = 16;

// ".NAME.tmp-XXXXXX" in the folder of `path`.
std::string temporary_name(const std::string& path, std::uint32_t tag) {
  std::size_t cut = path.find_last_of(kPathSeparator == '/' ? "/" : "\\/:");
  cut = cut == std::string::npos ? 0 : cut + 1;
  char suffix[16];
  // Never cut: at most six hex digits after ".tmp-".
  static_cast<void>(std::snprintf(suffix, sizeof suffix, ".tmp-%06x", tag & 0xFFFFFFu));
  return path.substr(0, cut) + "." + path.substr(cut) + suffix;
}

// Temporary files of a destination left by a run that was killed before its rename: they hold
// nothing anyone needs (the destination is the older file or the whole new one). Only a killed
// run leaves one, so each folder is looked through once, the first time this run makes an output
// there: a look per output would read a folder of thousands of files thousands of times.
class StaleTemporaries {
 public:
  void remove_for(const std::string& path) {
    const std::string example = temporary_name(path, 0);  // "FOLDER/.NAME.tmp-000000"
    const std::size_t cut = example.find_last_of(kPathSeparator == '/' ? "/" : "\\/:");
    const std::string folder =
        cut == std::string::npos ? std::string() : example.substr(0, cut + 1);
    const std::string stem = example.substr(folder.size(), example.size() - folder.size() - 6);
    const std::lock_guard<std::mutex> hold(mutex_);
    auto [it, added] = by_folder_.try_emplace(folder);
    if (added) {
      for (const FoundFile& found : find_files(folder + ".*.tmp-??????")) {
        it->second.push_back(found.name);
      }
    }
    std::vector<std::string>& names = it->second;
    for (auto name = names.begin(); name != names.end();) {
      if (name->size() != stem.size() + 6 || !name->starts_with(stem)) {
        ++name;
        continue;
      }
      const std::string found = folder + *name;
      if (path_kind(found) == PathKind::file) static_cast<void>(remove_file(found));
      name = names.erase(name);
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> by_folder_;  // folder: temporaries there
};

void remove_stale_temporaries(const std::string& path) {
  static StaleTemporaries stale;
  stale.remove_for(path);
}

}  // namespace

OutputFile OutputFile::create(const std::string& path, std::error_code& why) {
  OutputFile out;
  remove_stale_temporaries(path);
  std::random_device entropy;
  for (int i = 0; i < kNameTries; ++i) {
    const std::string name = temporary_name(path, entropy());
    File file = File::create_new(name, why);
    if (file) {
      out.path_ = path;
      out.temporary_path_ = name;
      out.file_ = std::move(file);
      return out;
    }
    // Only a name already taken is worth another try; any other reason would hold for all.
    if (path_kind(name) == PathKind::missing) break;
  }
  return out;
}

OutputFile::~OutputFile() {
  if (file_ || !temporary_path_.empty()) {
    file_.close();
    // An output given up: its temporary file goes if it can; there is no one to tell otherwise.
    if (!temporary_path_.empty()) static_cast<void>(remove_file(temporary_path_));
  }
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_path_(std::exchange(other.temporary_path_, std::string())),
      file_(std::move(other.file_)),
      written_(std::exchange(other.written_, 0)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    file_.close();
    // The output replaced is given up, as in the destructor.
    if (!temporary_path_.empty()) static_cast<void>(remove_file(temporary_path_));
    path_ = std::move(other.path_);
    temporary_path_ = std::exchange(other.temporary_path_, std::string());
    file_ = std::move(other.file_);
    written_ = std::exchange(other.written_, 0);
  }
  return *this;
}

std::error_code OutputFile::write(std::span<const std::uint8_t> bytes) {
  if (!file_) return std::make_error_code(std::errc::bad_file_descriptor);
  if (bytes.empty()) return {};
  const std::error_code why = file_.write_all(written_, bytes.data(), bytes.size());
  if (!why) written_ += bytes.size();
  return why;
}

std::error_code OutputFile::commit() {
  if (!file_) return std::make_error_code(std::errc::bad_file_descriptor);
  std::error_code why = file_.sync();
  const std::error_code closed = file_.close_checked();
  if (!why) why = closed;
  if (!why) why = rename_replacing(temporary_path_, path_);
  // A failed commit leaves the temporary file for the destructor to remove; a rename that was
  // done but whose folder could not be flushed has no temporary file left.
  if (!why || !path_identity(temporary_path_)) temporary_path_.clear();
  return why;
}

std::error_code OutputFile::close_unrenamed() {
  if (!file_) return std::make_error_code(std::errc::bad_file_descriptor);
  return file_.close_checked();
}

std::error_code OutputFile::rename_into_place() {
  if (file_ || temporary_path_.empty()) return std::make_error_code(std::errc::bad_file_descriptor);
  const std::error_code why = rename_replacing_unsynced(temporary_path_, path_);
  if (!why || !path_identity(temporary_path_)) temporary_path_.clear();
  return why;
}

bool write_output_file(const std::string& path,
                       std::initializer_list<std::span<const std::uint8_t>> parts,
                       std::optional<FileIdentity>& identity,
                       const std::function<std::error_code()>& before_commit) {
  // The message texts are the classic programs' own; the reason follows on a line of its own.
  const auto fail = [&](const char* what, const std::error_code& why) {
    show_message(path + what, "Error");
    // Standard error is the last channel: a failure here has nowhere to be reported.
    static_cast<void>(std::fprintf(stderr, "%s: %s\n", path.c_str(), describe(why).c_str()));
    static_cast<void>(std::fflush(stderr));
    return false;
  };
  std::error_code why;
  // An existing destination that could not be opened for writing (a folder, a read-only or
  // locked file) is not replaced either: "Cannot create!", as when it was written in place.
  if (path_identity(path) && !File::open(path, FileAccess::write, why)) {
    return fail(" - Cannot create!", why);
  }
  OutputFile out = OutputFile::create(path, why);
  if (!out) return fail(" - Cannot create!", why);
  for (const auto part : parts) {
    why = out.write(part);
    // A write from a source that failed under the caller is the caller's to report.
    if (why && before_commit && before_commit()) return false;
    if (why) return fail(" - Cannot write!", why);
  }
  if (before_commit && before_commit()) return false;
  identity = out.identity();
  why = out.commit();
  if (why) return fail(" - Cannot write!", why);
  return true;
}

}  // namespace kit
