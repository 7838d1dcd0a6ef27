// A file's bytes, read whole into memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>

#include "common/platform/platform.h"

namespace kit {

struct FileBytes {
  std::unique_ptr<std::uint8_t[]> data;  // null when the file does not fit in memory
  std::size_t size = 0;
  std::error_code why;  // a read that failed or a file that shrank: data is then not the file

  explicit operator bool() const { return data != nullptr && !why; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data.get()), size}; }
};

// Reads `file` whole into a buffer of its size. `data` stays null (and `why` empty) when the
// buffer cannot be had; `why` is set when a read fails or the file ends early.
FileBytes read_whole_file(const File& file);

}  // namespace kit
