/*
 * Tests the table checker and the strict table reader. check_table reads a string table the way
 * sorvane does and, against a target size in bytes, reports which lines fit, are cut, skipped,
 * misread, past the end or overlapping, plus the encoding and line ends it saw. format_finding and
 * format_summary turn that report into text. read_table_strict reads the same table into entries
 * and refuses, as problems, any line sorvane would skip or read other than written.
 */
#include "sorvane/table_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sorvane::check_table;
using sorvane::LineEnds;
using sorvane::read_table_strict;
using sorvane::TableEncodingNote;
using sorvane::TableReport;

// The three leading bytes that make check_table report utf8_with_mark and make read_table_strict
// set has_mark.
const std::string kMark = "\xEF\xBB\xBF";

// Formats the findings in report order, so comparing the whole vector also checks their order.
std::vector<std::string> finding_lines(const TableReport& report) {
  std::vector<std::string> lines;
  for (const auto& finding : report.findings) lines.push_back(sorvane::format_finding(finding));
  return lines;
}

// A Windows-1251 table with one line of every kind, against a target of 64 bytes.
TEST(CheckTable, ReportsEveryLineSorvaneWouldMisread) {
  const std::string long_text(64, 'a');
  const std::string table =
      "0$4 \"Menu\"\r\n"              // 1 fit
      "8$3 \"Settings\"\r\n"          // 2 cut
      "10$8\r\n"                      // 3
      "10$8 Hi\r\n"                   // 4
      "10$8 \"Hi\r\n"                 // 5
      "10$8 \"\"\r\n"                 // 6
      "10$8 \x93Hi\x94\r\n"           // 7 curly quotes, Windows-1251
      "ZZ$8 \"Hi\"\r\n"               // 8
      "-10$4 \"abc\"\r\n"             // 9
      "123456789$4 \"abc\"\r\n"       // 10
      "20$10004 \"abcd\"\r\n"         // 11 read as slot 4
      "30$12345 \"x\"\r\n"            // 12
      "30$-4 \"x\"\r\n"               // 13
      "30$2001 \"x\"\r\n"             // 14
      "\r\n"                          // 15 blank
      "38$4 \"Ok\"\r\n"               // 16 fit
      "3A$2 \"ab\"\r\n"               // 17 fit, inside line 16's slot
      "3C$4 \"Far\"\r\n"              // 18 4 bytes past the end
      "0$4 \"\xCC\xE5\xED\xFE\"\r\n"  // 19 fit, line 1's slot again
      "44$2 \"" +
      long_text + "\"";  // 20 no line end: a line of its own
  const TableReport report = check_table(table, 64);

  EXPECT_EQ(report.encoding, TableEncodingNote::windows_1251);
  EXPECT_EQ(report.line_ends, LineEnds::crlf);
  const std::vector<std::string> expected = {
      "line 2: cut: 5 units over the slot of 3: 8$3 \"Settings\"",
      "line 3: skipped: no space before the text: 10$8",
      "line 4: skipped: no opening quote: 10$8 Hi",
      "line 5: skipped: no closing quote: 10$8 \"Hi",
      "line 6: skipped: empty text: 10$8 \"\"",
      "line 7: skipped: curly quotes \xE2\x80\x9C \xE2\x80\x9D instead of \": "
      "10$8 \xE2\x80\x9CHi\xE2\x80\x9D",
      "line 8: skipped: numbers missing: ZZ$8 \"Hi\"",
      "line 9: misread: minus sign in offset -10, read as FFFFFFF0: -10$4 \"abc\"",
      "line 9: past the end: the slot ends 4,294,967,224 bytes past the end of the target: "
      "-10$4 \"abc\"",
      "line 10: misread: offset 123456789 has more than 8 significant hex digits, read as "
      "23456789: 123456789$4 \"abc\"",
      "line 10: past the end: the slot ends 591,750,993 bytes past the end of the target: "
      "123456789$4 \"abc\"",
      "line 11: misread: slot length 10004 has more than 4 significant hex digits, read as 4: "
      "20$10004 \"abcd\"",
      "line 12: misread: slot length 12345 has more than 4 significant hex digits, read as "
      "2345: 30$12345 \"x\"",
      "line 12: skipped: slot length 2345 out of range (hex 0 to 2000): 30$12345 \"x\"",
      "line 13: misread: minus sign in slot length -4, read as FFFC: 30$-4 \"x\"",
      "line 13: skipped: slot length FFFC out of range (hex 0 to 2000): 30$-4 \"x\"",
      "line 14: skipped: slot length 2001 out of range (hex 0 to 2000): 30$2001 \"x\"",
      "line 17: overlaps the slot of line 16: 3A$2 \"ab\"",
      "line 18: past the end: the slot ends 4 bytes past the end of the target: 3C$4 \"Far\"",
      "line 18: overlaps the slot of line 17: 3C$4 \"Far\"",
      "line 19: overlaps the slot of line 1: 0$4 \"\xD0\x9C\xD0\xB5\xD0\xBD\xD1\x8E\"",
      "line 20: cut: 62 units over the slot of 2: 44$2 \"" + std::string(54, 'a') + "...",
      "line 20: past the end: the slot ends 8 bytes past the end of the target: 44$2 \"" +
          std::string(54, 'a') + "...",
  };
  EXPECT_EQ(finding_lines(report), expected);
  EXPECT_EQ(report.growth, 4294967224u);
  EXPECT_EQ(sorvane::format_summary(report),
            "20 lines: 4 fit, 1 cut, 9 skipped, 2 past the end, 3 misread, 1 blank; "
            "3 overlap an earlier line");
  EXPECT_FALSE(report.clean());
}

// A UTF-8 table: texts are counted in UTF-16 code units and must be valid UTF-8.
TEST(CheckTable, ReadsATableWithTheMarkAsUtf8) {
  const std::string table = kMark +
                            "0$4 \xE2\x80\x9CHi\xE2\x80\x9D\r\n"
                            "0$4 \"@FF\"\r\n"
                            "8$2 \"a\xF0\x9F\x98\x80"
                            "b\"\r\n"  // a, a surrogate pair, b
                            "10$4 \"\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB\"\r\n"
                            "18$2 \"a\xFF"
                            "b\"\r\n";
  const TableReport report = check_table(table, 64);
  EXPECT_EQ(report.encoding, TableEncodingNote::utf8_with_mark);
  const std::vector<std::string> expected = {
      "line 1: skipped: curly quotes \xE2\x80\x9C \xE2\x80\x9D instead of \": "
      "0$4 \xE2\x80\x9CHi\xE2\x80\x9D",
      "line 2: skipped: text is not valid UTF-8: 0$4 \"@FF\"",
      "line 3: cut: 2 units over the slot of 2: 8$2 \"a\xF0\x9F\x98\x80"
      "b\"",
      "line 5: skipped: text is not valid UTF-8: 18$2 \"a\xEF\xBF\xBD"
      "b\"",
  };
  EXPECT_EQ(finding_lines(report), expected);
  EXPECT_EQ(sorvane::format_summary(report), "5 lines: 1 fit, 1 cut, 3 skipped, 0 past the end");
}

// One whole-table case; name becomes the test's suffix through the lambda passed to
// INSTANTIATE_TEST_SUITE_P.
struct WholeTableCase {
  const char* name;
  std::string table;
  TableEncodingNote encoding;
  LineEnds line_ends;
  const char* summary;
  bool clean;
};

class CheckWholeTable : public testing::TestWithParam<WholeTableCase> {};

TEST_P(CheckWholeTable, NamesItsEncodingAndLineEnds) {
  const WholeTableCase& c = GetParam();
  // A 1024-byte target: 0x3F8 plus 4 units of 2 bytes ends exactly at 1024 and still fits.
  const TableReport report = check_table(c.table, 1024);
  EXPECT_EQ(report.encoding, c.encoding);
  EXPECT_EQ(report.line_ends, c.line_ends);
  EXPECT_EQ(sorvane::format_summary(report), c.summary);
  EXPECT_EQ(report.clean(), c.clean);
}

// clean() is false for mixed line ends and for an overlap even when every line fits, as Mixed and
// SameSlotTwice show, and true for an empty table.
INSTANTIATE_TEST_SUITE_P(
    Tables, CheckWholeTable,
    testing::Values(
        WholeTableCase{"Clean", "0$4 \"Menu\"\r\n", TableEncodingNote::windows_1251, LineEnds::crlf,
                       "1 line: 1 fit, 0 cut, 0 skipped, 0 past the end", true},
        WholeTableCase{"NoLineEnd", "0$4 \"Menu\"", TableEncodingNote::windows_1251, LineEnds::none,
                       "1 line: 1 fit, 0 cut, 0 skipped, 0 past the end", true},
        WholeTableCase{"Empty", "", TableEncodingNote::windows_1251, LineEnds::none,
                       "0 lines: 0 fit, 0 cut, 0 skipped, 0 past the end", true},
        // sorvane reads an LF table as one line whose text runs from the first quote to the last.
        WholeTableCase{"LfOnlyIsOneLine", "0$4 \"Menu\"\n8$4 \"Edit\"\n",
                       TableEncodingNote::windows_1251, LineEnds::lf_only,
                       "1 line: 0 fit, 1 cut, 0 skipped, 0 past the end", false},
        WholeTableCase{"Mixed", "0$4 \"Menu\"\r\n8$4 \"Edit\"\n", TableEncodingNote::windows_1251,
                       LineEnds::mixed, "2 lines: 2 fit, 0 cut, 0 skipped, 0 past the end", false},
        // Without the mark the UTF-8 bytes of Меню are 8 single-byte characters.
        WholeTableCase{"Utf8WithoutMark", "0$4 \"\xD0\x9C\xD0\xB5\xD0\xBD\xD1\x8E\"\r\n",
                       TableEncodingNote::utf8_without_mark, LineEnds::crlf,
                       "1 line: 0 fit, 1 cut, 0 skipped, 0 past the end", false},
        WholeTableCase{"Utf8WithMark", kMark + "0$4 \"\xD0\x9C\xD0\xB5\xD0\xBD\xD1\x8E\"\r\n",
                       TableEncodingNote::utf8_with_mark, LineEnds::crlf,
                       "1 line: 1 fit, 0 cut, 0 skipped, 0 past the end", true},
        WholeTableCase{"SlotEndingAtTheEndFits", "3F8$4 \"Menu\"\r\n",
                       TableEncodingNote::windows_1251, LineEnds::crlf,
                       "1 line: 1 fit, 0 cut, 0 skipped, 0 past the end", true},
        WholeTableCase{"SameSlotTwice", "0$4 \"Menu\"\r\n0$4 \"Edit\"\r\n",
                       TableEncodingNote::windows_1251, LineEnds::crlf,
                       "2 lines: 2 fit, 0 cut, 0 skipped, 0 past the end; 1 overlaps an earlier "
                       "line",
                       false},
        WholeTableCase{"TouchingSlotsDoNotOverlap", "0$4 \"Menu\"\r\n8$4 \"Edit\"\r\n",
                       TableEncodingNote::windows_1251, LineEnds::crlf,
                       "2 lines: 2 fit, 0 cut, 0 skipped, 0 past the end", true}),
    [](const auto& param_info) { return param_info.param.name; });

// The prefix "0$4 \"" is 5 bytes, so head is 59; a 60-byte cut would split the next two-byte
// letter, so the excerpt stops at 59 bytes.
TEST(CheckTable, ShortensLongLinesWithoutCuttingACharacter) {
  // 59 bytes, then a two-byte letter that the 60-byte excerpt would cut in two.
  const std::string head = "0$4 \"" + std::string(54, 'a');
  const TableReport report = check_table(kMark + head + "\xD0\xAF\xD0\xAF\"\r\n", 1024);
  ASSERT_EQ(report.findings.size(), 1u);
  EXPECT_EQ(report.findings[0].excerpt, head + "...");
}

TEST(Thousands, GroupsDigitsByThree) {
  EXPECT_EQ(sorvane::with_thousands(0), "0");
  EXPECT_EQ(sorvane::with_thousands(999), "999");
  EXPECT_EQ(sorvane::with_thousands(1000), "1,000");
  EXPECT_EQ(sorvane::with_thousands(1204), "1,204");
  EXPECT_EQ(sorvane::with_thousands(1234567), "1,234,567");
  // A report built by hand: format_summary reads only the counts, and the misread, blank and
  // overlap parts stay out because they are zero.
  TableReport report;
  report.lines = 1204;
  report.fit = 1190;
  report.cut = 9;
  report.skipped = 3;
  report.past_end = 2;
  EXPECT_EQ(sorvane::format_summary(report),
            "1,204 lines: 1,190 fit, 9 cut, 3 skipped, 2 past the end");
}

// Checks the sizes with ASSERT first so the loop never indexes past either vector; streaming i
// names the entry that differs.
void expect_entries(const std::vector<sorvane::StringEntry>& actual,
                    const std::vector<sorvane::StringEntry>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].offset, expected[i].offset) << i;
    EXPECT_EQ(actual[i].slot_length, expected[i].slot_length) << i;
    EXPECT_EQ(actual[i].text, expected[i].text) << i;
  }
}

// Whatever its line ends and mark, a table that sorvane reads correctly as UTF-8 (with the mark,
// CR LF) gives the entries sorvane reads, so the slots built from them are the same bytes.
TEST(ReadTableStrict, ReadsUtf8WithOrWithoutMarkAndLfOrCrLf) {
  const std::string body =
      "0$4 \"\xD0\x9C\xD0\xB5\xD0\xBD\xD1\x8E\"\r\n"
      "\r\n"
      "10$8$77 \"a@0Ab\xF0\x9F\x98\x80\"\r\n"
      "20 6 \"say \"hi\"\"   \r\n";
  // Reference entries from sorvane's own parser on the mark plus CR LF form, the form it reads
  // correctly as UTF-8.
  const auto sorvane_entries = sorvane::parse_string_table(sorvane::table_body(kMark + body));
  ASSERT_EQ(sorvane_entries.size(), 3u);
  std::string lf_body = body;
  // Erases the CR of each CR LF pair, one pair per pass, leaving LF-only line ends.
  for (std::size_t at; (at = lf_body.find("\r\n")) != std::string::npos;) lf_body.erase(at, 1);

  // All four mark and line-end variants must give the same entries at the same lines and no
  // problems.
  for (const std::string& table : {kMark + body, kMark + lf_body, body, lf_body}) {
    const auto strict = read_table_strict(table);
    EXPECT_EQ(strict.encoding, sorvane::TextEncoding::utf8);
    EXPECT_EQ(strict.has_mark, table.starts_with(kMark));
    EXPECT_TRUE(strict.problems.empty());
    expect_entries(strict.entries, sorvane_entries);
    EXPECT_EQ(strict.entry_lines, (std::vector<std::size_t>{1, 3, 4}));
  }
}

TEST(ReadTableStrict, ReadsOtherTablesAsSingleByte) {
  // No mark and bytes that are not valid UTF-8, so the table reads as single-byte; the last line
  // has no line end yet still gives an entry.
  const std::string table = "0$4 \"\xCC\xE5\xED\xFE\"\n8$2 \"Ok\"";  // Меню in Windows-1251
  const auto strict = read_table_strict(table);
  EXPECT_EQ(strict.encoding, sorvane::TextEncoding::cyrillic);
  EXPECT_FALSE(strict.has_mark);
  // Entries keep the table's raw bytes; read_table_strict does not convert them to UTF-8.
  expect_entries(strict.entries, {{0, 4, "\xCC\xE5\xED\xFE"}, {8, 2, "Ok"}});
}

// Lines that sorvane skips or reads other than written give no entry, only a problem; a lone CR
// stays text.
TEST(ReadTableStrict, RefusesLinesThatAreSkippedOrMisread) {
  const std::string table =
      "0$4 \"Menu\"\n"
      "-10$4 \"abc\"\n"
      "20$10004 \"abcd\"\n"
      "30$2001 \"x\"\r\n"
      "10$8 \"Hi\n"
      "40$4 \"a\rb\"\r\n"
      "50$4 \"@FF\"\n"
      "60$4 \"\xE2\x9C\x93\"\n";
  const auto strict = read_table_strict(table);
  EXPECT_EQ(strict.encoding, sorvane::TextEncoding::utf8);
  // Offsets are hex, so "40" and "60" give 0x40 and 0x60.
  expect_entries(strict.entries, {{0, 4, "Menu"}, {0x40, 4, "a\rb"}, {0x60, 4, "\xE2\x9C\x93"}});
  EXPECT_EQ(strict.entry_lines, (std::vector<std::size_t>{1, 6, 8}));
  std::vector<std::string> problems;
  // Renders each problem as its line number and its name, for one comparison in order.
  for (const auto& p : strict.problems) {
    problems.push_back(std::to_string(p.line) + " " +
                       std::string(sorvane::problem_name(p.problem)));
  }
  EXPECT_EQ(problems, (std::vector<std::string>{"2 offset_minus_sign", "3 slot_length_too_long",
                                                "4 slot_length_out_of_range", "5 no_closing_quote",
                                                "7 not_utf8"}));
}

}  // namespace
