/*
 * Sizes and fills the DDS header for a one-level DXT3 image, and steps through the texture records
 * of a view one magic-search hit at a time.
 */
#include "texinsert/extraction.h"

#include <cstring>

namespace texinsert {
std::uint64_t dxt3_size(unsigned width, unsigned height) {
  // Blocks cut by an edge count whole: 6 x 6 pixels are 2 x 2 blocks, 64 bytes against the
  // record's 36.
  return std::uint64_t{(width + 3) / 4} * ((height + 3) / 4) * 16;
}

DdsHeader dxt3_header(unsigned width, unsigned height) {
  DdsHeader header;
  std::memset(&header, 0, sizeof header);
  std::memcpy(header.magic.bytes, "DDS ", 4);
  // The header's own size leaves out the 4-byte magic: 124.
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

RecordWalk::RecordWalk(const std::uint8_t* view, std::uint64_t size)
    : view_(view), end_(scan_end(size)), search_(magic_search_from(view, 0, end_)) {}

bool RecordWalk::next(FoundRecord& found) {
  const std::uint64_t p = next_texture_record(search_);
  // A hit at or beyond end_ ends the walk, and every later call then returns false as well.
  if (p >= end_) return false;
  last_ = p;
  found.position = p;
  found.record = kit::record_at<TextureRecord>(view_, p);
  return true;
}

void RecordWalk::bytes_changed() {
  // The search restarts one byte past the last record returned, so that record is not found again.
  search_ = magic_search_from(view_, last_ + 1, end_);
}

}  // namespace texinsert
