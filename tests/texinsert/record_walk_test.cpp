// The way back: the DXT3 header, and the one walk over the records of a view, against a plain
// test of every position.
#include "texinsert/record_walk.h"
#include "texinsert/dds_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "common/platform/platform.h"
#include "records.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using texinsert_test::place;
using texinsert_test::record_bytes;

std::string header_bytes(unsigned width, unsigned height) {
  const texinsert::DdsHeader header = texinsert::dxt3_header(width, height);
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

// A little-endian 32-bit value as bytes.
std::string le32(std::uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(value >> (8 * i));
  return bytes;
}

// The header written out field by field: magic, size 124, flags CAPS | HEIGHT | WIDTH |
// PIXELFORMAT | LINEARSIZE, height, width, linear size, depth, mip map count, 11 reserved; the
// pixel format: size 32, FOURCC, "DXT3", bit count and four masks; caps TEXTURE, caps 2 to 4,
// reserved.
std::string expected_header(std::uint32_t width, std::uint32_t height, std::uint32_t linear) {
  return "DDS " + le32(124) + le32(0x00081007) + le32(height) + le32(width) + le32(linear) +
         le32(0) + le32(0) + std::string(44, '\0') + le32(32) + le32(4) + "DXT3" +
         std::string(20, '\0') + le32(0x1000) + std::string(16, '\0');
}

TEST(DdsHeader, ADxt3ImageOfTheRecordsSize) {
  EXPECT_EQ(header_bytes(16, 16), expected_header(16, 16, 256));
  EXPECT_EQ(header_bytes(8192, 16), expected_header(8192, 16, 8192 * 16));
  EXPECT_EQ(header_bytes(8192, 8192), expected_header(8192, 8192, 8192 * 8192));
  // Sides that are not multiples of 4: whole blocks of 4 x 4, more than width x height.
  EXPECT_EQ(header_bytes(17, 19), expected_header(17, 19, 5 * 5 * 16));
  ASSERT_EQ(header_bytes(16, 16).size(), 128u);
}

TEST(DdsHeader, Dxt3SizeIsWidthTimesHeightForWholeBlocksOnly) {
  EXPECT_EQ(texinsert::dxt3_size(16, 16), 256u);
  EXPECT_EQ(texinsert::dxt3_size(20, 4096), 20u * 4096);
  EXPECT_EQ(texinsert::dxt3_size(8192, 8192), 8192u * 8192);
  EXPECT_EQ(texinsert::dxt3_size(17, 16), 5u * 4 * 16);
  EXPECT_EQ(texinsert::dxt3_size(16, 18), 4u * 5 * 16);
  EXPECT_EQ(texinsert::dxt3_size(8191, 8191), 2048u * 2048 * 16);
}

// ---- The record walk over a view
// --------------------------------------------------------------------

struct Found {
  std::uint64_t position;
  std::string record;  // the 32 bytes
  friend bool operator==(const Found&, const Found&) = default;
};

std::ostream& operator<<(std::ostream& os, const Found& found) {
  return os << "record at " << found.position;
}

// Every record of the bytes, found by testing every position 0 to size - 48 with the rules.
std::vector<Found> every_record(const std::string& bytes) {
  std::vector<Found> found;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (std::uint64_t p = 0; p + texinsert::kScanTail <= bytes.size(); ++p) {
    if (texinsert::match_texture_record(data, p)) found.push_back({p, bytes.substr(p, 32)});
  }
  return found;
}

std::vector<Found> walk(const std::uint8_t* view, std::uint64_t size) {
  std::vector<Found> found;
  texinsert::RecordWalk records(view, size);
  for (texinsert::FoundRecord r; records.next(r);) {
    found.push_back(
        {r.position, std::string(reinterpret_cast<const char*>(&r.record), sizeof r.record)});
  }
  return found;
}

class Walk : public testing::Test {
 protected:
  // Walks `bytes` as a file through a read-only view and compares with every_record.
  void expect_every_record(const std::string& bytes) {
    e2e::write_file(path_, bytes);
    const kit::File file = kit::File::open(path_.string(), kit::FileAccess::read);
    ASSERT_TRUE(file);
    std::error_code why;
    const kit::FileView view = kit::FileView::map(file, kit::ViewMode::read_only, why);
    // An empty file cannot be mapped; it has no records.
    if (bytes.empty()) {
      EXPECT_FALSE(view);
      EXPECT_EQ(walk(nullptr, 0), std::vector<Found>{});
      return;
    }
    ASSERT_TRUE(view) << why.message();
    EXPECT_EQ(walk(view.data(), view.size()), every_record(bytes)) << bytes.size() << " bytes";
    EXPECT_FALSE(view.damaged());
  }

  e2e::ScratchDir dir_;
  fs::path path_ = dir_ / "data.bin";
};

TEST_F(Walk, RecordsAtEveryPositionAreFoundOnce) {
  // Records at every position from 100 to 180, one at a time, across the search's blocks of
  // 64 positions.
  const std::string background = e2e::pattern_bytes(400, 1);
  for (std::size_t position = 100; position <= 180; position += 1) {
    std::string bytes = background;
    place(bytes, position, record_bytes({.data_offset = 0x10}));
    expect_every_record(bytes);
    if (HasFailure()) return;
  }
}

TEST_F(Walk, DenseOverlappingAndLastRecords) {
  std::string bytes = e2e::pattern_bytes(0x3000, 2);
  // Back to back, at odd positions.
  for (std::size_t p = 0x101; p < 0x101 + 40 * 32; p += 32) {
    place(bytes, p, record_bytes({.width = 32, .data_offset = static_cast<std::uint32_t>(p)}));
  }
  // Overlapping: B starts 8 bytes into A, in A's unexamined bytes; B's copy fields are A's
  // data offset.
  place(bytes, 0x1000, record_bytes({.data_offset = 0x00100010}));
  const std::string b = record_bytes({.data_offset = 0x99});
  place(bytes, 0x1008, b.substr(0, 8));
  place(bytes, 0x1008 + 24, b.substr(24, 8));
  // Only the first and last examined bytes right: candidates that are not records.
  for (std::size_t p = 0x2000; p < 0x2400; p += 4) place(bytes, p, "mxxb");
  // The last position examined.
  place(bytes, bytes.size() - 48, record_bytes({.data_offset = 1}));
  const std::vector<Found> expected = every_record(bytes);
  ASSERT_EQ(expected.size(), 40u + 2 + 1);
  EXPECT_EQ(expected.back().position, bytes.size() - 48);
  expect_every_record(bytes);
}

TEST_F(Walk, ShortFilesAndTheEmptyFile) {
  const std::string record = record_bytes({.data_offset = 0});
  for (std::size_t size : {0, 1, 32, 47, 48, 49, 79, 80}) {
    std::string bytes(size, '\0');
    if (size >= 32) place(bytes, 0, record);
    if (size >= 80) place(bytes, 32, record);
    expect_every_record(bytes);
    const std::size_t expected = size >= 80 ? 2 : size >= 48 ? 1 : 0;
    EXPECT_EQ(every_record(bytes).size(), expected) << size;
  }
}

// After bytes_changed the walk reads the bytes after the last record as they are now: a record
// written there is found, one wiped out is not.
TEST_F(Walk, ChangedBytesAfterTheLastRecordAreReadAgain) {
  std::string bytes(0x400, '\0');
  place(bytes, 0x10, record_bytes({}));
  place(bytes, 0x200, record_bytes({}));
  auto* view = reinterpret_cast<std::uint8_t*>(bytes.data());
  texinsert::RecordWalk records(view, bytes.size());
  texinsert::FoundRecord found;
  ASSERT_TRUE(records.next(found));
  EXPECT_EQ(found.position, 0x10u);
  place(bytes, 0x200, std::string(32, '\0'));
  records.bytes_changed({0x200, 32});
  place(bytes, 0x11, record_bytes({.data_offset = 7}));
  records.bytes_changed({0x11, 32});
  ASSERT_TRUE(records.next(found));
  EXPECT_EQ(found.position, 0x11u);
  EXPECT_EQ(std::uint32_t{found.record.data_offset}, 7u);
  EXPECT_FALSE(records.next(found));
}

// A file of several parts, walked with its records found ahead in an original copy: the walk
// finds what a walk over the image alone finds, also where the image changes under it, in a
// part not reached yet, in the part being walked and next to a part's edge, where a record's
// fields lie in the part after its own.
TEST(AheadWalk, FindsWhatTheImageHoldsWhereverItChanged) {
  constexpr std::size_t kPart = std::size_t{4} << 20;
  std::string original = e2e::pattern_bytes(3 * kPart + 5000, 4);
  const std::vector<std::size_t> positions = {0x10,          kPart - 64,      kPart - 10,
                                              kPart + 1,     2 * kPart - 30,  2 * kPart + 100,
                                              3 * kPart - 5, 3 * kPart + 4000};
  for (const std::size_t p : positions) {
    place(original, p, record_bytes({.data_offset = static_cast<std::uint32_t>(p)}));
  }
  const auto* read_only = reinterpret_cast<const std::uint8_t*>(original.data());
  // Unchanged: the same records as the plain walk, with or without the second thread.
  EXPECT_EQ(walk(read_only, original.size()), every_record(original));
  {
    std::vector<Found> found;
    texinsert::RecordWalk records(read_only, original.size(), read_only);
    for (texinsert::FoundRecord r; records.next(r);) {
      found.push_back(
          {r.position, std::string(reinterpret_cast<const char*>(&r.record), sizeof r.record)});
    }
    EXPECT_EQ(found, every_record(original));
  }

  // Changed after the first record: a record wiped two parts on, one written into the next
  // part, the fields of one that crosses the first part's edge spoilt from the next part, and
  // one wiped in the part being walked.
  std::string image = original;
  auto* view = reinterpret_cast<std::uint8_t*>(image.data());
  // The second thread goes through every part before the walk begins, so that the walk takes the
  // records it found wherever no change reaches (without it, the walk would scan parts itself).
  std::promise<void> every_part_found;
  texinsert::RecordWalk records(view, image.size(), read_only, [&](std::size_t part) {
    if (part == 0) every_part_found.set_value();
  });
  ASSERT_TRUE(records.reads_ahead()) << "no second thread: the walk would scan every part itself";
  every_part_found.get_future().wait();
  std::vector<std::uint64_t> found;
  texinsert::FoundRecord r;
  ASSERT_TRUE(records.next(r));
  found.push_back(r.position);
  const auto change = [&](std::size_t at, const std::string& bytes) {
    place(image, at, bytes);
    records.bytes_changed({at, bytes.size()});
  };
  change(2 * kPart + 100, std::string(32, '\0'));
  change(kPart + 500, record_bytes({.data_offset = 9}));
  change(kPart + 4, std::string(4, '\xFF'));      // the width copy of the record at kPart - 10
  change(2 * kPart + 4, std::string(4, '\xFF'));  // and of the one at 2 * kPart - 10
  change(kPart - 64, std::string(32, '\0'));
  while (records.next(r)) found.push_back(r.position);
  std::vector<std::uint64_t> expected;
  for (const Found& f : every_record(image)) expected.push_back(f.position);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), kPart + 500), 1);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), kPart - 10), 0);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), 2 * kPart - 10), 0);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), 2 * kPart - 30), 1);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), 2 * kPart + 100), 0);
}

// The file is cut short while the walk goes over its view: the walk does not crash, the bytes
// past the new end read as zero, and the view says it was damaged.
TEST_F(Walk, AFileCutShortUnderTheViewDamagesIt) {
  std::string bytes(0x3000, '\0');
  place(bytes, 0x10, record_bytes({}));
  place(bytes, 0x2900, record_bytes({}));
  e2e::write_file(path_, bytes);
  const kit::File file = kit::File::open(path_.string(), kit::FileAccess::read);
  ASSERT_TRUE(file);
  std::error_code why;
  const kit::FileView view = kit::FileView::map(file, kit::ViewMode::read_only, why);
  ASSERT_TRUE(view) << why.message();
  fs::resize_file(path_, 0x800);
  const std::vector<Found> found = walk(view.data(), view.size());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].position, 0x10u);
  EXPECT_TRUE(view.damaged());
}

}  // namespace
