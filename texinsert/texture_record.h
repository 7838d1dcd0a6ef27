// The texture inserter's format logic: the texture descriptor and its rules, the scan over a
// writable view of a data file, the insertion of one record's DDS pixel data, and the names the
// program builds (base name, texture folders, DDS paths).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/le.h"
#include "common/platform.h"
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

// What became of one matched record.
enum class Insertion {
  inserted,       // "<dds> - Inserted" printed, pixel data read into the view
  no_dds,         // no DDS file to open: passed over silently
  out_of_file,    // data range past the end of the view: message box naming the DDS path
  dds_too_short,  // "Error in DDS!"
};

// The outcome for a record whose DDS file at `path` is there and holds `dds_size` bytes, in a
// view of `size` bytes, with its message shown or its "Inserted" line printed.
Insertion announce_insertion(const TextureRecord& record, std::uint64_t size,
                             std::uint64_t dds_size, const std::string& path);

// Where the insertion opens DDS files: the file system. The scan and the insertion take any type
// whose open(path) gives something read like a kit::File (operator bool, size(), read_at()),
// so the fuzz harness can hand them DDS files held in memory.
struct DiskFiles {
  kit::File open(const std::string& path) const {
    return kit::File::open(path, kit::FileAccess::read);
  }
};

// Inserts one matched record (copied out of the view first, as its own bytes may be overwritten):
// opens its DDS file, checks the data range against `size` and the DDS file's size, then reads
// `data_size` bytes after the DDS header straight into the view at `data_offset`.
template <typename Files = DiskFiles>
Insertion insert_texture(std::uint8_t* view, std::uint64_t size, TextureRecord record,
                         const std::string& base_name, const Files& files = Files{}) {
  const std::string path = dds_path(base_name, record.data_offset);
  const auto dds = files.open(path);
  if (!dds) return Insertion::no_dds;
  const Insertion insertion = announce_insertion(record, size, dds.size(), path);
  if (insertion == Insertion::inserted) {
    dds.read_at(kDdsHeaderSize, view + record.data_offset,
                static_cast<std::size_t>(std::uint32_t{record.data_size}));
  }
  return insertion;
}

// Examines every position 0 to size - 48 in order and inserts each matching record. The view is
// read as it is at each position, so data inserted at a later position is scanned too.
template <typename Files = DiskFiles>
void scan_texture_records(std::uint8_t* view, std::uint64_t size, const std::string& base_name,
                          const Files& files = Files{}) {
  const std::uint64_t end = scan_end(size);
  MagicSearch search = magic_search_from(view, 0, end);
  for (std::uint64_t p = next_texture_record(search); p < end; p = next_texture_record(search)) {
    insert_texture(view, size, kit::record_at<TextureRecord>(view, p), base_name, files);
    // The insertion may have changed any byte after p: go on from the bytes as they are now.
    search = magic_search_from(view, p + 1, end);
  }
}

// Built in texture_record.cpp for the files of the file system.
extern template Insertion insert_texture<DiskFiles>(std::uint8_t*, std::uint64_t, TextureRecord,
                                                    const std::string&, const DiskFiles&);
extern template void scan_texture_records<DiskFiles>(std::uint8_t*, std::uint64_t,
                                                     const std::string&, const DiskFiles&);

}  // namespace texinsert
