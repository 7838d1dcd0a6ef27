/*
 * Checks the UTF-16LE slot scanner against hand-built byte arrays: what `scan_slots` returns for a
 * fixture mixing padded texts with binary units, how runs of spaces split slots, and what the
 * `min_units`, `scripts` and `odd_offsets` options change. The streaming `SlotScanner` is fed the
 * fixture in pieces and must give the same slots as the one-call scan. A round trip writes
 * translations with `build_slot_image` and scans again. `is_text_unit` is checked unit by unit.
 * `fixture_target` and `kFixtureSlots` are the shared input and expected result of several tests.
 */
#include "sorvane/slot_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvane/insertion.h"

namespace {

using sorvane::scan_slots;
using sorvane::ScannedSlot;
using sorvane::SlotScanOptions;

// Writes each unit low byte first, so the bytes are UTF-16LE: u'A' (0x0041) becomes 41 00, and a
// surrogate pair is written as its two units in order.
void append_units(std::vector<std::uint8_t>& bytes, std::u16string_view units) {
  for (const char16_t u : units) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
}

// Space-padded and zero-padded slots with binary fields between them.
std::vector<std::uint8_t> fixture_target() {
  // The trailing offsets are byte offsets, two bytes per unit: the 16 units of "File    Edit    "
  // start at 4 and end at 36, where the next piece begins.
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

// Each entry is a byte offset, a slot length in units and the text without its padding. Trailing
// spaces count in the length ("File    " gives 8) but zero units do not ("Open file" is 9, not
// 12). The pair at 106 counts as two units: a, pair, b and one space make 5. The binary pieces at
// 0, 36, 104 and 134 and the 2-unit "OK" at 82 give no entry.
const std::vector<ScannedSlot> kFixtureSlots = {
    {4, 8, u"File"},      {20, 8, u"Edit"},          {40, 9, u"Open file"},  {68, 6, u"Меню"},
    {88, 8, u"  Indent"}, {106, 5, u"a\U0001F600b"}, {118, 8, u"Line\none"}, {136, 4, u"Tail"},
};

TEST(SlotScan, SplitsPaddedSlotsAndLeavesBinaryOut) {
  EXPECT_EQ(scan_slots(fixture_target()), kFixtureSlots);
}

struct SplitCase {
  const char* name;
  std::u16string units;  // followed by U+0000
  std::vector<ScannedSlot> slots;
};

class SlotScanSplit : public testing::TestWithParam<SplitCase> {};

// One zero unit is appended after each case's units so that the last text in it is closed by the
// zero.
TEST_P(SlotScanSplit, TwoSpacesBeforeTextStartANewSlot) {
  std::vector<std::uint8_t> target;
  append_units(target, GetParam().units);
  append_units(target, std::u16string(1, u'\0'));
  EXPECT_EQ(scan_slots(target), GetParam().slots);
}

// In TwoSpaces the two spaces after "Yes" pad its slot to 5 units, and "Cancel" begins a new slot
// at byte 10 (unit 5) with its own two spaces, 8 units in all. A single space inside "Save as
// file" keeps it one slot; spaces or line feeds alone make no slot.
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

// Of the fixture's slots only "Open file" has 9 units; the 8-unit slots are dropped as well, so
// the slot length, not the text length, is what the minimum is compared with.
TEST(SlotScan, KeepsSlotsOfTheMinimumLength) {
  SlotScanOptions options;
  options.min_units = 9;
  EXPECT_EQ(scan_slots(fixture_target(), options),
            (std::vector<ScannedSlot>{{40, 9, u"Open file"}}));
}

// With Latin only, the Cyrillic slot at 68 and the slot at 106 that holds a surrogate pair are
// left out; the others stay with the same offsets and lengths.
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

// The leading zero byte puts "Hello" at byte 1, so every even-offset unit is made of the high byte
// of one character and the low byte of the next.
TEST(SlotScan, FindsTextAtOddOffsetsOnlyWhenAsked) {
  std::vector<std::uint8_t> target = {0x00};
  append_units(target, u"Hello");
  append_units(target, std::u16string(2, u'\0'));
  SlotScanOptions options;
  options.scripts = sorvane::kLatin;  // the even reading of ASCII text looks like Han
  EXPECT_EQ(scan_slots(target, options), std::vector<ScannedSlot>{});
  // With odd offsets allowed, the slot is reported at its true byte offset 1.
  options.odd_offsets = true;
  EXPECT_EQ(scan_slots(target, options), (std::vector<ScannedSlot>{{1, 5, u"Hello"}}));
}

// Pieces of 1 and 3 bytes cut units in half across `feed` calls, so the scanner has to carry a
// half unit over to the next call; `finish` returns all slots once the input is complete.
TEST(SlotScan, GivesTheSameSlotsWhateverPiecesItIsFed) {
  const std::vector<std::uint8_t> target = fixture_target();
  for (const std::size_t piece : {1, 3, 7}) {
    sorvane::SlotScanner scanner(SlotScanOptions{});
    for (std::size_t at = 0; at < target.size(); at += piece) {
      scanner.feed(std::span(target).subspan(at, std::min(piece, target.size() - at)));
    }
    EXPECT_EQ(scanner.finish(), kFixtureSlots) << piece;
  }
}

// 8200 units with no padding: the first slot stops at 8192 units (16384 bytes), and the remaining
// 8 units form a second slot starting at byte 16384.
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
  // Each translation is no longer than its slot ("Мен" takes 3 of 6 units, "ok" plus a pair takes
  // 4 of 5), so `build_slot_image` can write it in place at the slot's offset; the rescan must
  // read the written padding back as padding and give the same offsets and lengths.
  std::vector<std::uint8_t> target = fixture_target();
  const std::vector<std::u16string> translations = {
      u"Datei", u"Bearb", u"Öffnen", u"Мен", u"  Einzug", u"ok\U0001F600", u"Zeile\n1", u"Ende"};
  const auto slots = scan_slots(target);
  ASSERT_EQ(slots.size(), translations.size());
  std::vector<ScannedSlot> expected;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    sorvane::build_slot_image(translations[i], static_cast<int>(slots[i].slot_length),
                              target.data() + slots[i].offset);
    expected.push_back({slots[i].offset, slots[i].slot_length, translations[i]});
  }
  EXPECT_EQ(scan_slots(target), expected);
}

// A mask of 0 still accepts ASCII letters, space, line feed and the em dash here, while tab,
// U+0000, private use, a lone surrogate, U+FEFF and U+200B are rejected even with every script
// allowed.
TEST(SlotScan, TextUnitsByScript) {
  using sorvane::is_text_unit;
  EXPECT_TRUE(is_text_unit(u'A', 0));
  EXPECT_TRUE(is_text_unit(u' ', 0));
  EXPECT_TRUE(is_text_unit(u'\n', 0));
  EXPECT_TRUE(is_text_unit(u'\u2014', 0));  // em dash: punctuation of every script
  EXPECT_FALSE(is_text_unit(u'\t', sorvane::kAllScripts));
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
