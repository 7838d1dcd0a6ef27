/*
 * Reads a file whole into one buffer of its reported size, and marks it changed when fewer bytes
 * arrive than that size.
 */
#include "common/util/file_bytes.h"

#include <cstdint>
#include <new>

namespace kit {

FileBytes read_whole_file(const File& file) {
  FileBytes bytes;
  const std::uint64_t size = file.size(bytes.why);
  if (bytes.why || size > SIZE_MAX) return bytes;
  // The nothrow form leaves data null instead of throwing when memory runs short.
  bytes.data.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(size)]);
  if (!bytes.data) return bytes;
  bytes.size = file.read_at(0, bytes.data.get(), static_cast<std::size_t>(size), bytes.why);
  if (!bytes.why && bytes.size != size) bytes.why = make_error_code(Fault::file_changed);
  return bytes;
}

}  // namespace kit
