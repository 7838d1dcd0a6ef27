/*
 * Reads a file whole into one heap buffer of its size; data stays null when the size exceeds
 * SIZE_MAX or allocation fails.
 */
#include "common/file_bytes.h"

#include <cstdint>
#include <new>

namespace kit {

FileBytes read_whole_file(const File& file) {
  FileBytes bytes;
  const std::uint64_t size = file.size();
  if (size > SIZE_MAX) return bytes;
  bytes.data.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(size)]);
  if (bytes.data) bytes.size = file.read_at(0, bytes.data.get(), static_cast<std::size_t>(size));
  return bytes;
}

}  // namespace kit
