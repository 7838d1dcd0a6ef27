#include "sorvane/slot_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvane/insertion.h"

namespace {

using sorvane::scan_slots;
using sorvane::ScannedSlot;
using sorvane::SlotScanOptions;

// Every script: the fixture holds Cyrillic and a character beyond U+FFFF.
const SlotScanOptions kAll{.scripts = sorvane::kAllScripts};

void append_units(std::vector<std::uint8_t>& bytes, std::u16string_view units) {
  for (const char16_t u : units) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
}

// Space-padded and zero-padded slots with binary fields between them.
std::vector<std::uint8_t> fixture_target() {
  std::vector<std::uint8_t> t;
  append_units(t, u"\u0007\u1234");           //   0: a control unit, an unlisted script
  append_units(t, u"File    Edit    ");       //   4: two 8-unit slots back to back
  append_units(t, u"\uFFFF\xD800");           //  36: a noncharacter, a high surrogate alone
  append_units(t, u"Open file");              //  40
  append_units(t, std::u16string(3, u'\0'));  //  58: zero padding
  append_units(t, u"\u0001\u0002");           //  64: a binary field
  append_units(t, u"Меню  ");                 //  68
  append_units(t, std::u16string(1, u'\0'));  //  80
  append_units(t, u"OK");                     //  82: shorter than the minimum
  append_units(t, std::u16string(1, u'\0'));  //  86
  append_units(t, u"  Indent");               //  88: leading spaces are text
  append_units(t, u"\uE000");                 // 104: private use
  append_units(t, u"a\U0001F600b ");          // 106: a surrogate pair, one space of padding
  append_units(t, std::u16string(1, u'\0'));  // 116
  append_units(t, u"Line\none");              // 118: a line feed is text
  append_units(t, u"\xDC00");                 // 134: a low surrogate alone
  append_units(t, u"Tail");                   // 136: ends with the file
  return t;
}

const std::vector<ScannedSlot> kFixtureSlots = {
    {4, 8, u"File"},      {20, 8, u"Edit"},          {40, 9, u"Open file"},  {68, 6, u"Меню"},
    {88, 8, u"  Indent"}, {106, 5, u"a\U0001F600b"}, {118, 8, u"Line\none"}, {136, 4, u"Tail"},
};

TEST(SlotScan, SplitsPaddedSlotsAndLeavesBinaryOut) {
  EXPECT_EQ(scan_slots(fixture_target(), kAll), kFixtureSlots);
}

struct SplitCase {
  const char* name;
  std::u16string units;  // followed by U+0000
  std::vector<ScannedSlot> slots;
};

class SlotScanSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(SlotScanSplit, TwoSpacesBeforeTextStartANewSlot) {
  std::vector<std::uint8_t> target;
  append_units(target, GetParam().units);
  append_units(target, std::u16string(1, u'\0'));
  EXPECT_EQ(scan_slots(target, kAll), GetParam().slots);
}

INSTANTIATE_TEST_SUITE_P(
    Padding, SlotScanSplit,
    testing::Values(SplitCase{"TwoSpaces", u"Yes  Cancel  ", {{0, 5, u"Yes"}, {10, 8, u"Cancel"}}},
                    SplitCase{"SingleSpacesStay", u"Save as file", {{0, 12, u"Save as file"}}},
                    SplitCase{"LeadingSpacesAreText", u"   Left", {{0, 7, u"   Left"}}},
                    SplitCase{"OneSpaceOfPadding", u"Okay ", {{0, 5, u"Okay"}}},
                    SplitCase{"PairStartsASlot", u"\U0001F600abc", {{0, 5, u"\U0001F600abc"}}},
                    SplitCase{"SpacesOnlyAreNoSlot", u"        ", {}},
                    SplitCase{"LineFeedsOnlyAreNoSlot", u"\n\n\n\n", {}}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(SlotScan, KeepsSlotsOfTheMinimumLength) {
  SlotScanOptions options = kAll;
  options.min_units = 9;
  EXPECT_EQ(scan_slots(fixture_target(), options),
            (std::vector<ScannedSlot>{{40, 9, u"Open file"}}));
}

TEST(SlotScan, TakesOnlyTheScriptsAskedFor) {
  SlotScanOptions options;
  options.scripts = sorvane::kLatin;
  EXPECT_EQ(scan_slots(fixture_target(), options), (std::vector<ScannedSlot>{{4, 8, u"File"},
                                                                             {20, 8, u"Edit"},
                                                                             {40, 9, u"Open file"},
                                                                             {88, 8, u"  Indent"},
                                                                             {118, 8, u"Line\none"},
                                                                             {136, 4, u"Tail"}}));
}

TEST(SlotScan, FindsTextAtOddOffsetsOnlyWhenAsked) {
  std::vector<std::uint8_t> target = {0x00};
  append_units(target, u"Hello");
  append_units(target, std::u16string(2, u'\0'));
  SlotScanOptions options;
  options.scripts = sorvane::kLatin;  // the even reading of ASCII text looks like Han
  EXPECT_EQ(scan_slots(target, options), std::vector<ScannedSlot>{});
  options.odd_offsets = true;
  EXPECT_EQ(scan_slots(target, options), (std::vector<ScannedSlot>{{1, 5, u"Hello"}}));
}

TEST(SlotScan, GivesTheSameSlotsWhateverPiecesItIsFed) {
  const std::vector<std::uint8_t> target = fixture_target();
  for (const std::size_t piece : {1, 3, 7}) {
    sorvane::SlotScanner scanner(kAll);
    for (std::size_t at = 0; at < target.size(); at += piece) {
      scanner.feed(std::span(target).subspan(at, std::min(piece, target.size() - at)));
    }
    EXPECT_EQ(scanner.finish(), kFixtureSlots) << piece;
  }
}

TEST(SlotScan, EndsSlotsAtTheLargestSlotLength) {
  std::vector<std::uint8_t> target;
  append_units(target, std::u16string(8200, u'a'));
  const auto slots = scan_slots(target);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].offset, 0u);
  EXPECT_EQ(slots[0].slot_length, 8192u);
  EXPECT_EQ(slots[1], (ScannedSlot{16384, 8, u"aaaaaaaa"}));
}

// Scan, translate, write the translations the way sorvane writes slots, scan again: the same
// slots, holding the translations.
TEST(SlotScan, RoundTripGivesBackTheTranslatedTexts) {
  std::vector<std::uint8_t> target = fixture_target();
  const std::vector<std::u16string> translations = {
      u"Datei", u"Bearb", u"Öffnen", u"Мен", u"  Einzug", u"ok\U0001F600", u"Zeile\n1", u"Ende"};
  const auto slots = scan_slots(target, kAll);
  ASSERT_EQ(slots.size(), translations.size());
  std::vector<ScannedSlot> expected;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    sorvane::build_slot_image(translations[i], static_cast<int>(slots[i].slot_length),
                              target.data() + slots[i].offset);
    expected.push_back({slots[i].offset, slots[i].slot_length, translations[i]});
  }
  EXPECT_EQ(scan_slots(target, kAll), expected);
}

// What binary next to a text reads as text stays out of it; 8-bit text is no UTF-16 text.
TEST(SlotScan, LeavesBinaryThatReadsAsTextOutOfATextsStart) {
  struct Case {
    const char* name;
    std::u16string units;  // between U+0000 units
    std::uint32_t scripts;
    std::vector<ScannedSlot> slots;
  };
  const Case cases[] = {
      {"UnitBeforeACapitalWord", u"xSave Game", sorvane::kDefaultScripts, {{4, 9, u"Save Game"}}},
      {"DigitBeforeACapitalWord", u"7Меню", sorvane::kDefaultScripts, {{4, 4, u"Меню"}}},
      {"OpeningQuoteStays",
       u"\u201EWyjdź\u201D",
       sorvane::kDefaultScripts,
       {{2, 7, u"\u201EWyjdź\u201D"}}},
      {"CapitalsStay", u"OK Cancel", sorvane::kDefaultScripts, {{2, 9, u"OK Cancel"}}},
      {"LineOfOneUnitAndBreak",
       u"\u0102\nLoading...",
       sorvane::kDefaultScripts,
       {{6, 10, u"Loading..."}}},
      {"BreaksInsideStay",
       u"Line one\r\nLine two",
       sorvane::kDefaultScripts,
       {{2, 18, u"Line one\r\nLine two"}}},
      {"ControlUnitEnds",
       u"Save\u0007Game",
       sorvane::kDefaultScripts,
       {{2, 4, u"Save"}, {12, 4, u"Game"}}},
      {"UnitOutsideTheScriptsEnds",
       u"Save Game\u0201",
       sorvane::kDefaultScripts,
       {{2, 9, u"Save Game"}}},
      {"EightBitMagic", u"\u4147\u454D\u4144\u4154", sorvane::kAllScripts, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> target;
    append_units(target, std::u16string(1, u'\0'));
    append_units(target, c.units);
    append_units(target, std::u16string(1, u'\0'));
    SlotScanOptions options;
    options.scripts = c.scripts;
    EXPECT_EQ(scan_slots(target, options), c.slots) << c.name;
  }
}

// A slot is written only over text and its padding: the faults a typo makes, on a fixture of
// texts padded with spaces and with U+0000 between binary fields.
TEST(SlotCheck, SafeOnlyOverTextAndItsPadding) {
  std::vector<std::uint8_t> t;
  append_units(t, u"\u0007\u1234");           //  0: binary
  append_units(t, u"New game");               //  4
  append_units(t, std::u16string(4, u'\0'));  // 20: zero padding
  append_units(t, u"\u0013\u8800");           // 28: binary
  append_units(t, u"Options   ");             // 32: space padding
  append_units(t, u"Quit");                   // 52
  append_units(t, std::u16string(2, u'\0'));  // 60
  append_units(t, u"Save as");                // 64
  append_units(t, std::u16string(1, u'\0'));  // 78
  using sorvane::SlotFault;
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint32_t length;
    SlotFault fault;
    std::uint64_t at;
  };
  const Case cases[] = {
      {"TextAndZeroPadding", 4, 12, SlotFault::none, 0},
      {"TextOnly", 4, 8, SlotFault::none, 0},
      {"TextAndSpacePadding", 32, 10, SlotFault::none, 0},
      {"AfterTheSpacePadding", 52, 4, SlotFault::none, 0},
      {"PastTheEndIsGrowth", 64, 100, SlotFault::none, 0},
      {"DecimalLengthIntoBinary", 4, 0x12, SlotFault::not_text, 28},
      {"TwoBytesEarlyOverBinary", 2, 8, SlotFault::not_text, 2},
      {"TwoBytesEarlyOverPadding", 62, 7, SlotFault::no_text, 62},
      {"TwoBytesEarlyOverSpaces", 50, 4, SlotFault::no_text, 50},
      {"OddOffset", 5, 8, SlotFault::odd_offset, 4},
      {"PastThePaddingIntoTheNextText", 32, 12, SlotFault::reaches_next_text, 52},
      {"PastTheZerosIntoTheNextText", 52, 7, SlotFault::reaches_next_text, 64},
      {"StartsInsideAWord", 6, 7, SlotFault::starts_inside_text, 4},
      {"StartsAfterASingleSpace", 74, 2, SlotFault::starts_inside_text, 70},
      {"EndsInsideAWord", 4, 3, SlotFault::ends_inside_text, 10},
      {"ZerosOnly", 20, 4, SlotFault::no_text, 20},
      {"LengthZeroWritesNothing", 0, 0, SlotFault::none, 0},
  };
  for (const Case& c : cases) {
    const sorvane::SlotVerdict verdict = sorvane::check_slot_against_target(t, c.offset, c.length);
    EXPECT_EQ(verdict.fault, c.fault) << c.name;
    if (c.fault != SlotFault::none) {
      EXPECT_EQ(verdict.at, c.at) << c.name;
    }
  }
  // Another script's letters are text only when asked for.
  std::vector<std::uint8_t> han;
  append_units(han, u"\u4E2D\u6587");
  EXPECT_EQ(sorvane::check_slot_against_target(han, 0, 2).fault, SlotFault::not_text);
  EXPECT_TRUE(sorvane::check_slot_against_target(han, 0, 2, sorvane::kHan));
}

TEST(SlotScan, TextUnitsByScript) {
  using sorvane::is_text_unit;
  EXPECT_TRUE(is_text_unit(u'A', 0));
  EXPECT_TRUE(is_text_unit(u' ', 0));
  EXPECT_TRUE(is_text_unit(u'\n', 0));
  EXPECT_TRUE(is_text_unit(u'\u2014', 0));  // em dash: punctuation of every script
  EXPECT_TRUE(is_text_unit(u'\r', 0));
  EXPECT_FALSE(is_text_unit(u'\t', sorvane::kAllScripts));
  EXPECT_FALSE(is_text_unit(u'\u0201', sorvane::kDefaultScripts));  // Latin Extended-B
  EXPECT_TRUE(is_text_unit(u'\u0201', sorvane::kExtended));
  EXPECT_TRUE(is_text_unit(u'\u0142', sorvane::kLatin));  // Polish l with stroke
  EXPECT_FALSE(is_text_unit(u'\0', sorvane::kAllScripts));
  EXPECT_FALSE(is_text_unit(u'\u0410', sorvane::kLatin));
  EXPECT_TRUE(is_text_unit(u'\u0410', sorvane::kCyrillic));
  EXPECT_TRUE(is_text_unit(u'\u4E2D', sorvane::kHan));
  EXPECT_FALSE(is_text_unit(u'\uE000', sorvane::kAllScripts));
  EXPECT_FALSE(is_text_unit(u'\xD800', sorvane::kAllScripts));
  EXPECT_FALSE(is_text_unit(u'\uFEFF', sorvane::kAllScripts));
  EXPECT_FALSE(is_text_unit(u'\u200B', sorvane::kAllScripts));
}

}  // namespace
