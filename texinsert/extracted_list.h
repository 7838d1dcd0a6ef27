// The list an extraction keeps beside the files it wrote (BASE/DXT3/patchkit-extracted.txt): for
// each, its size, the time it was written and a CRC-32 of its bytes. An insertion that finds a
// file as the list has it knows it was not edited, and passes it over after one look at its size
// and time, without reading or decoding it. The list is only a hint: a file it does not name, or
// names otherwise, is read as it always is.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace texinsert {

constexpr std::string_view kExtractedListName = "patchkit-extracted.txt";

struct ExtractedFile {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // as the system gives it (kit::FileStamp::modified)
  std::uint32_t crc = 0;
  friend bool operator==(const ExtractedFile&, const ExtractedFile&) = default;
};

// By file name (the name in the folder, "00000400.png").
using ExtractedList = std::map<std::string, ExtractedFile>;

// The CRC-32 of `bytes` (zlib's).
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes);

// The list in the text of the file: a comment line, then one line per file, "NAME SIZE
// MODIFIED CRC" (CRC in hexadecimal). Lines that do not read so are passed over.
ExtractedList parse_extracted_list(std::string_view text);
std::string format_extracted_list(const ExtractedList& list);

}  // namespace texinsert
