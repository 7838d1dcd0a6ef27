// The texture inserter's format logic: the texture descriptor and its rules, the scan over a
// writable view of a data file, the insertion of one record's DDS pixel data, and the names the
// program builds (base name, texture folders, DDS paths).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/le.h"

namespace texinsert {

// The 32-byte texture descriptor, little-endian fields read in place at any byte position.
struct TextureRecord {
  kit::ClassCode magic;  // "mtib": the code bitm as stored
  kit::ul16 width;
  kit::ul16 height;
  std::uint8_t unexamined_8[8];
  kit::ul16 width_copy;
  kit::ul16 height_copy;
  std::uint8_t unexamined_20[4];
  kit::ul32 data_offset;  // where the pixel data starts in the data file
  kit::ul32 data_size;    // width * height: one byte per pixel
};
static_assert(sizeof(TextureRecord) == 32 && alignof(TextureRecord) == 1);

constexpr unsigned kMinSide = 16;
constexpr unsigned kMaxSide = 8192;
// Positions 0 to size - kScanTail are examined; a file shorter than this has none.
constexpr std::uint64_t kScanTail = 48;
// The DDS header, skipped unread; the pixel data follows it.
constexpr std::uint64_t kDdsHeaderSize = 128;

// The record rules in the order the scan tests them; `none` when every rule holds.
enum class FailedRule {
  none,
  magic,
  width_copy,
  height_copy,
  width_bounds,
  height_bounds,
  data_size,
};

// The first rule that the 32 bytes at `position` break, testing in the order above.
FailedRule first_failed_rule(const std::uint8_t* view, std::uint64_t position);

// True when the 32 bytes at `position` satisfy every record rule.
inline bool match_texture_record(const std::uint8_t* view, std::uint64_t position) {
  return first_failed_rule(view, position) == FailedRule::none;
}

// What became of one matched record.
enum class Insertion {
  inserted,       // "<dds> - Inserted" printed, pixel data read into the view
  no_dds,         // no DDS file to open: passed over silently
  out_of_file,    // data range past the end of the view: message box naming the DDS path
  dds_too_short,  // "Error in DDS!"
};

// Inserts one matched record (copied out of the view first, as its own bytes may be overwritten):
// opens its DDS file, checks the data range against `size` and the DDS file's size, then reads
// `data_size` bytes after the DDS header straight into the view at `data_offset`.
Insertion insert_texture(std::uint8_t* view, std::uint64_t size, TextureRecord record,
                         const std::string& base_name);

// Examines every position 0 to size - 48 in order and inserts each matching record. The view is
// read as it is at each position, so data inserted at a later position is scanned too.
void scan_texture_records(std::uint8_t* view, std::uint64_t size, const std::string& base_name);

// The file name up to, not including, its first dot; a dot at the name's first byte is never
// taken (".cache.bin" gives ".cache", ".bin" gives ".bin"); a name without a dot is its own base.
std::string base_name(std::string_view file_name);

// The texture folders in the order they are created: base, base\DXT1, base\DXT3, base\DXT5,
// base\TGA32, as native paths.
std::array<std::string, 5> texture_folders(const std::string& base_name);

// The native path of a record's DDS file: "%s\DXT3\%08X.dds".
std::string dds_path(const std::string& base_name, std::uint32_t data_offset);

}  // namespace texinsert
