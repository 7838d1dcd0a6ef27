// Output files written whole or not at all, as the extractors write every table, DDS file and
// font data file: the bytes go to a temporary file in the destination's folder, which is flushed
// and renamed over the destination only once it is complete. A destination is never left cut
// off, and a failed output leaves no temporary file behind.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "common/platform/platform.h"

namespace kit {

class OutputFile {
 public:
  // Starts the output for `path`: creates its temporary file beside it.
  static OutputFile create(const std::string& path, std::error_code& why);

  OutputFile() = default;
  ~OutputFile();  // an output never committed: its temporary file is removed
  OutputFile(OutputFile&&) noexcept;
  OutputFile& operator=(OutputFile&&) noexcept;

  explicit operator bool() const { return static_cast<bool>(file_); }
  const std::string& path() const { return path_; }

  // Appends `bytes`.
  [[nodiscard]] std::error_code write(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::error_code write(std::string_view text) {
    return write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  // Flushes and closes the temporary file and renames it over `path`.
  [[nodiscard]] std::error_code commit();
  // For a run that writes thousands of outputs, where a flush of each would cost milliseconds:
  // closes the temporary file and leaves it complete beside `path`, to be flushed with the
  // others by one kit::sync_file_system and only then renamed over `path` (rename_into_place).
  // A cut of power never leaves `path` pointing at bytes that did not reach the disk.
  [[nodiscard]] std::error_code close_unrenamed();
  // Renames the temporary file that close_unrenamed left over `path`, without flushing the
  // folder (the caller flushes each folder once its renames are done).
  [[nodiscard]] std::error_code rename_into_place();
  const std::string& temporary_path() const { return temporary_path_; }
  // The identity of the file being written (which `path` names once committed).
  std::optional<FileIdentity> identity() const { return file_.identity(); }

 private:
  std::string path_;
  std::string temporary_path_;
  File file_;
  std::uint64_t written_ = 0;
};

// Writes `parts` one after the other as the whole new content of `path`. On failure shows
// "PATH - Cannot create!" (the temporary file could not be made) or "PATH - Cannot write!"
// (writing, flushing or renaming failed), each followed by the system's reason, with the caption
// "Error", and returns false; `path` is then as it was. `identity` receives the identity of the
// file written.
//
// `before_commit`, when given, is asked once every byte is written to the temporary file,
// before it replaces `path`, and when a write fails: an error from it drops the output without a
// message (the caller reports it) and the result is false. An extractor checks there that what it
// wrote still came from a sound source.
bool write_output_file(const std::string& path,
                       std::initializer_list<std::span<const std::uint8_t>> parts,
                       std::optional<FileIdentity>& identity,
                       const std::function<std::error_code()>& before_commit = {});

}  // namespace kit
