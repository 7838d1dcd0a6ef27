// The string table: lines of OFFSET$LENGTH "TEXT", and the @ escape notation of its texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

struct StringEntry {
  std::uint32_t offset = 0;      // byte offset of the slot in the target
  std::int16_t slot_length = 0;  // UTF-16 code units the slot holds
  std::string text;              // unescaped, ends at its first NUL
};

struct HexNumber {
  std::uint32_t value;  // the low 32 bits of the number read, negated after a minus sign
  std::size_t end;      // index just after its last digit
};

// Reads one hexadecimal number from `bytes` at `pos`: white space (0x09 to 0x0D, 0x20, and the
// indices in `blanks`) is skipped, then an optional sign and 0x/0X prefix, then the digits. No
// number when no digit follows.
std::optional<HexNumber> read_hex_number(std::string_view bytes, std::size_t pos,
                                         std::span<const std::size_t> blanks = {});

// An accepted line before its text is unescaped.
struct LineFrame {
  std::uint32_t offset = 0;
  std::int16_t slot_length = 0;
  std::string_view escaped_text;  // TEXT as the line holds it, between the outer quotes
};

// Reads the shape of one line (without its CR LF); nothing when the line yields nothing.
std::optional<LineFrame> frame_string_line(std::string_view line);

// Where the line that starts at `start` of `table` ends: `end` is the index of its CR LF (or the
// table's size when none follows), `next` where the next line starts, and `plain` tells that the
// line holds neither an at sign nor a NUL, so that its text needs no unescaping.
struct LineSpan {
  std::size_t end = 0;
  std::size_t next = 0;
  bool plain = true;
};
LineSpan find_line(std::string_view table, std::size_t start);
// The lines of `text` from `start` on that end with CR LF, in order, appended to `lines` (each as
// `find_line` gives it); returns where the rest starts, a line whose CR LF has not come.
std::size_t find_lines(std::string_view text, std::size_t start, std::vector<LineSpan>& lines);

// `frame_string_line` for a line whose span `find_line` gave: the usual OFFSET$LENGTH "TEXT" shape
// of a plain line is framed in one pass, anything else by `frame_string_line` itself.
std::optional<LineFrame> frame_line(std::string_view line, bool plain);

// Reads one line (without its CR LF) into `entry`; false when the line yields nothing. The
// entry's text buffer is reused.
bool parse_string_line(std::string_view line, StringEntry& entry);

// Walks a table line by line, yielding one accepted line at a time without keeping the others.
// Lines end at CR LF; a tail after the last CR LF is a line of its own.
class StringTableReader {
 public:
  explicit StringTableReader(std::string_view table) : table_(table) {}
  // The next accepted line, its text unescaped into the entry's reused buffer.
  bool next(StringEntry& entry);
  // The next accepted line, its text left as it stands; `plain` as in `LineSpan`.
  bool next(LineFrame& frame, bool& plain);
  bool next(LineFrame& frame) {
    bool plain = false;
    return next(frame, plain);
  }
  // Where the line last yielded begins in the table.
  std::size_t line_start() const { return line_start_; }

 private:
  std::string_view table_;
  std::size_t line_start_ = 0;
  std::size_t next_ = 0;
};

// All entries of a table, in table order.
std::vector<StringEntry> parse_string_table(std::string_view table);

// One table line, without its line end, that reads back as `offset`, `slot_length` and `text`:
// OFFSET$LENGTH, a space and the escaped text between quote characters. An empty text gives a
// line that the parser passes over (two adjacent quote characters).
std::string format_string_line(std::uint32_t offset, std::int16_t slot_length,
                               std::string_view text);

// What an at sign and a pair from which no hexadecimal digit can be read ("@G1", "@0x") stand
// for: the three bytes are consumed as any pair is.
constexpr char kUnreadablePair = '?';

// Decodes the @ notation into `out` (replacing its content); the text ends at its first NUL,
// written or decoded.
void unescape_text(std::string_view text, std::string& out);
std::string unescape_text(std::string_view text);

// Encodes bytes into the @ notation into `out` (replacing its content); the input ends at its
// first NUL.
void escape_text(std::string_view bytes, std::string& out);
std::string escape_text(std::string_view bytes);

}  // namespace sorvane
