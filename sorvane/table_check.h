// Checking a string table before it is inserted: what `sorvane` would make of every line, and a
// strict reader for tables written by people (UTF-8 with or without the mark, LF or CR LF).
// Pure: bytes in, findings out; no file is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/numbers.h"
#include "sorvane/string_table.h"
#include "sorvane/text_encoding.h"

namespace sorvane {

// What a line of a table holds that a person should know about.
enum class LineProblem {
  // The line yields nothing.
  no_space,          // no space after the numbers
  no_opening_quote,  // no quote character after the first space
  no_closing_quote,  // one quote character only
  empty_text,        // two adjacent quote characters
  curly_quotes,      // “ ” (UTF-8 or Windows-1251 0x93/0x94) where the quote characters belong
  numbers_missing,   // the line does not begin with two hexadecimal numbers
  slot_length_out_of_range,  // below 0 or above 8,192 after the 16-bit reading
  not_utf8,                  // the text of a UTF-8 table is not valid UTF-8
  // The line yields an entry whose numbers are not what the line says.
  offset_too_long,         // more than 8 significant hexadecimal digits: the last 8 are kept
  slot_length_too_long,    // more than 4 significant hexadecimal digits: the last 4 are kept
  offset_minus_sign,       // a minus sign before the offset, which negates it
  slot_length_minus_sign,  // a minus sign before the slot length, which negates it
  // The entry is written, but not as it stands.
  cut,       // the text is longer than its slot
  past_end,  // the slot reaches past the end of the target, which grows
  overlap,   // the slot overlaps the slot of an earlier line
};

// True for the problems after which the line yields nothing.
constexpr bool skips_line(LineProblem problem) {
  return problem <= LineProblem::not_utf8;
}

struct LineFinding {
  std::size_t line = 0;  // 1-based
  LineProblem problem = LineProblem::no_space;
  std::string excerpt;  // the line as UTF-8, at most 60 of its bytes, "..." after a shortened one
  std::uint32_t offset = 0;      // as read, for every problem after numbers_missing
  std::int16_t slot_length = 0;  // as read, for every problem after numbers_missing
  std::string number;            // the number as the line has it (*_too_long, *_minus_sign)
  std::uint64_t amount = 0;      // cut: code units over; past_end: bytes past the end; overlap: the
                                 // earlier line's number
};

// The encoding the table is read in.
enum class TableEncodingNote {
  windows_1251,       // no mark, and not UTF-8 with letters beyond ASCII
  utf8_with_mark,     // starts with EF BB BF
  utf8_without_mark,  // valid UTF-8 with non-ASCII bytes, no mark: `sorvane` reads it as 1251
};

enum class LineEnds {
  none,     // no line end: the table is one line
  crlf,     // CR LF only
  lf_only,  // LF without CR only: `sorvane` reads the table as one line
  mixed,    // both
};

struct TableReport {
  TableEncodingNote encoding = TableEncodingNote::windows_1251;
  LineEnds line_ends = LineEnds::none;
  // Every line falls in exactly one of these, in this order of precedence: blank (empty or
  // spaces only), skipped, misread (a number not as written), past the end, cut, fit.
  std::size_t lines = 0;
  std::size_t blank = 0;
  std::size_t skipped = 0;
  std::size_t misread = 0;
  std::size_t past_end = 0;
  std::size_t cut = 0;
  std::size_t fit = 0;
  std::size_t overlapping = 0;        // lines whose slot overlaps an earlier line's (any category)
  std::uint64_t growth = 0;           // bytes the target grows by
  std::vector<LineFinding> findings;  // in line order; a line may have several

  // True when there is nothing to warn about.
  bool clean() const {
    return findings.empty() && encoding != TableEncodingNote::utf8_without_mark &&
           (line_ends == LineEnds::none || line_ends == LineEnds::crlf);
  }
};

// Reads `table` as `sorvane` would (CR LF lines, a tail after the last one a line of its own,
// UTF-8 only after the mark) against a target of `target_size` bytes.
TableReport check_table(std::string_view table, std::uint64_t target_size);

// Report texts. A finding: "line 12: skipped: no closing quote: 10$8 \"Hi". The encoding:
// "encoding: Windows-1251". The line ends: "line ends: CR LF". The growth: "the target grows by
// 64 bytes". The summary: "1,204 lines: 1,190 fit, 9 cut, 3 skipped, 2 past the end", followed
// by ", 1 misread" and ", 6 blank" when there are such lines, and "; 4 overlap an earlier line"
// when slots overlap.
std::string describe_problem(const LineFinding& finding);  // the part between the colons
std::string format_finding(const LineFinding& finding);
std::string format_encoding(TableEncodingNote encoding);
std::string format_line_ends(LineEnds line_ends);
std::string format_summary(const TableReport& report);
// The whole report, a line each: the encoding, the line ends, every finding, the growth (when
// the target grows; `growth_note` follows it) and the summary.
std::vector<std::string> format_report(const TableReport& report,
                                       std::string_view growth_note = {});
// The first bytes of a table line as UTF-8 for a report (a finding's `excerpt`): control bytes in
// the @ notation, bytes that are not UTF-8 as U+FFFD (`utf8`), or Windows-1251 letters; "..."
// after a shortened one.
std::string line_excerpt(std::string_view line, bool utf8);
// 1204 as "1,204" (common/numbers.h).
using kit::with_thousands;
// A stable name for machines: "no_space", "cut", ...
std::string_view problem_name(LineProblem problem);

// A table read strictly for `patchkit`: UTF-8 with or without the mark (UTF-8 when the body is
// valid UTF-8 and holds a byte beyond ASCII), otherwise single-byte; LF and CR LF both end lines;
// the line syntax is `sorvane`'s. A line with any problem that skips it or misreads a number
// gives a finding and no entry. Entry texts are unescaped bytes in the table's encoding, exactly
// as `sorvane` holds them: decode UTF-8 with `decode_utf8` and build slots with the
// `build_slot_image` for units, map single-byte texts with `build_slot_image` for bytes, and the
// slots are byte for byte the ones `sorvane` writes for a table it reads correctly.
struct StrictTable {
  // utf8, or cyrillic for a single-byte table (single_byte instead where the Cyrillic mapping is
  // switched off, as sorvane's third argument does).
  TextEncoding encoding = TextEncoding::cyrillic;
  bool has_mark = false;
  std::vector<StringEntry> entries;
  std::vector<std::size_t> entry_lines;  // the 1-based line of each entry
  std::vector<LineFinding> problems;     // in line order
};
StrictTable read_table_strict(std::string_view bytes);

}  // namespace sorvane
