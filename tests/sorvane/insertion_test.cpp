#include "sorvane/insertion.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/e2e.h"

namespace {

using sorvane::build_slot_image;
using sorvane::error_log_path;
using sorvane::map_code_unit;

TEST(ErrorLogPath, CutsAtTheLastDotOfTheLastComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"data\\ui.bin", "data\\ui.err"},
      {"data/ui.bin", "data/ui.err"},
      {"noext", "noext.err"},
      {"..\\data\\ui", "..\\data\\ui.err"},
      {"../data/ui", "../data/ui.err"},
      {".hidden", ".hidden.err"},
      {"dir\\.hidden", "dir\\.hidden.err"},
      {"a.b.c", "a.b.err"},
      {"my.dir\\file", "my.dir\\file.err"},
      {"trailingdot.", "trailingdot.err"},
      {"ui.err", "ui.err"},
  };
  for (const auto& [target, log] : cases) EXPECT_EQ(error_log_path(target), log) << target;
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

}  // namespace
