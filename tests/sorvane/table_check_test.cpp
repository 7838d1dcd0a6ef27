#include "sorvane/table_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using sorvane::LineEnds;
using sorvane::read_table_strict;
using sorvane::review_table;
using sorvane::TableReview;

const std::string kMark = "\xEF\xBB\xBF";

std::vector<std::string> finding_lines(const TableReview& review) {
  std::vector<std::string> lines;
  for (const auto& finding : review.findings) {
    lines.push_back(sorvane::format_finding("ui.txt", finding));
  }
  return lines;
}

std::vector<std::uint8_t> utf16(std::u16string_view units) {
  std::vector<std::uint8_t> bytes;
  for (const char16_t u : units) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return bytes;
}

// A target of three texts: "Меню" padded with spaces, "Файл" padded with U+0000, a binary field,
// and "Выход" up to the end.
const std::vector<std::uint8_t> kTarget =
    utf16(std::u16string(u"Меню    Файл\0\0\0\0\u0007\u1234Выход", 23));

// The same table in every encoding and line end patchkit reads: the same lines, for the same
// reasons, with the same counts; only sorvane's note differs.
TEST(ReviewTable, OneReadingWhateverTheEncodingAndLineEnds) {
  struct Line {
    std::string utf8;
    std::string cp1251;
  };
  const std::string punkt8 = "\"\xD0\x9F\xD1\x83\xD0\xBD\xD0\xBA\xD1\x82\"";
  const std::string punkt1251 = "\"\xCF\xF3\xED\xEA\xF2\"";
  const std::vector<Line> lines = {
      {"0$8 " + punkt8, "0$8 " + punkt1251},                                           // fit
      {"10$4 " + punkt8, "10$4 " + punkt1251},                                         // cut by 1
      {"", ""},                                                                        // blank
      {"24$8 \xD0\x92\xD1\x8B\xD1\x85\xD0\xBE\xD0\xB4", "24$8 \xC2\xFB\xF5\xEE\xE4"},  // no quote
      {"10$A \"\xD0\x92\"", "10$A \"\xC2\""},      // past the padding into binary
      {"28$3 \"\xD0\x92\"", "28$3 \"\xC2\""},      // starts in the middle of a word
      {"24$5 \"\xD0\x92\"\"", "24$5 \"\xC2\"\""},  // a stray quote
      {"-20$8 \"\xD0\x92\"", "-20$8 \"\xC2\""},    // misread offset
      {"24$7 \"\xD0\x92\"", "24$7 \"\xC2\""},      // past the end
  };
  const std::vector<std::string> expected = {
      "ui.txt:2: cut: 1 unit over the slot of 4 (the zero units after it give 3 more): 10$4 " +
          punkt8,
      "ui.txt:4: skipped: no opening quote: 24$8 \xD0\x92\xD1\x8B\xD1\x85\xD0\xBE\xD0\xB4",
      "ui.txt:5: refused: unit 0007 at byte 20 is not text: 10$A \"\xD0\x92\"",
      "ui.txt:5: overlaps the slot of line 2: 10$A \"\xD0\x92\"",
      "ui.txt:6: refused: the slot starts in the middle of a word (a letter on each side of "
      "byte 28): 28$3 \"\xD0\x92\"",
      "ui.txt:7: refused: a stray quote: the text holds an odd number of quote characters: "
      "24$5 \"\xD0\x92\"\"",
      "ui.txt:7: overlaps the slot of line 6: 24$5 \"\xD0\x92\"\"",
      "ui.txt:8: misread: minus sign in offset -20, read as FFFFFFE0: -20$8 \"\xD0\x92\"",
      "ui.txt:9: past the end: the slot ends 4 bytes past the end of the target: "
      "24$7 \"\xD0\x92\"",
      "ui.txt:9: overlaps the slot of line 7: 24$7 \"\xD0\x92\"",
  };
  const std::string summary =
      "9 lines: 1 fit, 1 cut, 2 skipped, 1 past the end, 3 refused, 1 blank; 3 overlap an "
      "earlier line";
  for (const bool cp1251 : {false, true}) {
    for (const bool mark : {false, true}) {
      for (const std::string_view end : {"\n", "\r\n"}) {
        if (cp1251 && mark) continue;
        std::string table = mark ? kMark : "";
        for (const Line& line : lines) {
          table += (cp1251 ? line.cp1251 : line.utf8) + std::string(end);
        }
        const TableReview review = review_table(table, kTarget);
        const std::string name = std::string(cp1251 ? "1251"
                                             : mark ? "UTF-8 with mark"
                                                    : "UTF-8") +
                                 (end == "\n" ? " LF" : " CR LF");
        EXPECT_EQ(finding_lines(review), expected) << name;
        EXPECT_EQ(sorvane::format_summary(review), summary) << name;
        EXPECT_EQ(review.refused, (std::vector<bool>{false, false, true, true, true, false}))
            << name;
        std::string note;
        if (end == "\n") note = "its lines end in LF alone, which sorvane reads as one line";
        if (!cp1251 && !mark) {
          note += (note.empty() ? "" : "; ") +
                  std::string("it is UTF-8 without the mark, which sorvane reads as Windows-1251");
        }
        EXPECT_EQ(review.sorvane_note(),
                  note.empty() ? "" : "sorvane would read this table otherwise: " + note)
            << name;
      }
    }
  }
}

// A text cut inside a surrogate pair is cut before it: both units count as over.
TEST(ReviewTable, CountsUnitsOverAsTheInsertionCuts) {
  const auto target = utf16(std::u16string(u"ab\0\0", 4));
  const TableReview review =
      review_table(kMark + "0$2 \"a\xF0\x9F\x98\x80\"\r\n0$4 \"a\xF0\x9F\x98\x80\"\r\n", target);
  EXPECT_EQ(finding_lines(review),
            (std::vector<std::string>{
                "ui.txt:1: cut: 2 units over the slot of 2 (the zero units after it give 1 "
                "more): 0$2 \"a\xF0\x9F\x98\x80\"",
                "ui.txt:2: overlaps the slot of line 1: 0$4 \"a\xF0\x9F\x98\x80\""}));
}

TEST(ReviewTable, KnowsAUtf16Table) {
  EXPECT_TRUE(
      sorvane::looks_like_utf16("\xFF\xFE"
                                "0\0$\0"));
  EXPECT_TRUE(
      sorvane::looks_like_utf16(std::string("0\0$\0"
                                            "4\0 \0\"\0M\0\"\0\r\0\n\0",
                                            18)));
  EXPECT_FALSE(sorvane::looks_like_utf16("0$4 \"Menu\"\r\n"));
  EXPECT_FALSE(sorvane::looks_like_utf16(kMark + "0$4 \"\xD0\x9C\"\r\n"));
}

TEST(ReviewTable, ShortensLongLinesWithoutCuttingACharacter) {
  // 59 bytes, then a two-byte letter that the 60-byte excerpt would cut in two.
  const std::string head = "0$4 \"" + std::string(54, 'a');
  const TableReview review = review_table(kMark + head + "\xD0\xAF\xD0\xAF\"\r\n", utf16(u"abcd"));
  ASSERT_EQ(review.findings.size(), 1u);
  EXPECT_EQ(review.findings[0].excerpt, head + "...");
}

// Random tables of slots in any order, over and into one another: each line that overlaps earlier
// ones names the line whose slot stands at the first byte it covers, as a byte-by-byte painting
// of the slots in line order finds it, whether the slots come in order or not.
TEST(ReviewTable, AnOverlapNamesTheLineFirstCovered) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    const bool in_order = round % 2 == 0;
    std::vector<std::size_t> painted(400, 0);  // the line standing at each byte
    std::vector<std::string> expected;
    std::string table = kMark;
    std::uint32_t offset = 0;
    for (std::size_t line = 1; line <= 40; ++line) {
      const auto slot = static_cast<std::uint32_t>(1 + random() % 12);
      // In order: mostly after the last, now and then over it; otherwise anywhere.
      offset = in_order ? offset + static_cast<std::uint32_t>(random() % 12) -
                              (random() % 6 == 0 ? std::min<std::uint32_t>(offset, 10) : 0)
                        : static_cast<std::uint32_t>(random() % 350);
      offset = std::min<std::uint32_t>(offset, 350);
      char text[32];
      std::snprintf(text, sizeof text, "%X$%X \"t\"", offset, slot);
      table += std::string(text) + "\r\n";
      std::size_t first = 0;
      for (std::uint32_t b = offset; b < offset + 2 * slot; ++b) {
        if (first == 0) first = painted[b];
        painted[b] = line;
      }
      if (first != 0) {
        expected.push_back("ui.txt:" + std::to_string(line) + ": overlaps the slot of line " +
                           std::to_string(first) + ": " + text);
      }
    }
    const TableReview review = review_table(table, std::vector<std::uint8_t>(400, 'a'));
    std::vector<std::string> overlaps;
    for (const auto& f : review.findings) {
      if (f.problem == sorvane::LineProblem::overlap) {
        overlaps.push_back(sorvane::format_finding("ui.txt", f));
      }
    }
    ASSERT_EQ(overlaps, expected) << table;
  }
}

// A table checked a line at a time gives what the whole reading gives: the same counts, notes and
// findings in the same order, for tables of every kind of line, encoding and line end.
TEST(ReviewTable, ALineAtATimeGivesWhatTheWholeReadingGives) {
  std::mt19937 random(11);
  const std::vector<std::string> kinds = {"%X$%X \"Text\"",
                                          "%X$%X \"\xD0\x92\xD0\xB2\"",
                                          "%X$%X \"a\"\"b\"",
                                          "%X$%X \"Longer text here\"",
                                          "%X$%X Text",
                                          "",
                                          "   ",
                                          "$%X \"x\"",
                                          "%X$%X \"\xC2\"",
                                          "-%X$%X \"x\"",
                                          "%X$%X \"\x93q\x94\""};
  for (int round = 0; round < 120; ++round) {
    std::string table = round % 3 == 0 ? kMark : "";
    const int lines = 1 + static_cast<int>(random() % 60);
    for (int i = 0; i < lines; ++i) {
      char line[64];
      const std::string& kind = kinds[random() % kinds.size()];
      std::snprintf(line, sizeof line, kind.c_str(), static_cast<unsigned>(random() % 90),
                    static_cast<unsigned>(random() % 9));
      table += line;
      if (i + 1 < lines || random() % 2 == 0) table += random() % 4 == 0 ? "\n" : "\r\n";
    }
    std::vector<std::uint8_t> target = utf16(u"Text\0\0Menu\0\0\0\0Longer text\0\0\0\0\0");
    target.resize(64 + random() % 64, 0);
    const TableReview whole = review_table(table, target);
    std::vector<std::string> given;
    std::uint64_t furthest = 0;
    const TableReview each = sorvane::review_table_each(
        table, target, {},
        {.found =
             [&](sorvane::LineFinding&& f) {
               given.push_back(sorvane::format_finding("ui.txt", f));
             },
         .passed = [&](std::uint64_t position) { furthest = std::max(furthest, position); }});
    SCOPED_TRACE(table);
    EXPECT_EQ(given, finding_lines(whole));
    EXPECT_EQ(each.findings_given, whole.findings.size());
    EXPECT_EQ(each.clean(), whole.clean());
    EXPECT_EQ(sorvane::format_summary(each), sorvane::format_summary(whole));
    EXPECT_EQ(each.sorvane_note(), whole.sorvane_note());
    EXPECT_EQ(each.table.encoding, whole.table.encoding);
    EXPECT_EQ(each.growth, whole.growth);
    EXPECT_EQ(each.furthest_past_end, whole.furthest_past_end);
    EXPECT_EQ(furthest, table.size());
  }
}

TEST(Thousands, GroupsDigitsByThree) {
  EXPECT_EQ(sorvane::with_thousands(0), "0");
  EXPECT_EQ(sorvane::with_thousands(999), "999");
  EXPECT_EQ(sorvane::with_thousands(1000), "1,000");
  EXPECT_EQ(sorvane::with_thousands(1234567), "1,234,567");
}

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
  const auto sorvane_entries = sorvane::parse_string_table(sorvane::table_body(kMark + body));
  ASSERT_EQ(sorvane_entries.size(), 3u);
  std::string lf_body = body;
  for (std::size_t at; (at = lf_body.find("\r\n")) != std::string::npos;) lf_body.erase(at, 1);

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
  const std::string table = "0$4 \"\xCC\xE5\xED\xFE\"\n8$2 \"Ok\"";  // Меню in Windows-1251
  const auto strict = read_table_strict(table);
  EXPECT_EQ(strict.encoding, sorvane::TextEncoding::cyrillic);
  EXPECT_FALSE(strict.has_mark);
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
  expect_entries(strict.entries, {{0, 4, "Menu"}, {0x40, 4, "a\rb"}, {0x60, 4, "\xE2\x9C\x93"}});
  EXPECT_EQ(strict.entry_lines, (std::vector<std::size_t>{1, 6, 8}));
  std::vector<std::string> problems;
  for (const auto& p : strict.problems) {
    problems.push_back(std::to_string(p.line) + " " +
                       std::string(sorvane::problem_name(p.problem)));
  }
  EXPECT_EQ(problems, (std::vector<std::string>{"2 offset_minus_sign", "3 slot_length_too_long",
                                                "4 slot_length_out_of_range", "5 no_closing_quote",
                                                "7 not_utf8"}));
}

}  // namespace
