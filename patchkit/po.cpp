/*
 * Reads and writes gettext PO catalogues. parse_each splits the text into lines after dropping a
 * UTF-8 byte order mark, and feeds each line to a Reader. The Reader builds one Entry from its
 * comment, keyword and continuation lines, and closes it at a blank line, at the start of the next
 * entry or at the end of the text. The first non-obsolete entry with an empty msgid and no msgctxt
 * becomes the header; every other entry goes to the caller's EntryTaker. Every fault becomes a
 * line-numbered Problem instead of stopping the read. write and append render entries back through
 * write_keyword and append_quoted, which share the reader's escape tables.
 */
#include "patchkit/po.h"

#include <algorithm>
#include <cstdio>

namespace patchkit::po {
namespace {

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// Carriage returns are stripped along with blanks, so CRLF files read like LF files.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (blank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (blank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Returns -1 for a non-hex character, so the same call serves both as the test and as the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escapes gettext writes: the letter after the backslash, and at the same place in
// kEscaped the character it stands for.
constexpr std::string_view kEscapeLetters = "ntrabfv\\\"";
// Both tables must keep the same length and order: read_escape maps a letter to its character, and
// append_quoted maps a character back to its letter, through the shared index.
constexpr std::string_view kEscaped = "\n\t\r\a\b\f\v\\\"";

// The escape that starts at text[i], after its backslash: its character appended to `out`, `i`
// moved past it. Empty when good, otherwise what is wrong.
std::string read_escape(std::string_view text, std::size_t& i, std::string& out) {
  // A backslash at the very end means the closing quote was escaped away.
  if (i >= text.size()) return "the string has no closing quote";
  const char e = text[i++];
  if (const std::size_t k = kEscapeLetters.find(e); k != std::string_view::npos) {
    out += kEscaped[k];
  } else if (e == '\'' || e == '?') {
    out += e;
  } else if (e == 'x') {
    int value = 0, digits = 0;
    while (i < text.size() && hex_value(text[i]) >= 0) {
      // As in C, \x takes every hex digit that follows and keeps only the low byte: "\x141" gives
      // 1, then 20, then 321 & 0xFF = 0x41, which is 'A'.
      value = (value * 16 + hex_value(text[i++])) & 0xFF;
      ++digits;
    }
    if (digits == 0) return "\\x without a hexadecimal digit";
    out += static_cast<char>(value);
  } else if (e >= '0' && e <= '7') {
    int value = e - '0';
    // At most three octal digits are taken: "\1012" gives 1, 8, 65 ('A') and leaves '2' as a plain
    // character; "\777" wraps to 0xFF.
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
    if (i >= text.size()) return "the string has no closing quote";
    const char c = text[i++];
    if (c == '"') break;
    if (c != '\\') {
      out += c;
    } else if (auto why = read_escape(text, i, out); !why.empty()) {
      return why;
    }
  }
  // gettext reads strings that follow each other on one line as one.
  const std::string_view rest = trim(text.substr(i));
  // The recursive call appends to the same `out`, so "ab" "cd" on one line reads as abcd.
  if (rest.starts_with('"')) return read_string(rest, out);
  if (!rest.empty()) return "text after the closing quote";
  return {};
}

// Table escapes use their letter, other control bytes and DEL become three-digit octal (0x01 gives
// \001), and bytes from 0x80 up pass through raw, so read_string returns the same bytes.
void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  for (char c : value) {
    if (const std::size_t k = kEscaped.find(c); k != std::string_view::npos) {
      out += '\\';
      out += kEscapeLetters[k];
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char octal[8];
      static_cast<void>(
          std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c)));
      out += octal;
    } else {
      out += c;
    }
  }
  out += '"';
}

// `keyword value` as gettext writes it, each line after `prefix` ("", "#~ ", "#| ").
void write_keyword(std::string& out, std::string_view prefix, std::string_view keyword,
                   std::string_view value) {
  // A value with a line feed before its end goes one line per part, after an empty first one.
  const std::size_t inner = value.find('\n');
  // A value with no line feed, or with one only at its end, stays on one line: "a\n" gives msgid
  // "a\n".
  if (inner == std::string_view::npos || inner + 1 == value.size()) {
    out.append(prefix).append(keyword) += ' ';
    append_quoted(out, value);
    out += '\n';
    return;
  }
  // For "a\nb" this writes msgid "" and then the lines "a\n" and "b"; each part keeps its own line
  // feed.
  out.append(prefix).append(keyword) += " \"\"\n";
  while (!value.empty()) {
    const std::size_t lf = value.find('\n');
    const std::size_t n = lf == std::string_view::npos ? value.size() : lf + 1;
    out.append(prefix);
    append_quoted(out, value.substr(0, n));
    out += '\n';
    value.remove_prefix(n);
  }
}

void write_entry(std::string& out, const Entry& e) {
  // An empty comment is written as a bare "#"; the reader strips only one blank after '#', so
  // other comments read back unchanged.
  for (const std::string& c : e.comments) out += (c.empty() ? "#" : "# " + c) + "\n";
  for (const std::string& c : e.extracted) out += "#. " + c + "\n";
  for (const std::string& c : e.references) out += "#: " + c + "\n";
  if (!e.flags.empty()) {
    out += "#, ";
    for (std::size_t i = 0; i < e.flags.size(); ++i) out += (i > 0 ? ", " : "") + e.flags[i];
    out += '\n';
  }
  const std::string_view prefix = e.obsolete ? "#~ " : "";
  // Previous fields of an obsolete entry take "#~| ", which the reader reads as #~ followed by |.
  const std::string previous = e.obsolete ? "#~| " : "#| ";
  if (e.previous_msgctxt) write_keyword(out, previous, "msgctxt", *e.previous_msgctxt);
  if (e.previous_msgid) write_keyword(out, previous, "msgid", *e.previous_msgid);
  if (e.msgctxt) write_keyword(out, prefix, "msgctxt", *e.msgctxt);
  write_keyword(out, prefix, "msgid", e.msgid);
  if (e.msgid_plural) {
    write_keyword(out, prefix, "msgid_plural", *e.msgid_plural);
    // The index written is only the vector position; the reader ignores the bracketed number and
    // appends in file order.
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
  // Only appended to, with 1-based line numbers, and read by parse_each after end().
  std::vector<Problem> problems;

  Reader(std::optional<Entry>& header, const EntryTaker& take) : header_(header), take_(take) {}

  void line(std::size_t number, std::string_view text) {
    number_ = number;
    text = trim(text);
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
      // A bare "#~" is skipped without touching field_, so a continuation after it still extends
      // the same string.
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
      // A comment after msgstr opens the next entry; comments before a msgid belong to the entry
      // being built.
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
    field_ = Field::none;
    // "#" alone and "# text" fall to the default case; "#." of length 2 gives an empty rest, not
    // an error.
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
        std::string_view flags = text.substr(2);
        while (!flags.empty()) {
          const std::size_t comma = flags.find(',');
          const std::string_view flag = trim(flags.substr(0, comma));
          // Blanks around flags are trimmed and repeats dropped: "#, fuzzy, c-format, fuzzy" keeps
          // two flags.
          if (!flag.empty() && !entry_.has_flag(flag)) entry_.flags.emplace_back(flag);
          if (comma == std::string_view::npos) break;
          flags.remove_prefix(comma + 1);
        }
        break;
      }
      default: {
        std::string_view comment = text.substr(1);
        // Only one blank is removed, so indentation beyond it is kept.
        if (comment.starts_with(" ")) comment.remove_prefix(1);
        while (!comment.empty() && comment.back() == '\r') comment.remove_suffix(1);
        entry_.comments.emplace_back(comment);
      }
    }
  }

  void previous_line(std::string_view text) {
    // Previous fields come before msgid, so a #| line after msgstr belongs to the next entry.
    if (seen_msgstr_) finish();
    started_ = true;
    if (text.starts_with('"')) {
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
    // The keyword must be followed by a blank or a quote, so "msgid" does not match "msgid_plural"
    // and the order of the checks does not matter. Leading blanks stay in `text` for read_string
    // to trim.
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
    // Only msgctxt or msgid opens a new entry after msgstr; "msgid_plural" fails all three msgid
    // tests, and a msgstr[1] after msgstr[0] continues the same entry.
    const bool starts_entry = text.starts_with("msgctxt") || text.starts_with("msgid ") ||
                              text.starts_with("msgid\"") || text.starts_with("msgid\t");
    if (starts_entry && seen_msgstr_) finish();
    // The first keyword fixes obsolete_; any later keyword with the other state is reported, but
    // its value is still stored.
    if (started_ && obsolete != obsolete_ && seen_keyword_) {
      problem("an entry is partly obsolete (#~) and partly not");
    }
    if (!seen_keyword_) obsolete_ = obsolete;
    seen_keyword_ = true;
    started_ = true;
    std::string* target = nullptr;
    if (take_keyword(text, "msgctxt")) {
      // The problem is reported, but the new value still replaces the old one.
      if (seen_msgid_ || entry_.msgctxt) problem("msgctxt after msgid or twice in one entry");
      entry_.msgctxt.emplace();
      target = &*entry_.msgctxt;
      field_ = Field::msgctxt;
    } else if (take_keyword(text, "msgid")) {
      if (seen_msgid_) problem("msgid twice in one entry");
      seen_msgid_ = true;
      msgid_line_ = number_;
      // Cleared so that a repeated msgid replaces the earlier text instead of adding to it.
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
      // The number inside the brackets is not checked; each msgstr[...] appends the next slot.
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
      // Resetting field_ makes the following quoted lines report "continues nothing" instead of
      // extending the previous field.
      problem("not a line of a PO file");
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
        // After msgstr[k] a continuation extends the last plural form; otherwise it extends
        // msgstr.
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
    // A msgid without msgstr is reported at the msgid's line and its entry is dropped, not handed
    // on.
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
    // The state is reset after every outcome except a comment-only block.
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
  // Set by msgstr or msgstr[...]; once set, the next msgctxt, msgid, #| line or comment starts a
  // new entry.
  bool seen_msgid_ = false;
  bool seen_msgstr_ = false;
  bool obsolete_ = false;
};

}  // namespace

bool Entry::has_flag(std::string_view flag) const {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// Idempotent: turning on a flag already present, or off one that is absent, changes nothing.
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
  // Earlier contents of `out` are discarded; entries keep their file order.
  out = Catalog{};
  return parse_each(text, out.header, [&out](Entry&& e) { out.entries.push_back(std::move(e)); });
}

std::vector<Problem> parse_each(std::string_view text, std::optional<Entry>& header,
                                const EntryTaker& take) {
  // The header is cleared even when `text` is empty, so a read with no header entry leaves none.
  header.reset();
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Reader reader(header, take);
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    // Lines are numbered from 1. A last line with no line feed is still read, and a trailing line
    // feed adds no empty line.
    reader.line(++number, text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  // Closes the last entry when the file does not end with a blank line.
  reader.end();
  return reader.problems;
}

void append(std::string& out, const Entry& entry) {
  // A blank line separates entries; an entry written into an empty string gets none before it.
  if (!out.empty()) out += '\n';
  write_entry(out, entry);
}

std::string write(const Catalog& catalog) {
  std::string out;
  if (catalog.header) write_entry(out, *catalog.header);
  for (const Entry& e : catalog.entries) append(out, e);
  return out;
}

std::string quoted(std::string_view value) {
  std::string out;
  append_quoted(out, value);
  return out;
}

// Looks through the header msgstr for "Name: value" lines and compares the part before the first
// colon, trimmed and case-sensitive. It returns the first match trimmed, so "Language: de\n" with
// "Language" gives "de". Lines without a colon are skipped.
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
