#include "sorvane/insertion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/kernels.h"

namespace {

using sorvane::build_slot_image;
using sorvane::build_slot_image_portable;
using sorvane::error_log_path;
using sorvane::map_code_unit;

// The cut itself is kit::path_stem's (common tests); here, which rule the log takes.
TEST(ErrorLogPath, LastDotOfTheLastComponentThenErr) {
  EXPECT_EQ(error_log_path("data\\ui.bin"), "data\\ui.err");
  EXPECT_EQ(error_log_path("a.b.c"), "a.b.err");
  EXPECT_EQ(error_log_path(".hidden"), ".hidden.err");
  EXPECT_EQ(error_log_path("my.dir\\file"), "my.dir\\file.err");
  // Never a dot of a folder's name: the log stays beside the target, not in a folder the user
  // never named ("..err" here, "sub.err" beside sub.d).
  EXPECT_EQ(error_log_path("..\\data\\ui"), "..\\data\\ui.err");
  EXPECT_EQ(error_log_path("sub.d\\ui"), "sub.d\\ui.err");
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

// build_slot_image takes the AVX-512 kernel where the processor has it, and the slot tests below
// check it against map_code_unit and the expected bytes; build_slot_image_portable always runs
// the baseline one (SSE2 on x86-64).
TEST(SlotImage, SaysWhichKernelsAreChecked) {
  const bool avx512 = kernels::avx512_runs();
  const std::string skipped = kernels::report(
      "slot builders",
      {{"baseline", true, ""}, {"avx512 (table bytes)", avx512, "an x86-64 build and AVX-512 BW"}});
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The slot builders map sixteen bytes at a time without branches, for speed, with the widest
// vectors the processor has or without them; both must agree with map_code_unit on every byte in
// both modes, at every place in a block and in the tail after the last whole block, pad what the
// text leaves, and write nothing past the slot.
TEST(SlotImage, EveryByteAsMapCodeUnitMapsIt) {
  std::string all(256, '\0');
  for (int b = 0; b < 256; ++b) all[static_cast<std::size_t>(b)] = static_cast<char>(b);
  using Builder = void (*)(std::string_view, int, bool, std::uint8_t*, char16_t);
  for (const Builder build : {Builder{&build_slot_image}, Builder{&build_slot_image_portable}}) {
    for (const bool cyrillic : {false, true}) {
      for (std::size_t skip = 0; skip < 16; ++skip) {
        // Every byte at every place of a block, the last ones in the tail.
        const std::string text = all.substr(skip) + all.substr(0, skip);
        for (const int slot : {256, 263, 300}) {
          std::vector<std::uint8_t> out(2 * static_cast<std::size_t>(slot) + 40, 0xAA);
          build(text.substr(0, 256 - skip / 2), slot, cyrillic, out.data(), u'\u2026');
          for (std::size_t m = 0; m < static_cast<std::size_t>(slot); ++m) {
            const std::uint16_t unit =
                m < 256 - skip / 2 ? map_code_unit(static_cast<std::uint8_t>(text[m]), cyrillic)
                                   : 0x2026;
            ASSERT_EQ(out[2 * m] | out[2 * m + 1] << 8, unit)
                << "unit " << m << " skip " << skip << " slot " << slot << " " << cyrillic;
          }
          for (std::size_t m = 2 * static_cast<std::size_t>(slot); m < out.size(); ++m) {
            ASSERT_EQ(out[m], 0xAA) << "past the slot of " << slot;
          }
        }
      }
    }
  }
}

// Short texts and slots, where a block is mostly tail: text, then pad, then nothing.
TEST(SlotImage, ShortSlotsEndWhereTheyEnd) {
  for (int slot = 0; slot <= 40; ++slot) {
    for (std::size_t length = 0; length <= static_cast<std::size_t>(slot); length += 3) {
      const std::string bytes =
          std::string("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG").substr(0, length);
      const std::u16string units = u"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
      std::string expected;
      for (int m = 0; m < slot; ++m) {
        expected += static_cast<std::size_t>(m) < length ? bytes[static_cast<std::size_t>(m)] : '_';
        expected += '\0';
      }
      expected += std::string(34, '\xAA');
      std::string out(expected.size(), '\xAA');
      auto* at = reinterpret_cast<std::uint8_t*>(out.data());
      build_slot_image(bytes, slot, false, at, u'_');
      EXPECT_EQ(out, expected) << "bytes, slot " << slot << " text " << length;
      out.assign(expected.size(), '\xAA');
      build_slot_image(std::u16string_view(units).substr(0, length), slot, at, u'_');
      EXPECT_EQ(out, expected) << "units, slot " << slot << " text " << length;
    }
  }
}

}  // namespace
