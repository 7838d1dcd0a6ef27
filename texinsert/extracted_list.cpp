/*
 * Reads and writes the text list of extracted files and computes the CRC-32 each entry carries;
 * format_extracted_list writes lines that parse_extracted_list reads back to the same map.
 */
#include "texinsert/extracted_list.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <climits>

namespace texinsert {

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  // crc32 with a null buffer returns zlib's starting value, which the loop then extends.
  uLong crc = crc32(0, nullptr, 0);
  for (std::size_t at = 0; at < bytes.size();) {
    // zlib takes an unsigned int length, so a larger span is fed in chunks of at most UINT_MAX
    // bytes.
    const std::size_t step = std::min<std::size_t>(bytes.size() - at, UINT_MAX);
    crc = crc32(crc, bytes.data() + at, static_cast<uInt>(step));
    at += step;
  }
  return static_cast<std::uint32_t>(crc);
}

ExtractedList parse_extracted_list(std::string_view text) {
  ExtractedList list;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t space = line.find(' ');
    // The name runs up to the first space, so a name holding a space cannot be listed; comments,
    // empty lines and lines without a name are dropped.
    if (line.empty() || line[0] == '#' || space == std::string_view::npos || space == 0) continue;
    ExtractedFile file;
    const char* p = line.data() + space + 1;
    const char* last = line.data() + line.size();
    auto r = std::from_chars(p, last, file.size);
    if (r.ec != std::errc() || r.ptr == last || *r.ptr != ' ') continue;
    r = std::from_chars(r.ptr + 1, last, file.modified);
    if (r.ec != std::errc() || r.ptr == last || *r.ptr != ' ') continue;
    r = std::from_chars(r.ptr + 1, last, file.crc, 16);
    // The hexadecimal CRC must end the line exactly: "a.png 64 12345 1f" parses, "a.png 64 12345
    // 1f x" is dropped.
    if (r.ec != std::errc() || r.ptr != last) continue;
    // A name listed twice keeps its last line.
    list[std::string(line.substr(0, space))] = file;
  }
  return list;
}

std::string format_extracted_list(const ExtractedList& list) {
  std::string text =
      "# patchkit extract textures wrote these files: name, size, time written, CRC-32. "
      "patchkit insert textures passes over a file that is still so.\n";
  for (const auto& [name, file] : list) {
    char crc[16];
    // Lowercase hex without leading zeros, which fits the 16-byte buffer and reads back through
    // from_chars base 16.
    const auto r = std::to_chars(crc, crc + sizeof crc, file.crc, 16);
    text += name + " " + std::to_string(file.size) + " " + std::to_string(file.modified) + " " +
            std::string(crc, r.ptr) + "\n";
  }
  return text;
}

}  // namespace texinsert
