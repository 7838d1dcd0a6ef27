/*
 * Tests sorvane's text helpers: UTF-8 to UTF-16 conversion both ways, cutting units without
 * splitting a surrogate pair, the single-byte table mapping, trimming slot text, and writing a
 * table line that the string-table parser reads back. Each test checks exact results or round
 * trips on fixed inputs.
 */
#include "sorvane/text_encoding.h"

#include <gtest/gtest.h>

#include "sorvane/extraction.h"
#include "sorvane/string_table.h"

namespace {

using sorvane::TextEncoding;

// Each case must decode and then encode back to the same bytes; U+1F600 becomes a surrogate pair,
// U+10FFFF is the highest code point, and empty input gives empty output.
TEST(Utf8, DecodesEveryScriptAndPairsBeyondTheBasicPlane) {
  const std::pair<std::string, std::u16string> cases[] = {
      {"Zażółć", u"Zażółć"},
      {"Καλημέρα", u"Καλημέρα"},
      {"設定を保存", u"設定を保存"},
      {"\xF0\x9F\x98\x80!", u"\U0001F600!"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"", u""},
  };
  // Reused across cases, so the checks require decode_utf8 and encode_utf8 to replace their output
  // rather than append to it.
  std::u16string units;
  std::string back;
  for (const auto& [utf8, expected] : cases) {
    ASSERT_TRUE(sorvane::decode_utf8(utf8, units)) << utf8;
    EXPECT_EQ(units, expected) << utf8;
    ASSERT_TRUE(sorvane::encode_utf8(units, back));
    EXPECT_EQ(back, utf8);
  }
}

TEST(Utf8, RefusesWhatIsNotUtf8) {
  const char* cases[] = {
      "\x80",              // stray continuation byte
      "a\xC3",             // missing continuation byte at the end
      "\xC3(",             // continuation byte expected
      "\xC0\xAF",          // overlong
      "\xE0\x80\xAF",      // overlong
      "\xED\xA0\x80",      // encoded surrogate
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
      "\xFF",
      "\xCF\xF0\xE8",  // Windows-1251 text
  };
  std::u16string units;
  // Each malformed sequence must make decode_utf8 return false.
  for (const char* text : cases) EXPECT_FALSE(sorvane::decode_utf8(text, units)) << text;

  std::string text;
  // Unpaired surrogates are refused: a high one at the end, a lone low one, and a high one
  // followed by an ordinary unit.
  EXPECT_FALSE(sorvane::encode_utf8(u"a\xD800", text));
  EXPECT_FALSE(sorvane::encode_utf8(u"\xDC00", text));
  EXPECT_FALSE(sorvane::encode_utf8(std::u16string(u"\xD800x"), text));
}

TEST(CutUnits, NeverSplitsASurrogatePair) {
  const std::u16string units = u"ab\U0001F600c";  // a b high low c
  EXPECT_EQ(sorvane::cut_units(units, 10), 5u);
  EXPECT_EQ(sorvane::cut_units(units, 5), 5u);
  EXPECT_EQ(sorvane::cut_units(units, 4), 4u);
  // A limit of 3 would end between the high and low units at indexes 2 and 3, so the cut falls
  // back to 2.
  EXPECT_EQ(sorvane::cut_units(units, 3), 2u);
  EXPECT_EQ(sorvane::cut_units(units, 2), 2u);
  EXPECT_EQ(sorvane::cut_units(units, 0), 0u);
}

TEST(TableText, SingleByteMappingReversesExactly) {
  // Byte 0 is left out; every other byte must map to a unit and back to itself, with either
  // mapping.
  for (int b = 1; b < 256; ++b) {
    for (bool cyrillic : {true, false}) {
      const auto unit = sorvane::map_code_unit(static_cast<std::uint8_t>(b), cyrillic);
      EXPECT_EQ(sorvane::unmap_code_unit(unit, cyrillic), b);
    }
  }
  // Units that no byte of the table becomes.
  EXPECT_FALSE(sorvane::unmap_code_unit(0x00C0, true));
  // None of these units is produced by any byte under the given mapping, so unmapping fails.
  EXPECT_FALSE(sorvane::unmap_code_unit(0x0410, false));
  EXPECT_FALSE(sorvane::unmap_code_unit(0x0401, true));
  EXPECT_FALSE(sorvane::unmap_code_unit(0x4E00, false));

  std::string text;
  ASSERT_TRUE(sorvane::encode_table_text(u"Выход", TextEncoding::cyrillic, text));
  EXPECT_EQ(text, "\xC2\xFB\xF5\xEE\xE4");
  EXPECT_FALSE(sorvane::encode_table_text(u"Выход", TextEncoding::single_byte, text));
  ASSERT_TRUE(sorvane::encode_table_text(u"Выход", TextEncoding::utf8, text));
  EXPECT_EQ(text, "Выход");
}

TEST(SlotText, DropsPaddingAndEverythingFromTheFirstNul) {
  EXPECT_EQ(sorvane::slot_text(u"Menu    "), u"Menu");
  EXPECT_EQ(sorvane::slot_text(u" a b  "), u" a b");
  // The explicit length keeps the embedded U+0000, which ends the text even though other
  // characters follow.
  EXPECT_EQ(sorvane::slot_text(std::u16string(u"Hi\0 junk", 8)), u"Hi");
  EXPECT_EQ(sorvane::slot_text(u"    "), u"");
}

// A formatted line reads back as what it was made of, whatever bytes the text holds.
TEST(FormatStringLine, ReadsBackThroughTheParser) {
  std::string every_byte;
  // Every byte except 0 must survive formatting and parsing unchanged.
  for (int b = 1; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const std::string texts[] = {"Menu", every_byte, "say \"hi\"", " lead", "@@0A@", "a\r\nb"};
  for (const std::string& text : texts) {
    const std::string line = sorvane::format_string_line(0x3A0, 0x120, text);
    const auto entries = sorvane::parse_string_table(line + "\r\n");
    ASSERT_EQ(entries.size(), 1u) << line;
    EXPECT_EQ(entries[0].offset, 0x3A0u);
    EXPECT_EQ(entries[0].slot_length, 0x120);
    EXPECT_EQ(entries[0].text, text);
  }
  // A slot length of -1 is written as FFFF.
  EXPECT_EQ(sorvane::format_string_line(0xFFFFFFFF, -1, "x"), "FFFFFFFF$FFFF \"x\"");
  // A line with empty text gives no entry.
  EXPECT_TRUE(sorvane::parse_string_table(sorvane::format_string_line(0, 4, "") + "\r\n").empty());
}

}  // namespace
