// A file's bytes, read whole into memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/platform.h"

namespace kit {

struct FileBytes {
  std::unique_ptr<std::uint8_t[]> data;  // null when the file does not fit in memory
  std::size_t size = 0;                  // the bytes read: fewer than the file's after an error

  explicit operator bool() const { return data != nullptr; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data.get()), size}; }
};

// Reads `file` whole into a buffer of its size.
FileBytes read_whole_file(const File& file);

}  // namespace kit
