// The texture inserter's format logic: the texture descriptor and its rules, the candidate search
// step over records, and the names the programs build (base name, texture folders, DDS paths).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/platform/platform.h"
#include "common/util/le.h"
#include "texinsert/magic_search.h"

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

// The file name up to, not including, its first dot; a dot at the name's first byte is never
// taken (".cache.bin" gives ".cache", ".bin" gives ".bin"); a name without a dot is its own base.
std::string base_name(std::string_view file_name);

// The texture folders in the order they are created: base, base\DXT1, base\DXT3, base\DXT5,
// base\TGA32, as native paths.
std::array<std::string, 5> texture_folders(const std::string& base_name);

// The native path of a record's DDS file: "%s\DXT3\%08X.dds".
std::string dds_path(const std::string& base_name, std::uint32_t data_offset);

// One past the last position examined in a file of `size` bytes (size - 47), or 0 for a file
// shorter than 48 bytes, which has none.
constexpr std::uint64_t scan_end(std::uint64_t size) {
  return size < kScanTail ? 0 : size - kScanTail + 1;
}

// The search's next position that holds a record, in position order, or the search's end when
// none is left: the candidate search and the record rules, shared by every walk over records.
std::uint64_t next_texture_record(MagicSearch& search);

// True when the record's data range, data_offset to data_offset + data_size, lies inside a file
// of `size` bytes.
bool data_range_fits(const TextureRecord& record, std::uint64_t size);

}  // namespace texinsert
