/*
 * Tests the string-table reader: line framing, line finding, hex numbers and the at-sign escape
 * notation. parse_string_table splits its input at CR LF and turns each accepted line into an
 * entry holding an offset, a slot length and unescaped text. The parameterised line cases check
 * that result, and also check that the one-pass framing (frame_line given find_line's plain flag)
 * agrees with frame_string_line. find_lines is compared span by span with find_line across 64-byte
 * block edges. read_hex_number, unescape_text and escape_text are checked case by case, and
 * escaping then unescaping must give back each sample byte string.
 */
#include "sorvane/string_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sorvane::escape_text;
using sorvane::parse_string_table;
using sorvane::read_hex_number;
using sorvane::StringEntry;
using sorvane::unescape_text;

// One table line, given without its CR LF; when accepted is false, offset, slot_length and text
// are not checked.
struct LineCase {
  const char* name;
  std::string line;  // without CR LF
  bool accepted;
  std::uint32_t offset;
  // Signed 16 bits, so "-0X1" reads as -1 and "12345" keeps only 0x2345.
  std::int16_t slot_length;
  std::string text;
};

class ParseLine : public testing::TestWithParam<LineCase> {};

TEST_P(ParseLine, YieldsTheEntryOrNothing) {
  const LineCase& c = GetParam();
  // CR LF is appended so the case forms one whole table line; an empty result means the line was
  // rejected.
  const auto entries = parse_string_table(c.line + "\r\n");
  if (!c.accepted) {
    EXPECT_TRUE(entries.empty()) << "offset " << entries[0].offset;
    return;
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].offset, c.offset);
  EXPECT_EQ(entries[0].slot_length, c.slot_length);
  EXPECT_EQ(entries[0].text, c.text);
}

// The planner frames plain lines in one pass; it must agree with the general framing on every
// line, accepted or not.
TEST_P(ParseLine, OnePassFramingAgreesWithTheGeneralOne) {
  const LineCase& c = GetParam();
  // A second line follows, so find_line must stop at the first CR LF: end is the line's length and
  // next lies two bytes past it.
  const std::string table = c.line + "\r\n77$77 \"next\"\r\n";
  const sorvane::LineSpan span = sorvane::find_line(table, 0);
  ASSERT_EQ(span.end, c.line.size());
  EXPECT_EQ(span.next, c.line.size() + 2);
  const auto general = sorvane::frame_string_line(c.line);
  // frame_line relies on the plain flag that find_line reported for this span; both framings must
  // agree on acceptance and, when accepted, on offset, slot length and the still-escaped text.
  const auto fast = sorvane::frame_line(c.line, span.plain);
  ASSERT_EQ(fast.has_value(), general.has_value());
  if (!general) return;
  EXPECT_EQ(fast->offset, general->offset);
  EXPECT_EQ(fast->slot_length, general->slot_length);
  EXPECT_EQ(fast->escaped_text, general->escaped_text);
}

// The cases pin the framing rules: a dollar or blanks separate the two numbers, the text runs from
// the first quote to the last one, trailing spaces are dropped but a tab is not, and a NUL ends
// the line.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseLine,
    testing::Values(
        LineCase{"Plain", "3A0$20 \"Menu\"", true, 0x3A0, 0x20, "Menu"},
        LineCase{"SecondDollarIgnored", "10$8$77 \"Hi\"", true, 0x10, 8, "Hi"},
        LineCase{"SpaceSeparated", "10 8 \"Hi\"", true, 0x10, 8, "Hi"},
        LineCase{"TwoDollarsInARow", "10$$8 \"Hi\"", true, 0x10, 8, "Hi"},
        LineCase{"EmptyText", "10$8 \"\"", false, 0, 0, ""},
        LineCase{"SingleQuote", "10$8 \"Hi", false, 0, 0, ""},
        LineCase{"NoQuote", "10$8 Hi", false, 0, 0, ""},
        LineCase{"NoSpace", "10$8", false, 0, 0, ""},
        LineCase{"NoSpaceButQuotes", "10$8\"Hi\"", false, 0, 0, ""},
        LineCase{"TrailingSpacesIgnored", "10$8 \"Hi\"   ", true, 0x10, 8, "Hi"},
        LineCase{"TrailingTabIsText", "10$8 \"Hi\"\t", true, 0x10, 8, "Hi"},
        LineCase{"LeadingSpaceKeepsDollars", " 10$8 \"Hi\"", false, 0, 0, ""},
        LineCase{"LeadingSpaceThenNumbers", " 10 8 \"Hi\"", true, 0x10, 8, "Hi"},
        LineCase{"Escapes", "0$10 \"a@@b@0Ac\"", true, 0, 0x10, "a@b\nc"},
        LineCase{"EscapedNulEndsText", "0$10 \"ab@00cd\"", true, 0, 0x10, "ab"},
        LineCase{"InnerQuotesBelongToText", "0$10 \"say \"hi\" now\"", true, 0, 0x10,
                 "say \"hi\" now"},
        LineCase{"TextAfterClosingQuoteIgnored", "0$10 x\"Hi\"y", true, 0, 0x10, "Hi"},
        LineCase{"EmptyLine", "", false, 0, 0, ""},
        LineCase{"SpacesOnly", "     ", false, 0, 0, ""},
        LineCase{"OneNumberOnly", "10$ \"Hi\"", false, 0, 0, ""},
        LineCase{"NotHex", "G0$8 \"Hi\"", false, 0, 0, ""},
        LineCase{"PrefixAndSign", "0x10$-0X1 \"Hi\"", true, 0x10, -1, "Hi"},
        LineCase{"OffsetKeepsLastEightDigits", "123456789$8 \"Hi\"", true, 0x23456789, 8, "Hi"},
        LineCase{"SlotKeepsLastFourDigits", "0$12345 \"Hi\"", true, 0, 0x2345, "Hi"},
        LineCase{"HighOffset", "FFFFFFFE$1 \"Hi\"", true, 0xFFFFFFFE, 1, "Hi"},
        LineCase{"NulEndsLine", std::string("10$8 \"Hi\"\0junk", 14), true, 0x10, 8, "Hi"},
        LineCase{"NulBeforeClosingQuote", std::string("10$8 \"Hi\0\"", 10), false, 0, 0, ""},
        LineCase{"HighBytesKept", "0$8 \"\xC0\xFF\x80\"", true, 0, 8, "\xC0\xFF\x80"},
        LineCase{"LoneCrAndLfAreText", "0$8 \"a\rb\nc\"", true, 0, 8, "a\rb\nc"},
        LineCase{"OneByteText", "0$8 \"x\"", true, 0, 8, "x"},
        LineCase{"QuoteOnlyAfterTrailingSpaces", "0$8 \"   ", false, 0, 0, ""},
        LineCase{"LastQuoteBeforeTrailingText", "0$8 \"ab\" c", true, 0, 8, "ab"},
        LineCase{"NumbersRunIntoText", "0$8x \"ab\"", true, 0, 8, "ab"},
        LineCase{"DollarWithoutSecondNumber", "7$ \"ab\"", false, 0, 0, ""},
        LineCase{"LongerThanOneBlock", "ABCDEF$1F \"0123456789abcdef0123456789\"", true, 0xABCDEF,
                 0x1F, "0123456789abcdef0123456789"}),
    [](const testing::TestParamInfo<LineCase>& p) { return std::string(p.param.name); });

TEST(ParseTable, SplitsAtCrLfOnlyAndReadsTheTailAsALine) {
  const auto entries = parse_string_table(
      "1$2 \"a\"\r\n"
      "bad line\r\n"
      "\r\n"
      "2$3 \"b\rc\"\n3$4 \"d\"\r\n"  // a lone LF does not end a line: last quote wins
      "4$5 \"tail\"");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].offset, 1u);
  EXPECT_EQ(entries[1].offset, 2u);
  // A lone LF ends nothing, so this line runs on to the next CR LF, and its text reaches the last
  // quote on that line, taking the following entry with it.
  EXPECT_EQ(entries[1].text, "b\rc\"\n3$4 \"d");
  EXPECT_EQ(entries[2].offset, 4u);
  EXPECT_EQ(entries[2].text, "tail");

  EXPECT_TRUE(parse_string_table("").empty());
  EXPECT_TRUE(parse_string_table("\r\n\r\n").empty());
  // Without any CR LF the whole input is read as one line.
  EXPECT_EQ(parse_string_table("0$1 \"x\"").size(), 1u);  // no CR LF at all: one line
}

TEST(ParseTable, HandlesLinesAndTextsBeyondAnyFixedBuffer) {
  const std::string text(100000, 'x');
  // A 100000-byte text in one line must come through whole.
  const auto entries = parse_string_table("0$2000 \"" + text + "\"\r\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, text);
}

// The planner finds the lines of a whole read at once, sixty-four bytes at a time.
TEST(FindLines, EndsEachLineAtItsOwnCrLf) {
  // A lone CR, a lone LF, CR CR LF, a line that starts with LF, an at sign, a tail.
  const std::string text = "a\rb\nc\r\r\n\nd@\r\ne\r\ntail";
  std::vector<sorvane::LineSpan> lines;
  // The result, 16, is where the unterminated "tail" begins; spans end at the CR of CR CR LF (6,
  // next 8), after the at sign (11, next 13) and after "e" (14, next 16).
  EXPECT_EQ(sorvane::find_lines(text, 0, lines), 16u);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].end, 6u);
  EXPECT_EQ(lines[0].next, 8u);
  EXPECT_EQ(lines[1].end, 11u);
  EXPECT_FALSE(lines[1].plain);
  EXPECT_EQ(lines[2].end, 14u);
  EXPECT_TRUE(lines[2].plain);
  EXPECT_TRUE(lines[0].plain);
  // A CR before the start belongs to the line before: the LF at the start ends nothing.
  lines.clear();
  // Starting at 1, the LF there pairs with the CR at 0 before the start, so the first line runs
  // from 1 to the CR at 3 and next is 5.
  EXPECT_EQ(sorvane::find_lines("\r\nx\r\n", 1, lines), 5u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].end, 3u);
}

// Line by line the same spans as find_line, with CR LF, marks and line starts at every place
// around a block's edge, and lines longer than a block.
TEST(FindLines, AgreesWithFindLineAcrossBlockEdges) {
  // split places a CR LF at every spot from 56 to 71 around the 64-byte edge, with a second CR LF
  // 64 bytes later; mark drops an at sign, a NUL or a harmless x every 7 bytes, and may overwrite
  // one of the CR LF bytes.
  for (std::size_t split = 56; split < 72; ++split) {
    for (std::size_t mark = 0; mark < 140; mark += 7) {
      for (const char m : {'@', '\0', 'x'}) {
        std::string text(200, 'a');
        text[split] = '\r';
        text[split + 1] = '\n';
        text[split + 65] = '\r';  // a line of 64 bytes after it
        text[split + 66] = '\n';
        text[mark] = m;
        text[130] = '\n';  // a lone LF
        // Starting at 3 shifts the text against the blocks.
        for (const std::size_t start : {std::size_t{0}, std::size_t{3}}) {
          std::vector<sorvane::LineSpan> lines;
          const std::size_t rest = sorvane::find_lines(text, start, lines);
          std::size_t at = start;
          for (const sorvane::LineSpan& got : lines) {
            const sorvane::LineSpan want = sorvane::find_line(text, at);
            ASSERT_EQ(got.end, want.end) << split << " " << mark << " " << start;
            ASSERT_EQ(got.next, want.next);
            ASSERT_EQ(got.plain, want.plain) << split << " " << mark << " " << int(m);
            at = got.next;
          }
          // The returned rest must be the next of the last span, and find_line from there must run
          // to the end, so no CR LF after it went unreported.
          EXPECT_EQ(rest, at);
          EXPECT_EQ(sorvane::find_line(text, at).end, text.size()) << "a CR LF was missed";
        }
      }
    }
  }
}

// value is the 32-bit number read; end is the index just past its last character.
struct NumberCase {
  const char* input;
  bool read;
  std::uint32_t value;
  std::size_t end;
};

// Blanks and a sign or 0x prefix are skipped, a minus wraps modulo 2^32, only the last eight
// digits are kept, and a prefix with no digit after it reads nothing.
TEST(ReadHexNumber, FollowsTheNumberRules) {
  const NumberCase cases[] = {
      {"3A0", true, 0x3A0, 3},
      {"ff", true, 0xFF, 2},
      {" \t\r\n\v\f1", true, 1, 7},
      {"+1F", true, 0x1F, 3},
      {"-1", true, 0xFFFFFFFF, 2},
      {"-0x10", true, 0xFFFFFFF0, 5},
      {"0x1g", true, 1, 3},
      {"0XAB", true, 0xAB, 4},
      {"0", true, 0, 1},
      {"00x5", true, 0, 2},
      {"123456789", true, 0x23456789, 9},
      {"0x", false, 0, 0},
      {"0xg", false, 0, 0},
      {"+", false, 0, 0},
      {"-x", false, 0, 0},
      {"- 1", false, 0, 0},
      {"", false, 0, 0},
      {"   ", false, 0, 0},
      {"$1", false, 0, 0},
  };
  for (const NumberCase& c : cases) {
    const auto number = read_hex_number(c.input, 0);
    ASSERT_EQ(number.has_value(), c.read) << c.input;
    if (number) {
      EXPECT_EQ(number->value, c.value) << c.input;
      EXPECT_EQ(number->end, c.end) << c.input;
    }
  }
  // These positions count as blanks, so each "$" is skipped like a space: the first read gives 5,
  // and reading on from its end gives 6.
  const std::size_t blanks[] = {0, 3};
  const auto behind_blanks = read_hex_number("$ 5$6", 0, blanks);
  ASSERT_TRUE(behind_blanks);
  EXPECT_EQ(behind_blanks->value, 5u);
  const auto second = read_hex_number("$ 5$6", behind_blanks->end, blanks);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->value, 6u);
}

// An at sign followed by two characters is read as one hex byte from that pair; a doubled at sign
// gives one at sign, and a pair without a digit gives a question mark.
TEST(UnescapeText, DecodesTheNotation) {
  const std::pair<std::string, std::string> cases[] = {
      {"a@@b@0Ac", "a@b\nc"},
      {"@1f@C0@c0", std::string("\x1F\xC0\xC0")},
      {"@5Zq", "\x05q"},  // the pair is consumed whole, digit or not
      {"@ 5", "\x05"},
      {"@-1", "\xFF"},
      {"@+A", "\x0A"},
      {"ab@C", "abC"},    // an at sign with one byte after it stands for nothing
      {"ab@", "ab"},      // a final lone at sign is dropped
      {"@@@", "@"},       // the pair, then a lone at sign
      {"ab@00cd", "ab"},  // a decoded NUL ends the text
      {"@G1x", "?x"},     // no digit in the pair: consumed, a question mark
      {"@0xy", "?y"},
      {"@ Gx", "?x"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(unescape_text(input), expected) << input;
  }
}

TEST(EscapeText, EncodesAtSignsAndControlBytes) {
  // An at sign is doubled and bytes below 0x20 become an at sign plus two uppercase hex digits;
  // space, 0x7F and high bytes stay as they are, and a NUL ends the text.
  EXPECT_EQ(escape_text("50%@\x0D"), "50%@@@0D");
  EXPECT_EQ(escape_text("\x01\x09\x1A\x1F \x7F\xC0\xFF"), "@01@09@1A@1F \x7F\xC0\xFF");
  EXPECT_EQ(escape_text(std::string("ab\0cd", 5)), "ab");
}

TEST(EscapeText, UnescapeGivesEveryByteStringBack) {
  std::string all;
  // Bytes 1 to 255 only, since escaping stops at a NUL.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  // At signs next to hex-like text must survive the round trip unchanged.
  const std::string samples[] = {all, "@", "@@", "@0A", "@@0A", "x@", "@C", "abc@"};
  for (const std::string& s : samples) {
    EXPECT_EQ(unescape_text(escape_text(s)), s) << s;
  }
}

}  // namespace
