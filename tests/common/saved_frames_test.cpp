// The frames a journal stores original bytes in: each gives back its bytes, is stored as pairs
// exactly where that is allowed and shorter, and the wide kernel stores what the byte-at-a-time
// loop does.
#include "common/engine/saved_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/kernels.h"

namespace {

using kit::FrameKind;

// `units` UTF-16 code units from `alphabet`, little-endian.
std::vector<std::uint8_t> text(std::size_t units, const std::vector<char16_t>& alphabet,
                               std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t unit = alphabet[random() % alphabet.size()];
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

const std::vector<char16_t> kLatin = {u'a', u'Z', u' ', u'.', u'q', u'0', 0};
const std::vector<char16_t> kCyrillic = {u'\u0430', u'\u042F', u' ', u',', u'\u0451', 0};
const std::vector<char16_t> kThreeScripts = {u'a', u'\u0430', u'\u4E00'};

// Stores one frame with every kernel and gives it back; the kind it was stored as.
FrameKind round_trip(std::uint64_t position, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> wide(kit::frame_bound(bytes.size()));
  std::vector<std::uint8_t> narrow(wide.size());
  const std::size_t size = kit::pack_frame(position, bytes.data(), bytes.size(), wide.data());
  EXPECT_EQ(kit::pack_frame_portable(position, bytes.data(), bytes.size(), narrow.data()), size);
  EXPECT_TRUE(
      std::equal(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(size), narrow.begin()));
  EXPECT_EQ(kit::stored_frame_size(position, bytes.size(), wide[0]), size);
  std::vector<std::uint8_t> back(bytes.size() + 1, 0x5A);
  kit::unpack_frame(wide.data(), bytes.size(), back.data());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin()));
  EXPECT_EQ(back.back(), 0x5A) << "written past the frame";
  return static_cast<FrameKind>(wide[0]);
}

TEST(SavedFrames, EachFrameGivesBackItsBytesAndTakesPairsWhereTheyAreShorter) {
  const bool avx512 = kernels::avx512_runs();
  const std::string skipped = kernels::report(
      "journal frames",
      {{"baseline", true, ""}, {"avx512 (32 pairs)", avx512, "an x86-64 build and AVX-512"}});
  std::vector<std::uint8_t> stray_late = text(2040, kCyrillic, 3);
  stray_late[4079] = 0x05;  // the last pair's, past the wide kernel's blocks of 32
  std::vector<std::uint8_t> stray_early = text(2048, kCyrillic, 4);
  stray_early[3] = 0x05;  // the second pair's, in the first block
  std::vector<std::uint8_t> odd_bytes = text(100, kLatin, 5);
  odd_bytes.pop_back();
  struct Case {
    const char* name;
    std::uint64_t position;
    std::vector<std::uint8_t> bytes;
    FrameKind kind;
  };
  const Case cases[] = {
      {"Latin text, a whole frame", 8192, text(2048, kLatin, 1), FrameKind::pairs},
      {"Cyrillic text and zeros, cut by the wide kernel's blocks", 2, text(2047, kCyrillic, 2),
       FrameKind::pairs},
      {"all zero", 0, std::vector<std::uint8_t>(4096, 0), FrameKind::pairs},
      {"second bytes of three values", 0, text(2048, kThreeScripts, 6), FrameKind::raw},
      {"a stray second byte at the end", 0, stray_late, FrameKind::raw},
      {"a stray second byte at the start", 0, stray_early, FrameKind::raw},
      {"at an odd position", 4097, text(100, kLatin, 7), FrameKind::raw},
      {"of an odd size", 4096, odd_bytes, FrameKind::raw},
      {"two pairs, not shorter as pairs", 6, text(2, kLatin, 8), FrameKind::raw},
      {"three pairs", 6, text(3, kLatin, 9), FrameKind::pairs},
      {"one byte", 7, {0x41}, FrameKind::raw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(round_trip(c.position, c.bytes), c.kind);
  }
  // Text in every size and at every even position within a frame, and bytes of any kind.
  std::mt19937 random(11);
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t position = 2 * (random() % 2048);
    const std::size_t units = 1 + random() % ((4096 - position) / 2);
    SCOPED_TRACE(testing::Message() << "position " << position << " units " << units);
    round_trip(position, text(units, i % 2 ? kLatin : kCyrillic, random()));
    std::vector<std::uint8_t> noise(1 + random() % 4096);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    round_trip(random() % 8, noise);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(SavedFrames, AFirstByteThatNamesNoWayToStoreTheFrameIsRefused) {
  EXPECT_EQ(kit::stored_frame_size(0, 4096, 0), 4097u);
  EXPECT_EQ(kit::stored_frame_size(0, 4096, 1), 2u + 256 + 2048);
  EXPECT_EQ(kit::stored_frame_size(1, 4095, 1), 0u);  // pairs at an odd position
  EXPECT_EQ(kit::stored_frame_size(0, 4095, 1), 0u);  // or of an odd size
  EXPECT_EQ(kit::stored_frame_size(0, 4096, 2), 0u);
  EXPECT_EQ(kit::stored_frame_size(0, 4096, 0xFF), 0u);
}

TEST(SavedFrames, FramesEndAtEveryMultipleOfTheirSize) {
  EXPECT_EQ(kit::frame_end(0, 10000), 4096u);
  EXPECT_EQ(kit::frame_end(4095, 10000), 4096u);
  EXPECT_EQ(kit::frame_end(4096, 10000), 8192u);
  EXPECT_EQ(kit::frame_end(8192, 9000), 9000u);
}

}  // namespace
