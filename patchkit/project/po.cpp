/*
 * Reads and writes gettext PO catalogs. On input, parse_pieces cuts text that arrives in pieces
 * into lines, drops a leading byte order mark and feeds each line to Reader. Reader builds an
 * Entry with a few flags and the field that continuation lines extend, gives the first
 * non-obsolete entry with an empty msgid and no context to `header`, and passes every other
 * complete entry to the taker. It records each Problem with its line number. On output, write and
 * append go through write_entry and write_keyword, which escape each value, split it at its line
 * feeds and wrap it where gettext's line breaking would.
 */
#include "patchkit/project/po.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

namespace patchkit::po {
namespace {

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// Carriage returns are stripped along with blanks, so lines ending in CRLF read the same as lines
// ending in LF.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (blank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (blank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Returns -1 for any other character, which read_escape uses to tell where a \x escape stops.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escapes gettext writes: the letter after the backslash, and at the same place in
// kEscaped the character it stands for.
constexpr std::string_view kEscapeLetters = "ntrabfv\\\"";
// The two strings pair up by index: letter 'n' at index 0 stands for the line feed at index 0.
// append_quoted uses the same pairing in the other direction.
constexpr std::string_view kEscaped = "\n\t\r\a\b\f\v\\\"";

// The escape that starts at text[i], after its backslash: its character appended to `out`, `i`
// moved past it. Empty when good, otherwise what is wrong.
std::string read_escape(std::string_view text, std::size_t& i, std::string& out) {
  // `i` is already past the backslash, so a backslash that ends the text leaves no escape letter
  // to read.
  if (i >= text.size()) return "the string has no closing quote";
  const char e = text[i++];
  if (const std::size_t k = kEscapeLetters.find(e); k != std::string_view::npos) {
    out += kEscaped[k];
  } else if (e == '\'' || e == '?') {
    out += e;
  } else if (e == 'x') {
    int value = 0, digits = 0;
    while (i < text.size() && hex_value(text[i]) >= 0) {
      // A \x escape takes every hex digit that follows and keeps only the low 8 bits at each step.
      // "\x141" goes 0x1, 0x14, then 0x141 & 0xFF = 0x41.
      value = (value * 16 + hex_value(text[i++])) & 0xFF;
      ++digits;
    }
    if (digits == 0) return "\\x without a hexadecimal digit";
    out += static_cast<char>(value);
  } else if (e >= '0' && e <= '7') {
    int value = e - '0';
    // An octal escape takes at most three digits. "\1012" gives 65, and the '2' is left as a plain
    // character; "\777" gives 511 & 0xFF = 255.
    for (int n = 1; n < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++n) {
      value = value * 8 + (text[i++] - '0');
    }
    out += static_cast<char>(value & 0xFF);
  } else {
    return std::string("unknown escape \\") + e;
  }
  return {};
}

// One quoted string at the start of `text` (which is trimmed): its value appended to `out`.
// Empty when good, otherwise what is wrong.
std::string read_string(std::string_view text, std::string& out) {
  text = trim(text);
  if (text.empty() || text.front() != '"') return "a quoted string is expected";
  std::size_t i = 1;
  for (;;) {
    // The plain characters up to the next quote or escape, at once.
    const std::size_t stop = text.find_first_of("\"\\", i);
    if (stop == std::string_view::npos) return "the string has no closing quote";
    out.append(text.substr(i, stop - i));
    // `i` now sits past the quote or the backslash; for a backslash, read_escape takes over from
    // there.
    i = stop + 1;
    if (text[stop] == '"') break;
    if (auto why = read_escape(text, i, out); !why.empty()) return why;
  }
  // gettext reads strings that follow each other on one line as one.
  const std::string_view rest = trim(text.substr(i));
  // `"ab" "cd"` therefore reads as abcd. The recursion appends to the same `out`.
  if (rest.starts_with('"')) return read_string(rest, out);
  if (!rest.empty()) return "text after the closing quote";
  return {};
}

// The characters in kEscaped get their letter escape. Other bytes below 0x20, and 0x7F, become
// three octal digits (byte 1 becomes \001). Bytes from 0x80 up are copied as they are, so UTF-8
// text stays readable.
void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  for (char c : value) {
    if (const std::size_t k = kEscaped.find(c); k != std::string_view::npos) {
      out += '\\';
      out += kEscapeLetters[k];
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char octal[8];
      // The escape is four characters plus the terminator, which fits the eight-byte buffer.
      static_cast<void>(
          std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c)));
      out += octal;
    } else {
      out += c;
    }
  }
  out += '"';
}

// The columns gettext fills: a line is broken before it would pass this.
constexpr std::size_t kPageWidth = 79;

// The classes of the Unicode line breaking algorithm that the texts of a game meet, as gettext's
// line breaking (libunistring's) sees them.
enum class Break { al, sp, nu, hy, ba, bb, b2, ex, is, cl, cp, op, qu, sy, pr, po, gl, in, id };

// Spaces and ASCII digits are tested first. The listed code points get their own classes, the
// listed ranges are id, and anything else is al.
Break break_class(char32_t c) {
  if (c == ' ') return Break::sp;
  if (c >= '0' && c <= '9') return Break::nu;
  switch (c) {
    case '-':
      return Break::hy;
    case '|':
    case 0xAD:
    case 0x2010:
    case 0x2013:
    case 0x3000:
      return Break::ba;
    case 0xB4:
      return Break::bb;
    case 0x2014:
      return Break::b2;
    case '!':
    case '?':
      return Break::ex;
    case ',':
    case '.':
    case ':':
    case ';':
      return Break::is;
    case ']':
    case '}':
    case 0x3001:
    case 0x3002:
      return Break::cl;
    case ')':
      return Break::cp;
    case '(':
    case '[':
    case '{':
    case 0xA1:
    case 0xBF:
    case 0x201A:
    case 0x201E:
      return Break::op;
    case '"':
    case '\'':
    case 0xAB:
    case 0xBB:
    case 0x2018:
    case 0x2019:
    case 0x201B:
    case 0x201C:
    case 0x201D:
    case 0x201F:
      return Break::qu;
    case '/':
      return Break::sy;
    case '$':
    case '+':
    case '\\':
    case 0xA3:
    case 0xA5:
    case 0x20AC:
    case 0x2116:
      return Break::pr;
    case '%':
    case 0xB0:
    case 0x2030:
      return Break::po;
    case 0xA0:
      return Break::gl;
    case 0x2026:
      return Break::in;
    default:
      break;
  }
  if ((c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
      (c >= 0xF900 && c <= 0xFAFF)) {
    return Break::id;
  }
  return Break::al;
}

// Whether the algorithm allows a break between `before` and `now`; `before_spaces` is the class
// before the run of spaces that `before` ends, if it is one.
bool break_allowed(Break before_spaces, Break before, Break now) {
  using enum Break;
  // The rules are checked in order and the first that matches decides; a pair that passes them all
  // may break. Tracing two letters gives al then al, which stops at the al-al rule, so a word
  // never splits. A letter after a space whose run follows a letter reaches the sp branch and
  // returns true, so a line may start at the word after a space.
  const auto one_of = [](Break c, std::initializer_list<Break> set) {
    return std::find(set.begin(), set.end(), c) != set.end();
  };
  // No break ever comes before a space, and none comes on either side of a glue character.
  if (now == sp || now == gl || before == gl) return false;
  if (one_of(now, {cl, cp, ex, is, sy})) return false;
  // After a run of spaces, the class in front of the run decides. "( x" thus keeps the opening
  // bracket with what follows.
  if (before == sp) {
    if (before_spaces == op || (before_spaces == qu && now == op)) return false;
    return !(before_spaces == b2 && now == b2);
  }
  if (before == op || now == qu || before == qu) return false;
  if (one_of(now, {ba, hy}) || before == bb || now == Break::in) return false;
  if ((before == al && one_of(now, {nu, pr, po})) ||
      (before == nu && one_of(now, {al, po, pr, nu})))
    return false;
  if (one_of(before, {pr, po}) && one_of(now, {al, nu, op})) return false;
  if (one_of(before, {cl, cp}) && one_of(now, {po, pr})) return false;
  if (one_of(before, {hy, is, sy}) && now == nu) return false;
  if (before == al && now == al) return false;
  if ((one_of(before, {al, nu}) && now == op) || (before == cp && one_of(now, {al, nu})))
    return false;
  return !(before == b2 && now == b2);
}

// A piece of a string as written between quotes: its characters (escaped) and, for each, whether
// a break before it is ruled out whatever the algorithm says (inside an escape).
struct Portion {
  std::u32string text;
  std::vector<bool> kept;
};

// Runs value through append_quoted and drops the two quotes, then decodes the UTF-8 back to code
// points, so each element counts as one column.
Portion escaped(std::string_view value) {
  Portion out;
  std::string quoted;
  append_quoted(quoted, value);
  std::string_view body(quoted);
  body = body.substr(1, body.size() - 2);
  std::size_t escape_left = 0;
  for (std::size_t i = 0; i < body.size();) {
    const auto byte = static_cast<unsigned char>(body[i]);
    // The lead byte gives the sequence length: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
    // otherwise four. The inner loop stops at the end of body, so a cut sequence ends early.
    const std::size_t n = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : 4;
    char32_t c = n == 1 ? byte : n == 2 ? (byte & 0x1F) : n == 3 ? (byte & 0x0F) : (byte & 0x07);
    for (std::size_t k = 1; k < n && i + k < body.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(body[i + k]) & 0x3F);
    }
    out.text += c;
    // The mark is recorded before escape_left changes. In "a\001" the backslash may still start a
    // line, but the three digits after it are kept, so a line never breaks inside an escape.
    out.kept.push_back(escape_left > 0);
    if (escape_left > 0) {
      --escape_left;
    } else if (c == '\\') {
      // The letter or three octal digits after it.
      escape_left = i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7' ? 3 : 1;
    }
    i += n;
  }
  return out;
}

// Where gettext breaks a portion that starts at column `column` (its opening quote not counted):
// the indices of the characters that start a line, by the greedy fill of libunistring's
// ulc_width_linebreaks, which keeps two columns of the page for the quotes; a line after a break
// starts at `next_column` (after the prefix of an obsolete or previous entry's lines).
std::vector<std::size_t> line_starts(const Portion& portion, std::size_t column,
                                     std::size_t next_column) {
  // `piece` counts the characters since the last break opportunity. At each new opportunity, the
  // piece that ends there is checked against width 77 (79 minus two quotes). If it overflows, the
  // line breaks at `last`, the start of that piece.
  const std::u32string& text = portion.text;
  std::vector<std::size_t> starts;
  // At the first opportunity `last` is still empty, so no break is placed. The characters before
  // it only add to last_column.
  std::optional<std::size_t> last;  // where the current piece starts, when a break may go there
  std::size_t last_column = column, piece = 0;
  Break before_spaces = Break::al;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const Break now = break_class(text[i]);
    bool possible = false;
    if (i > 0 && !portion.kept[i]) {
      const Break before = break_class(text[i - 1]);
      possible = break_allowed(before_spaces, before, now);
    }
    // Never before the "\n" that ends a portion.
    if (i + 2 == text.size() && text[i] == '\\' && text[i + 1] == 'n') possible = false;
    if (possible) {
      // Example: column 0, first opportunity at index 76, the next at 80. Then 76 + 4 = 80 > 77,
      // so a line starts at index 76, and that piece is counted again from next_column.
      if (last && last_column + piece > kPageWidth - 2) {
        starts.push_back(*last);
        last_column = next_column;
      }
      last = i;
      last_column += piece;
      piece = 0;
    }
    // Spaces do not update before_spaces, so it keeps the class in front of the current run of
    // spaces for break_allowed.
    if (now != Break::sp) before_spaces = now;
    ++piece;
  }
  // The tail after the last opportunity is checked too, so a portion whose end overflows still
  // breaks at its last opportunity.
  if (last && last_column + piece > kPageWidth - 2) starts.push_back(*last);
  return starts;
}

// Re-encodes code points from..to as UTF-8 between quotes and ends the line. This undoes the
// decoding in escaped.
void append_piece(std::string& out, const std::u32string& text, std::size_t from, std::size_t to) {
  out += '"';
  for (std::size_t i = from; i < to; ++i) {
    const char32_t c = text[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  out += "\"\n";
}

// `keyword value` as gettext writes it, each line after `prefix` ("", "#~ ", "#| "): a value
// with a line feed before its end, or too wide for its line, goes after an empty first one, a
// line per part up to each line feed, each broken where gettext breaks it to fit its width.
void write_keyword(std::string& out, std::string_view prefix, std::string_view keyword,
                   std::string_view value) {
  // Each pass of the loop takes one part, up to and including a line feed. "a\nb" gives "a\n" and
  // then "b". An empty value still runs once and writes `msgid ""`.
  bool first = true;
  do {
    const std::size_t lf = value.find('\n');
    const std::size_t n = lf == std::string_view::npos ? value.size() : lf + 1;
    const Portion portion = escaped(value.substr(0, n));
    value.remove_prefix(n);
    std::vector<std::size_t> starts = line_starts(
        portion, first ? prefix.size() + keyword.size() + 1 : prefix.size(), prefix.size());
    // If text remains after this part, or the part needs breaks, the keyword gets an empty string
    // of its own. The breaks are then computed again from the prefix column, since the text now
    // starts a line. "a\n" alone leaves nothing after it, so it stays as `msgstr "a\n"`.
    if (first && !portion.text.empty() && (!value.empty() || !starts.empty())) {
      out.append(prefix).append(keyword) += " \"\"\n";
      first = false;
      starts = line_starts(portion, prefix.size(), prefix.size());
    }
    out.append(prefix);
    if (first) out.append(keyword) += ' ';
    first = false;
    std::size_t from = 0;
    // Each start closes the quoted line before it and opens the next with the prefix again.
    for (std::size_t start : starts) {
      append_piece(out, portion.text, from, start);
      out.append(prefix);
      from = start;
    }
    append_piece(out, portion.text, from, portion.text.size());
  } while (!value.empty());
}

void write_entry(std::string& out, const Entry& e) {
  // An empty translator comment is written as a bare "#", which comment_line reads back as an
  // empty comment.
  for (const std::string& c : e.comments) out += (c.empty() ? "#" : "# " + c) + "\n";
  for (const std::string& c : e.extracted) out += "#. " + c + "\n";
  for (const std::string& c : e.references) out += "#: " + c + "\n";
  if (!e.flags.empty()) {
    out += "#, ";
    for (std::size_t i = 0; i < e.flags.size(); ++i) out += (i > 0 ? ", " : "") + e.flags[i];
    out += '\n';
  }
  // Obsolete entries put "#~ " before every keyword line, and "#~| " before their previous fields.
  const std::string_view prefix = e.obsolete ? "#~ " : "";
  const std::string previous = e.obsolete ? "#~| " : "#| ";
  if (e.previous_msgctxt) write_keyword(out, previous, "msgctxt", *e.previous_msgctxt);
  if (e.previous_msgid) write_keyword(out, previous, "msgid", *e.previous_msgid);
  if (e.msgctxt) write_keyword(out, prefix, "msgctxt", *e.msgctxt);
  write_keyword(out, prefix, "msgid", e.msgid);
  if (e.msgid_plural) {
    write_keyword(out, prefix, "msgid_plural", *e.msgid_plural);
    // Plural forms are numbered by their position in plural_msgstr.
    for (std::size_t i = 0; i < e.plural_msgstr.size(); ++i) {
      write_keyword(out, prefix, "msgstr[" + std::to_string(i) + "]", e.plural_msgstr[i]);
    }
  } else {
    write_keyword(out, prefix, "msgstr", e.msgstr);
  }
}

// The reader's state: the entry being read and the string the next continuation line extends.
class Reader {
 public:
  // Filled as lines are read, each problem with the line it was found on; complete only after
  // end().
  std::vector<Problem> problems;

  // Both header and take are held by reference, so they must outlive the reader.
  Reader(std::optional<Entry>& header, const EntryTaker& take) : header_(header), take_(take) {}

  void line(std::size_t number, std::string_view text) {
    number_ = number;
    text = trim(text);
    // A blank line ends the entry being read.
    if (text.empty()) {
      finish();
      return;
    }
    if (text.starts_with("#~")) {
      std::string_view rest = text.substr(2);
      bool previous = false;
      if (rest.starts_with("|")) {
        previous = true;
        rest.remove_prefix(1);
      }
      rest = trim(rest);
      // An obsolete marker with nothing after it adds nothing and leaves the state unchanged.
      if (rest.empty()) return;  // an empty obsolete line
      if (previous) {
        previous_line(rest);
      } else {
        keyword_line(rest, true);
      }
      return;
    }
    if (text.starts_with("#|")) {
      previous_line(trim(text.substr(2)));
      return;
    }
    if (text.front() == '#') {
      // A comment after a msgstr belongs to the next entry, so the current one is closed first.
      if (seen_msgstr_) finish();
      comment_line(text);
      return;
    }
    keyword_line(text, false);
  }

  void end() { finish(); }

 private:
  enum class Field { none, msgctxt, msgid, msgid_plural, msgstr, previous_msgctxt, previous_msgid };

  void problem(std::string message) { problems.push_back({number_, std::move(message)}); }

  void comment_line(std::string_view text) {
    started_ = true;
    // Resetting the field means a quoted string right after a comment is reported as continuing
    // nothing.
    field_ = Field::none;
    const char kind = text.size() > 1 ? text[1] : ' ';
    const auto rest = [&] { return std::string(trim(text.substr(2))); };
    switch (kind) {
      case '.':
        entry_.extracted.push_back(rest());
        break;
      case ':':
        entry_.references.push_back(rest());
        break;
      case ',': {
        // Flags are split at commas and trimmed, and repeats are dropped. "#, fuzzy, c-format,
        // fuzzy" keeps fuzzy and c-format.
        std::string_view flags = text.substr(2);
        while (!flags.empty()) {
          const std::size_t comma = flags.find(',');
          const std::string_view flag = trim(flags.substr(0, comma));
          if (!flag.empty() && !entry_.has_flag(flag)) entry_.flags.emplace_back(flag);
          if (comma == std::string_view::npos) break;
          flags.remove_prefix(comma + 1);
        }
        break;
      }
      default: {
        // A single space after '#' is dropped, so "# note" round-trips through write_entry's "# "
        // prefix.
        std::string_view comment = text.substr(1);
        if (comment.starts_with(" ")) comment.remove_prefix(1);
        while (!comment.empty() && comment.back() == '\r') comment.remove_suffix(1);
        entry_.comments.emplace_back(comment);
      }
    }
  }

  void previous_line(std::string_view text) {
    if (seen_msgstr_) finish();
    started_ = true;
    if (text.starts_with('"')) {
      // A "#|" string may only continue a previous msgctxt or msgid.
      if (field_ != Field::previous_msgctxt && field_ != Field::previous_msgid) {
        problem("a string continues nothing");
        return;
      }
      continuation(text);
      return;
    }
    std::string* target = nullptr;
    if (take_keyword(text, "msgctxt")) {
      entry_.previous_msgctxt.emplace();
      target = &*entry_.previous_msgctxt;
      field_ = Field::previous_msgctxt;
    } else if (take_keyword(text, "msgid")) {
      entry_.previous_msgid.emplace();
      target = &*entry_.previous_msgid;
      field_ = Field::previous_msgid;
    } else if (take_keyword(text, "msgid_plural")) {
      // The string is still read, so that a malformed one is reported.
      field_ = Field::none;  // the previous plural is not kept
      std::string ignored;
      if (auto why = read_string(text, ignored); !why.empty()) problem(why);
      return;
    } else {
      problem("#| is followed by neither msgctxt nor msgid");
      return;
    }
    if (auto why = read_string(text, *target); !why.empty()) problem(why);
  }

  // Removes `keyword` and the blank after it from the start of `text`.
  static bool take_keyword(std::string_view& text, std::string_view keyword) {
    // The keyword must be followed by a blank or a quote, so "msgid_plural" is not taken as
    // "msgid", because '_' follows. The blank itself is left for read_string's trim.
    if (!text.starts_with(keyword) || text.size() == keyword.size()) return false;
    const char after = text[keyword.size()];
    if (!blank(after) && after != '"') return false;
    text.remove_prefix(keyword.size());
    return true;
  }

  void keyword_line(std::string_view text, bool obsolete) {
    if (text.starts_with('"')) {
      if (field_ == Field::none) {
        problem("a string continues nothing");
        return;
      }
      continuation(text);
      return;
    }
    // The test for "msgid" requires a blank or quote after it, so msgid_plural does not start an
    // entry. A msgctxt or msgid after a msgstr closes the previous entry even with no blank line
    // between them.
    const bool starts_entry = text.starts_with("msgctxt") || text.starts_with("msgid ") ||
                              text.starts_with("msgid\"") || text.starts_with("msgid\t");
    if (starts_entry && seen_msgstr_) finish();
    if (started_ && obsolete != obsolete_ && seen_keyword_) {
      problem("an entry is partly obsolete (#~) and partly not");
    }
    // The first keyword line decides whether the entry is obsolete; later lines that differ are
    // reported above.
    if (!seen_keyword_) obsolete_ = obsolete;
    seen_keyword_ = true;
    started_ = true;
    std::string* target = nullptr;
    if (take_keyword(text, "msgctxt")) {
      if (seen_msgid_ || entry_.msgctxt) problem("msgctxt after msgid or twice in one entry");
      entry_.msgctxt.emplace();
      target = &*entry_.msgctxt;
      field_ = Field::msgctxt;
    } else if (take_keyword(text, "msgid")) {
      if (seen_msgid_) problem("msgid twice in one entry");
      seen_msgid_ = true;
      msgid_line_ = number_;
      entry_.msgid.clear();
      target = &entry_.msgid;
      field_ = Field::msgid;
    } else if (take_keyword(text, "msgid_plural")) {
      entry_.msgid_plural.emplace();
      target = &*entry_.msgid_plural;
      field_ = Field::msgid_plural;
    } else if (take_keyword(text, "msgstr")) {
      if (!seen_msgid_) problem("msgstr without msgid");
      seen_msgstr_ = true;
      target = &entry_.msgstr;
      field_ = Field::msgstr;
    } else if (text.starts_with("msgstr[")) {
      const std::size_t close = text.find(']');
      if (close == std::string_view::npos) {
        problem("msgstr[ without its closing bracket");
        return;
      }
      if (!seen_msgid_) problem("msgstr without msgid");
      seen_msgstr_ = true;
      entry_.plural_msgstr.emplace_back();
      target = &entry_.plural_msgstr.back();
      field_ = Field::msgstr;
      text.remove_prefix(close + 1);
    } else {
      problem("not a line of a PO file");
      // Clearing the field makes the quoted strings that follow an unknown line report that they
      // continue nothing.
      field_ = Field::none;
      return;
    }
    if (auto why = read_string(text, *target); !why.empty()) problem(why);
  }

  void continuation(std::string_view text) {
    std::string* target = nullptr;
    switch (field_) {
      case Field::msgctxt:
        target = &*entry_.msgctxt;
        break;
      case Field::msgid:
        target = &entry_.msgid;
        break;
      case Field::msgid_plural:
        target = &*entry_.msgid_plural;
        break;
      case Field::msgstr:
        // A continuation of msgstr extends the latest plural form when there is one, and msgstr
        // otherwise.
        target = entry_.plural_msgstr.empty() ? &entry_.msgstr : &entry_.plural_msgstr.back();
        break;
      case Field::previous_msgctxt:
        target = &*entry_.previous_msgctxt;
        break;
      case Field::previous_msgid:
        target = &*entry_.previous_msgid;
        break;
      case Field::none:
        return;
    }
    if (auto why = read_string(text, *target); !why.empty()) problem(why);
  }

  void finish() {
    // Problems found here are reported at the msgid line, because by now number_ may already point
    // at the next entry.
    if (seen_msgid_ && !seen_msgstr_) {
      problems.push_back({msgid_line_, "msgid without msgstr"});
    } else if (seen_msgid_) {
      entry_.obsolete = obsolete_;
      entry_.line = msgid_line_;
      if (!entry_.plural_msgstr.empty() && !entry_.msgid_plural) {
        problems.push_back({msgid_line_, "msgstr[N] without msgid_plural"});
      } else if (entry_.msgid.empty() && !entry_.msgctxt && !entry_.obsolete) {
        if (header_) {
          problems.push_back({msgid_line_, "a second header entry (empty msgid)"});
        } else {
          header_ = std::move(entry_);
        }
      } else {
        take_(std::move(entry_));
      }
    } else if (seen_keyword_) {
      problems.push_back({number_, "an entry without msgid"});
    } else if (started_) {
      // Comments with no entry after them before a blank line stay for the next entry, as
      // gettext keeps them.
      return;
    }
    // The reset clears every flag and the field, so the next entry starts empty.
    entry_ = Entry{};
    started_ = seen_keyword_ = seen_msgid_ = seen_msgstr_ = obsolete_ = false;
    field_ = Field::none;
  }

  std::optional<Entry>& header_;
  const EntryTaker& take_;
  Entry entry_;
  std::size_t number_ = 0;
  std::size_t msgid_line_ = 0;
  Field field_ = Field::none;
  bool started_ = false;
  bool seen_keyword_ = false;
  bool seen_msgid_ = false;
  bool seen_msgstr_ = false;
  bool obsolete_ = false;
};

}  // namespace

bool Entry::has_flag(std::string_view flag) const {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// Adding a flag already present, or removing one that is absent, changes nothing.
void Entry::set_flag(std::string_view flag, bool on) {
  const auto at = std::find(flags.begin(), flags.end(), flag);
  if (on && at == flags.end()) {
    // gettext writes fuzzy first.
    if (flag == "fuzzy") {
      flags.insert(flags.begin(), std::string(flag));
    } else {
      flags.emplace_back(flag);
    }
  } else if (!on && at != flags.end()) {
    flags.erase(at);
  }
}

std::vector<Problem> parse(std::string_view text, Catalog& out) {
  // Clears any earlier catalog, so `out` holds only what this text yields.
  out = Catalog{};
  return parse_each(text, out.header, [&out](Entry&& e) { out.entries.push_back(std::move(e)); });
}

TextPieces whole_text(std::string_view text) {
  // Gives the text once and then empty views. The first empty view ends parse_pieces' loop, so an
  // empty text yields no lines at all.
  return [text, given = false]() mutable {
    const std::string_view piece = given ? std::string_view() : text;
    given = true;
    return piece;
  };
}

std::vector<Problem> parse_each(std::string_view text, std::optional<Entry>& header,
                                const EntryTaker& take) {
  return parse_pieces(whole_text(text), header, take);
}

std::vector<Problem> parse_pieces(const TextPieces& next, std::optional<Entry>& header,
                                  const EntryTaker& take) {
  // The header is cleared first, so a text without one leaves it empty.
  header.reset();
  Reader reader(header, take);
  std::size_t number = 0;
  // The start of a line that goes on in the next piece (and the first bytes, until the byte
  // order mark can be told).
  std::string carried;
  bool started = false;
  // An empty piece ends the input, so a source must not give one before its end.
  for (std::string_view piece = next(); !piece.empty(); piece = next()) {
    // The first line is gathered across pieces until it holds three bytes or a line feed. That way
    // a byte order mark split between pieces is still seen and dropped.
    if (!carried.empty() || !started) {
      const std::size_t lf = piece.find('\n');
      carried.append(piece.substr(0, lf));
      piece = lf == std::string_view::npos ? std::string_view() : piece.substr(lf);
      if (!started) {
        // Fewer than three bytes and no line feed yet: wait for the next piece before deciding on
        // the mark.
        if (carried.size() < 3 && piece.empty()) continue;
        started = true;
        if (std::string_view(carried).starts_with("\xEF\xBB\xBF")) carried.erase(0, 3);
      }
      if (piece.empty()) continue;
      reader.line(++number, carried);
      carried.clear();
      // piece.substr(lf) kept the line feed at the front, and this drops it.
      piece.remove_prefix(1);
    }
    for (std::size_t lf; (lf = piece.find('\n')) != std::string_view::npos;) {
      reader.line(++number, piece.substr(0, lf));
      piece.remove_prefix(lf + 1);
    }
    // Whatever follows the last line feed is carried into the next piece.
    carried.assign(piece);
  }
  if (!started && std::string_view(carried).starts_with("\xEF\xBB\xBF")) carried.erase(0, 3);
  // A last line without a final line feed is still read.
  if (!carried.empty()) reader.line(++number, carried);
  reader.end();
  return reader.problems;
}

void append(std::string& out, const Entry& entry) {
  // Entries are separated by one blank line, with none before the first.
  if (!out.empty()) out += '\n';
  write_entry(out, entry);
}

std::string write(const Catalog& catalog) {
  std::string out;
  // The header is written first, then the entries in their stored order.
  if (catalog.header) write_entry(out, *catalog.header);
  for (const Entry& e : catalog.entries) append(out, e);
  return out;
}

std::string quoted(std::string_view value) {
  std::string out;
  append_quoted(out, value);
  return out;
}

// Scans msgstr line by line for "Name: value" and returns the trimmed value of the first line
// whose trimmed name matches exactly. "Language: de\n" with name "Language" gives "de". A name
// found nowhere gives nullopt.
std::optional<std::string> header_field(const Entry& header, std::string_view name) {
  std::string_view text = header.msgstr;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && trim(line.substr(0, colon)) == name) {
      return std::string(trim(line.substr(colon + 1)));
    }
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return std::nullopt;
}

}  // namespace patchkit::po
