// Reading a string table the one way patchkit reads it, for `check`, `insert strings` (and its
// dry run) and a project's apply alike: UTF-8 with or without the mark or Windows-1251, LF or CR LF
// lines, every line checked against the target as it is. Where `sorvane` would read the table
// otherwise, that is one note. Pure: bytes in, findings out; no file is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/numbers.h"
#include "sorvane/slot_scan.h"
#include "sorvane/string_plan.h"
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
  // The entry is refused: written only when the run is forced.
  stray_quote,    // the text holds an odd number of quote characters
  slot_not_text,  // the slot covers what is not its text in the target (`LineFinding::slot`)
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
  SlotVerdict slot;              // slot_not_text: what the slot covers
  std::uint32_t zero_room = 0;   // cut: units the U+0000 after the slot would add, one kept
};

enum class LineEnds {
  none,     // no line end: the table is one line
  crlf,     // CR LF only
  lf_only,  // LF without CR only: `sorvane` reads the table as one line
  mixed,    // both
};

// A finding as a line for people and editors: "ui.txt:12: skipped: no closing quote: 10$8 \"Hi".
std::string describe_problem(const LineFinding& finding);  // "skipped: no closing quote"
std::string format_finding(std::string_view table_name, const LineFinding& finding);
// The first bytes of a table line as UTF-8 for a report (a finding's `excerpt`): control bytes in
// the @ notation, bytes that are not UTF-8 as U+FFFD (`utf8`), or Windows-1251 letters; "..."
// after a shortened one.
std::string line_excerpt(std::string_view line, bool utf8);
// 1204 as "1,204" (common/util/numbers.h).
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
  std::vector<std::size_t> entry_lines;   // the 1-based line of each entry
  std::vector<std::size_t> entry_starts;  // where each entry's line starts in the table's body
  std::vector<bool> odd_quotes;  // per entry read from a table line: its TEXT holds an odd number
                                 // of quote characters
  std::vector<LineFinding> problems;  // in line order
  std::size_t lines = 0;              // lines read, blank ones included
  std::size_t blank = 0;              // empty, or spaces only
};
StrictTable read_table_strict(std::string_view bytes);

// A table written as UTF-16 (a UTF-16 byte order mark, or NUL bytes at every other place of its
// start): no line of it reads as a table line.
bool looks_like_utf16(std::string_view table);

struct ReviewOptions {
  std::uint32_t scripts = kDefaultScripts;  // the text test of the slot check
  // The bytes an earlier write of the kit changed, as they were before it: the slots are judged
  // against the target with these put back (SlotGround).
  std::span<const EarlierBytes> earlier = {};
  // Called as the entries are checked (done, total): for a progress line.
  std::function<void(std::uint32_t done, std::uint32_t total)> walked = {};
};

// A table read strictly (`read_table_strict`) and checked line by line against the target as it
// is now. Every line falls in one of these, in this order of precedence: blank, skipped (it
// yields nothing, or a number would be misread), refused (a stray quote, or a slot over what is
// not its text: written only when forced), past the end, cut, fit.
struct TableReview {
  StrictTable table;
  std::vector<bool> refused;  // per entry of `table`
  LineEnds line_ends = LineEnds::none;
  bool utf8_without_mark = false;  // `sorvane` would read the table as Windows-1251
  std::size_t lines = 0;
  std::size_t blank = 0;
  std::size_t skipped = 0;
  std::size_t refused_lines = 0;
  std::size_t past_end = 0;
  std::size_t cut = 0;
  std::size_t fit = 0;
  std::size_t overlapping = 0;  // lines whose slot overlaps an earlier line's
  std::uint64_t growth = 0;     // bytes the target grows by when every slot is written
  std::uint64_t furthest_past_end = 0;
  std::vector<LineFinding> findings;  // in line order; a line may have several
  std::size_t findings_given = 0;     // findings given to the caller as they came, not kept

  bool clean() const { return findings.empty() && findings_given == 0; }
  // Where `sorvane` would read the table otherwise: its line ends, its encoding. Empty when it
  // reads it as this review does.
  std::string sorvane_note() const;
};
TableReview review_table(std::string_view table, std::span<const std::uint8_t> target,
                         const ReviewOptions& options = {});
// What review_table_each gives its caller as it goes.
struct ReviewHooks {
  // Each finding, in line order, as it is made.
  std::function<void(LineFinding&&)> found;
  // The table's bytes before `position` are not read again in this pass, which has come about a
  // MiB further. The table is read twice: once for its encoding and line ends, then line by line.
  std::function<void(std::uint64_t position)> passed = {};
};
// review_table a line at a time, for tables of millions of lines: the same counts, and the same
// findings in the same order given to `hooks.found` instead of kept (`findings_given` counts
// them); no entry is kept, only what the overlap check needs of each slot (16 bytes for a slot
// listed in order of position). `options.walked` counts lines.
TableReview review_table_each(std::string_view bytes, std::span<const std::uint8_t> target,
                              const ReviewOptions& options, const ReviewHooks& hooks);

// Plans the entries of a strictly read table, in their order; the table's own encoding decides
// the decoding and mapping (`options.cyrillic_mapping` is not used).
StringInsertion plan_string_insertion(const StrictTable& table, std::uint64_t target_size,
                                      const InsertOptions& options, PlanEvents* events);

// The same checks of the entries of a table read already (a project's PO file makes one): their
// lines are `table.entry_lines`; their findings have no excerpt. Nothing is said of line ends or
// encoding.
TableReview review_entries(StrictTable table, std::span<const std::uint8_t> target,
                           const ReviewOptions& options = {});

// "1204 lines: 1190 fit, 9 cut, 3 skipped, 0 past the end, 2 refused", followed by ", 6 blank"
// when there are such lines, and "; 4 overlap an earlier line" when slots overlap.
std::string format_summary(const TableReview& review);

}  // namespace sorvane
