#include "sorvane/insertion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace {

using sorvane::build_slot_image;
using sorvane::error_log_path;
using sorvane::map_code_unit;

// The cut itself is kit::path_stem's (common tests); here, which rule the log takes.
TEST(ErrorLogPath, LastDotOfTheLastComponentThenErr) {
  EXPECT_EQ(error_log_path("data\\ui.bin"), "data\\ui.err");
  EXPECT_EQ(error_log_path("a.b.c"), "a.b.err");
  EXPECT_EQ(error_log_path(".hidden"), ".hidden.err");
  EXPECT_EQ(error_log_path("my.dir\\file"), "my.dir\\file.err");
}

TEST(CyrillicMapping, MapsWindows1251LettersOnlyWhenOn) {
  EXPECT_EQ(map_code_unit(0xC0, true), 0x0410);
  EXPECT_EQ(map_code_unit(0xFF, true), 0x044F);
  EXPECT_EQ(map_code_unit(0xE0, true), 0x0430);
  for (int b : {0x00, 0x41, 0x80, 0xA8, 0xB8, 0xBF}) {
    EXPECT_EQ(map_code_unit(static_cast<std::uint8_t>(b), true), b);
  }
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(map_code_unit(static_cast<std::uint8_t>(b), false), b);
  }
}

TEST(SlotImage, MapsThenPadsWithSpaces) {
  std::uint8_t out[12];
  build_slot_image("M\xC0", 6, true, out);
  const std::uint8_t expected[12] = {'M', 0, 0x10, 0x04, ' ', 0, ' ', 0, ' ', 0, ' ', 0};
  EXPECT_EQ(std::memcmp(out, expected, sizeof out), 0);
  build_slot_image("M\xC0", 2, false, out);
  EXPECT_EQ(out[2], 0xC0);
  EXPECT_EQ(out[3], 0x00);
}

TEST(SlotImage, ANegativeLengthWritesNothing) {
  std::uint8_t out[4] = {1, 2, 3, 4};
  build_slot_image("ab", -1, false, out);
  build_slot_image(u"ab", -2, out);
  const std::uint8_t untouched[4] = {1, 2, 3, 4};
  EXPECT_EQ(std::memcmp(out, untouched, sizeof out), 0);
}

// The slot builder maps sixteen bytes at a time without branches, for speed; it must agree with
// map_code_unit on every byte in both modes, at every place in a block and in the tail after
// the last whole block, and pad what the text leaves.
TEST(SlotImage, EveryByteAsMapCodeUnitMapsIt) {
  std::string all(256, '\0');
  for (int b = 0; b < 256; ++b) all[static_cast<std::size_t>(b)] = static_cast<char>(b);
  for (const bool cyrillic : {false, true}) {
    for (std::size_t skip = 0; skip < 16; ++skip) {
      // Every byte at every place of a block, the last ones in the tail.
      const std::string text = all.substr(skip) + all.substr(0, skip);
      for (const int slot : {256, 263, 300}) {
        std::vector<std::uint8_t> out(2 * static_cast<std::size_t>(slot), 0xAA);
        build_slot_image(text.substr(0, 256 - skip / 2), slot, cyrillic, out.data(), u'\u2026');
        for (std::size_t m = 0; m < out.size() / 2; ++m) {
          const std::uint16_t unit =
              m < 256 - skip / 2 ? map_code_unit(static_cast<std::uint8_t>(text[m]), cyrillic)
                                 : 0x2026;
          ASSERT_EQ(out[2 * m] | out[2 * m + 1] << 8, unit)
              << "unit " << m << " skip " << skip << " slot " << slot << " " << cyrillic;
        }
      }
    }
  }
}

}  // namespace
