// The DDS files of the way back: the header that makes a record's pixel data an image an editor
// opens, and the file the extractors write for a record.
#pragma once

#include <cstdint>

#include "common/util/le.h"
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

// The size of the DDS file the extractors write for `record`: the header and the whole DXT3
// image of its sides.
std::uint64_t dds_file_size(const TextureRecord& record);
// That file's bytes, into `into` (dds_file_size bytes): the DXT3 header of the record's sides,
// its data_size bytes of pixel data from `pixels`, and zero bytes up to the whole image.
void put_dds_file(const TextureRecord& record, const std::uint8_t* pixels, std::uint8_t* into);

}  // namespace texinsert
