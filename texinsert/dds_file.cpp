/*
 * Builds the DDS form of a record's DXT3 pixel data. dxt3_header fills a one-level header from the
 * sides, dds_file_size adds the header's bytes to the whole block image, and put_dds_file writes
 * header, pixel data and zero padding into a buffer of that size.
 */
#include "texinsert/dds_file.h"

#include <cstring>

namespace texinsert {
std::uint64_t dxt3_size(unsigned width, unsigned height) {
  // Blocks cut by an edge count whole: 6 x 5 pixels take 2 x 2 blocks, 64 bytes.
  return std::uint64_t{(width + 3) / 4} * ((height + 3) / 4) * 16;
}

DdsHeader dxt3_header(unsigned width, unsigned height) {
  DdsHeader header;
  // Leaves every field not set below (depth, mip count, reserved words, bit masks) at zero.
  std::memset(&header, 0, sizeof header);
  std::memcpy(header.magic.bytes, "DDS ", 4);
  header.size = sizeof(DdsHeader) - sizeof(header.magic);
  header.flags = kDdsdCaps | kDdsdHeight | kDdsdWidth | kDdsdPixelFormat | kDdsdLinearSize;
  header.height = height;
  header.width = width;
  header.pitch_or_linear_size = static_cast<std::uint32_t>(dxt3_size(width, height));
  header.pixel_format.size = sizeof(DdsPixelFormat);
  header.pixel_format.flags = kDdpfFourCc;
  std::memcpy(header.pixel_format.four_cc.bytes, "DXT3", 4);
  header.caps = kDdsCapsTexture;
  return header;
}

std::uint64_t dds_file_size(const TextureRecord& record) {
  return kDdsHeaderSize + dxt3_size(record.width, record.height);
}

void put_dds_file(const TextureRecord& record, const std::uint8_t* pixels, std::uint8_t* into) {
  const DdsHeader header = dxt3_header(record.width, record.height);
  std::memcpy(into, &header, sizeof header);
  std::memcpy(into + sizeof header, pixels, record.data_size);
  // Pads from data_size to the whole image: a 6 x 5 record with data_size 30 gets 34 zero bytes.
  std::memset(into + sizeof header + record.data_size, 0,
              static_cast<std::size_t>(dds_file_size(record) - sizeof header - record.data_size));
}

}  // namespace texinsert
