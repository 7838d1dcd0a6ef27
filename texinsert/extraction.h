// The walk over the records of a data file's view, and the DDS header that makes a record's pixel
// data an image an editor opens (the way back from a data file to DDS files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "common/engine.h"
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

// The one walk over the records of a view of a data file, in position order, serving the
// inserter and the extractor alike: every position 0 to size - 48 tested with the candidate
// search and the record rules, the bytes read as they are when the walk gets there. A walk that
// changes the bytes (the inserter) says which with `bytes_changed`, and the walk goes on from the
// bytes as they are then.
//
// Given `original`, a second view of the same bytes that nothing changes while the walk goes
// (the file mapped read-only), a second thread finds the records of the file's parts in it, from
// the end backwards, while the walk goes forwards; where they meet, the walk takes the records
// found there wherever no change has reached, and scans the image itself elsewhere.
class RecordWalk {
 public:
  // Called on the second thread each time it has found the records of a part (the last part
  // first, part 0 last), for a test that needs the thread to have got somewhere.
  using PartFound = std::function<void(std::size_t part)>;

  RecordWalk(const std::uint8_t* view, std::uint64_t size, const std::uint8_t* original = nullptr,
             PartFound part_found = {});
  ~RecordWalk();
  RecordWalk(const RecordWalk&) = delete;
  RecordWalk& operator=(const RecordWalk&) = delete;

  // The next record; false when none is left.
  bool next(FoundRecord& found);
  // The bytes of `changed` may differ from what they were.
  void bytes_changed(kit::ByteRange changed);
  // Whether a second thread finds records ahead (an original was given, the file has more than
  // one part, and the thread could be started).
  bool reads_ahead() const { return ahead_ != nullptr; }

 private:
  class AheadScan;
  std::uint64_t part_end(std::size_t part) const;
  void enter(std::size_t part);
  void start_segment();

  const std::uint8_t* view_;
  std::uint64_t end_;
  std::unique_ptr<AheadScan> ahead_;
  std::multimap<std::uint64_t, std::uint64_t> stretches_;  // changed stretches ahead: start, end
  std::uint64_t next_ = 0;                                 // the first position not walked yet
  std::size_t part_ = SIZE_MAX;                            // the part being walked
  const std::vector<std::uint64_t>* found_ = nullptr;      // its records found ahead, if any
  std::size_t found_at_ = 0;
  // The stretch of the part walked now, up to segment_end_: scanned in the image with search_,
  // or taken from found_ where no change reaches.
  std::uint64_t segment_end_ = 0;
  bool scan_ = true;
  MagicSearch search_{};
};

}  // namespace texinsert
