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

// Each edge of a slot against each kind of unit on either side of it: only binary under the slot
// and letters on both sides of an edge are faults; a blank slot takes a text.
TEST(SlotCheck, VerdictOfEachKindOfUnitOnEachSideOfAnEdge) {
  using sorvane::SlotFault;
  struct Case {
    const char* name;
    std::u16string before;  // the units before the slot
    std::u16string slot;
    std::u16string after;  // the units after it
    SlotFault fault;
    std::uint32_t scripts = sorvane::kDefaultScripts;
    sorvane::SlotEdges edges = {};
  };
  const std::u16string bin = u"\u0007\u1234";
  const Case cases[] = {
      // The start: what stands before the slot, what the slot starts with.
      {"LetterThenLetter", bin + u"ab", u"cdef", bin, SlotFault::starts_inside_word},
      {"LetterThenCapitalisedWord", bin + u"ab", u"Menu", bin, SlotFault::none},
      {"SmallLetterThenCapitals", bin + u"ab", u"OK", bin, SlotFault::none},
      {"CapitalThenCapitals", bin + u"AB", u"OK", bin, SlotFault::starts_inside_word},
      {"OneLetterAfterBinary", bin + u"x", u"menu", bin, SlotFault::none},
      {"TwoLettersAfterBinary", bin + u"xy", u"menu", bin, SlotFault::starts_inside_word},
      {"OneLetterBeforeBinary", bin, u"menu", u"x" + bin, SlotFault::none},
      {"OneLetterAfterZero", std::u16string(1, u'\0') + u"x", u"menu", bin,
       SlotFault::starts_inside_word},
      {"SpaceThenLetter", u"ab ", u"menu", bin, SlotFault::none},
      {"ZeroThenLetter", u"ab" + std::u16string(1, u'\0'), u"menu", bin, SlotFault::none},
      {"BinaryThenLetter", bin, u"menu", bin, SlotFault::none},
      {"SurrogateThenLetter", u"ab\xD95F", u"menu", bin, SlotFault::none},
      {"LetterThenSpace", bin + u"ab", u" menu", bin, SlotFault::none},
      {"LetterThenZero", bin + u"ab", std::u16string(4, u'\0'), bin, SlotFault::none},
      {"LetterThenBinary", bin + u"ab", u"\u0007enu", bin, SlotFault::not_text},
      {"LetterThenSurrogate", bin + u"ab",
       u"\xDC00"
       u"enu",
       bin, SlotFault::not_text},
      {"LetterThenHalfAPair", bin + u"ab",
       u"\xDC00"
       u"enu",
       bin, SlotFault::not_text, sorvane::kAllScripts},
      {"VouchedStart",
       bin + u"ab",
       u"cdef",
       bin,
       SlotFault::none,
       sorvane::kDefaultScripts,
       {.vouched_start = true}},
      // The end: what the slot ends with, what stands after it.
      {"LetterThenLetterAfter", bin, u"menu", u"xy", SlotFault::ends_inside_word},
      {"LetterThenCapitalisedWordAfter", bin, u"menu", u"Next", SlotFault::none},
      {"LetterThenSpaceAfter", bin, u"menu", u" next", SlotFault::none},
      {"LetterThenZeroAfter", bin, u"menu", std::u16string(1, u'\0'), SlotFault::none},
      {"LetterThenBinaryAfter", bin, u"menu", bin, SlotFault::none},
      {"LetterThenSurrogateAfter", bin, u"menu",
       u"\xD95F"
       u"x",
       SlotFault::none},
      {"SpaceThenLetterAfter", bin, u"men ", u"xy", SlotFault::none},
      {"ZeroThenLetterAfter", bin, u"me" + std::u16string(2, u'\0'), u"xy", SlotFault::none},
      {"HalfAPairAtTheEnd", bin, u"me\xD83D", u"\xDE00", SlotFault::not_text, sorvane::kAllScripts},
      {"WholePair", bin, u"me\xD83D\xDE00", bin, SlotFault::none, sorvane::kAllScripts},
      {"VouchedEnd",
       bin,
       u"menu",
       u"xy",
       SlotFault::none,
       sorvane::kDefaultScripts,
       {.vouched_end = true}},
      // Inside: padding alone is a blank slot; line breaks are text; controls are not.
      {"BlankOfSpaces", u"ab", u"    ", u"cd", SlotFault::none},
      {"BlankOfZeros", bin, std::u16string(4, u'\0'), bin, SlotFault::none},
      {"TwoTextsAndPadding", bin, u"ab  cd", bin, SlotFault::none},
      {"LineBreak", bin, u"a\r\nb", bin, SlotFault::none},
      {"Tab", bin, u"a\tb", bin, SlotFault::not_text},
      {"Noncharacter", bin, u"ab\uFFFE", bin, SlotFault::not_text},
      {"AnotherScript", bin, u"\u4E2D\u6587", bin, SlotFault::not_text},
      {"AnotherScriptAsked", bin, u"\u4E2D\u6587", bin, SlotFault::none, sorvane::kHan},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> t;
    append_units(t, c.before + c.slot + c.after);
    const sorvane::SlotVerdict verdict = sorvane::check_slot_against_target(
        t, 2 * c.before.size(), static_cast<std::uint32_t>(c.slot.size()), c.scripts, c.edges);
    EXPECT_EQ(verdict.fault, c.fault) << c.name;
  }
}

TEST(SlotCheck, OddOffsetsPastTheEndAndLengthZero) {
  std::vector<std::uint8_t> t;
  append_units(t, u"\u0007New game\u0007");
  using sorvane::SlotFault;
  EXPECT_EQ(sorvane::check_slot_against_target(t, 5, 4).fault, SlotFault::odd_offset);
  EXPECT_EQ(sorvane::check_slot_against_target(t, 5, 4).at, 4u);
  t.erase(t.end() - 2, t.end());
  EXPECT_TRUE(sorvane::check_slot_against_target(t, 2, 100));  // past the end is growth
  EXPECT_TRUE(sorvane::check_slot_against_target(t, 0, 0));    // writes nothing
}

// A slot is judged against what the kit wrote over: a translation that fills its slot is not
// taken for a word the next slot cuts.
TEST(SlotCheck, JudgesAgainstTheBytesBeforeAnEarlierWrite) {
  std::vector<std::uint8_t> now;
  append_units(now, u"\u0007fichiersedition\u0007");
  std::vector<std::uint8_t> before_bytes;
  append_units(before_bytes, u"file    ");
  const sorvane::EarlierBytes earlier[] = {{2, before_bytes}};
  EXPECT_EQ(sorvane::check_slot_against_target(now, 18, 7).fault,
            sorvane::SlotFault::starts_inside_word);
  EXPECT_TRUE(sorvane::check_slot_against_target(sorvane::SlotGround(now, earlier), 18, 7));
}

// Whatever the scan finds in a file, checked against that file, is never refused, and the zero
// units after a text are counted as room.
TEST(SlotCheck, TheScansSlotsPassTheCheck) {
  std::uint32_t state = 12345;
  const auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  const std::u16string words[] = {u"menu",   u"Back", u"OK",    u"Options", u"режим",
                                  u"Ελλάδα", u"a b",  u"Video", u"Cancel"};
  for (int file = 0; file < 20; ++file) {
    std::vector<std::uint8_t> t;
    for (int i = 0; i < 300; ++i) {
      switch (next() % 4) {
        case 0: {  // binary, any unit
          const std::size_t n = 1 + next() % 4;
          for (std::size_t k = 0; k < n; ++k) {
            append_units(t, std::u16string(1, static_cast<char16_t>(next() & 0xFFFF)));
          }
          break;
        }
        case 1:  // a text padded with spaces
          append_units(t, words[next() % 9] + std::u16string(next() % 4, u' '));
          break;
        case 2:  // a text padded with zeros
          append_units(t, words[next() % 9] + std::u16string(1 + next() % 4, u'\0'));
          break;
        default:  // two texts side by side
          append_units(t, words[next() % 9] + u"  " + words[next() % 9]);
          break;
      }
    }
    for (const std::uint32_t scripts :
         {sorvane::kDefaultScripts, std::uint32_t{sorvane::kAllScripts}}) {
      for (const ScannedSlot& slot : scan_slots(t, {.min_units = 1, .scripts = scripts})) {
        EXPECT_TRUE(sorvane::check_slot_against_target(t, slot.offset, slot.slot_length, scripts))
            << "file " << file << " slot at " << slot.offset;
        EXPECT_EQ(slot.zero_units,
                  sorvane::zero_units_after(t, slot.offset + 2 * std::uint64_t{slot.slot_length}));
      }
    }
  }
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
