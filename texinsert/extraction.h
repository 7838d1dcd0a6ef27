// The way back from a data file to DDS files: the records of a data file that is only read,
// found chunk by chunk with the scan's own search and record rules, and the DDS header that
// makes a record's pixel data an image an editor opens.
#pragma once

#include <cstdint>
#include <vector>

#include "common/le.h"
#include "common/platform.h"
#include "texinsert/magic_search.h"
#include "texinsert/texture_record.h"

namespace texinsert {

// The pixel format of a DDS header: a four-character code names the compression.
struct DdsPixelFormat {
  kit::ul32 size;   // 32
  kit::ul32 flags;  // kDdpfFourCc
  kit::ClassCode four_cc;
  kit::ul32 rgb_bit_count;
  kit::ul32 red_mask;
  kit::ul32 green_mask;
  kit::ul32 blue_mask;
  kit::ul32 alpha_mask;
};
static_assert(sizeof(DdsPixelFormat) == 32);

// The 128 bytes before the pixel data of a DDS file: the magic "DDS ", then the 124-byte header.
struct DdsHeader {
  kit::ClassCode magic;  // "DDS "
  kit::ul32 size;        // 124
  kit::ul32 flags;
  kit::ul32 height;
  kit::ul32 width;
  kit::ul32 pitch_or_linear_size;  // the bytes of the top mip level
  kit::ul32 depth;
  kit::ul32 mip_map_count;
  kit::ul32 reserved1[11];
  DdsPixelFormat pixel_format;
  kit::ul32 caps;
  kit::ul32 caps2;
  kit::ul32 caps3;
  kit::ul32 caps4;
  kit::ul32 reserved2;
};
static_assert(sizeof(DdsHeader) == kDdsHeaderSize && alignof(DdsHeader) == 1);

constexpr std::uint32_t kDdsdCaps = 0x1;
constexpr std::uint32_t kDdsdHeight = 0x2;
constexpr std::uint32_t kDdsdWidth = 0x4;
constexpr std::uint32_t kDdsdPixelFormat = 0x1000;
constexpr std::uint32_t kDdsdLinearSize = 0x80000;
constexpr std::uint32_t kDdpfFourCc = 0x4;
constexpr std::uint32_t kDdsCapsTexture = 0x1000;

// The bytes of a DXT3 image's top level: 16 for every block of 4 x 4 pixels, a block cut by the
// image's edge counting whole. That is width * height, the record's data_size, when both sides
// are multiples of 4, and more otherwise.
std::uint64_t dxt3_size(unsigned width, unsigned height);

// The header of a DXT3 image of one level, width x height pixels.
DdsHeader dxt3_header(unsigned width, unsigned height);

// A record found in a data file and where it was found.
struct FoundRecord {
  std::uint64_t position = 0;
  TextureRecord record{};
};

// Positions read at a time by a RecordReader unless it is told otherwise.
constexpr std::uint64_t kReadChunk = std::uint64_t{1} << 20;

// A walk over the records of a data file that is only read, in position order, as the scan
// would find them in the file unchanged. The file is read in chunks of positions, each with the
// 31 bytes after it that a record at its last position reaches into.
struct RecordReader {
  const kit::File* file = nullptr;
  std::uint64_t end = 0;         // one past the last position examined, as the scan's
  std::uint64_t chunk_size = 0;  // positions per chunk
  std::uint64_t chunk = 0;       // file position of buffer[0]
  std::vector<std::uint8_t> buffer;
  MagicSearch search{};  // over the buffer
  bool read_error = false;
};

// A walk over the records of `file`, from position 0.
RecordReader read_records(const kit::File& file, std::uint64_t chunk_size = kReadChunk);

// The next record; false when none is left, or when a chunk could not be read whole (then
// `read_error` is set).
bool next_record(RecordReader& reader, FoundRecord& found);

}  // namespace texinsert
