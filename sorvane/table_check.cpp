#include "sorvane/table_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "sorvane/insertion.h"

namespace sorvane {
namespace {

constexpr std::size_t kExcerptBytes = 60;

// Windows-1251 bytes 0x80..0xBF; 0x98 is unassigned. 0xC0..0xFF are U+0410..U+044F.
constexpr char16_t k1251[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

void append_code_point(std::uint32_t code, std::string& out) {
  std::string encoded;
  const char16_t unit = static_cast<char16_t>(code);
  encode_utf8(std::u16string_view(&unit, 1), encoded);
  out += encoded;
}

void append_control(unsigned char b, std::string& out) {
  char escaped[4];
  // "@XX" and the terminator fill the buffer exactly: nothing is cut short.
  static_cast<void>(std::snprintf(escaped, sizeof escaped, "@%02X", b));
  out += escaped;
}

}  // namespace

std::string line_excerpt(std::string_view line, bool utf8) {
  std::size_t keep = std::min(line.size(), kExcerptBytes);
  // Never cut a character in two.
  for (int back = 0; utf8 && back < 3 && keep > 0 && keep < line.size() &&
                     (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80;
       ++back) {
    --keep;
  }
  std::string out;
  std::u16string units;
  for (std::size_t i = 0; i < keep;) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (b < 0x20 || b == 0x7F) {
      append_control(b, out);
      ++i;
    } else if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (!utf8) {
      append_code_point(b >= 0xC0 ? b + 0x350u : k1251[b - 0x80], out);
      ++i;
    } else {
      const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      if (i + length <= keep && decode_utf8(line.substr(i, length), units)) {
        out.append(line.substr(i, length));
        i += length;
      } else {
        append_code_point(0xFFFD, out);
        ++i;
      }
    }
  }
  if (keep < line.size()) out += "...";
  return out;
}

namespace {

bool is_white(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// How a number of a line is written, read by the rules of `read_hex_number`.
struct NumberShape {
  bool found = false;
  bool minus = false;
  std::size_t significant = 0;  // digits after leading zeros
  std::string_view written;     // from its sign or first digit (prefix included) to its end
  std::size_t end = 0;
};

NumberShape read_number_shape(std::string_view s, std::size_t pos,
                              std::span<const std::size_t> blanks) {
  const auto blank = [&](std::size_t i) {
    return is_white(s[i]) || std::find(blanks.begin(), blanks.end(), i) != blanks.end();
  };
  while (pos < s.size() && blank(pos)) ++pos;
  NumberShape shape;
  const std::size_t begin = pos;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    shape.minus = s[pos] == '-';
    ++pos;
  }
  if (pos + 1 < s.size() && s[pos] == '0' && (s[pos + 1] == 'x' || s[pos + 1] == 'X')) pos += 2;
  const std::size_t first = pos;
  while (pos < s.size() && is_hex(s[pos])) ++pos;
  if (pos == first) return shape;
  std::size_t lead = first;
  while (lead < pos && s[lead] == '0') ++lead;
  shape.found = true;
  shape.significant = pos - lead;
  shape.written = s.substr(begin, pos - begin);
  shape.end = pos;
  return shape;
}

bool has_curly_quotes(std::string_view line, bool utf8) {
  if (line.find("\xE2\x80\x9C") != std::string_view::npos ||
      line.find("\xE2\x80\x9D") != std::string_view::npos) {
    return true;
  }
  return !utf8 && line.find_first_of("\x93\x94") != std::string_view::npos;
}

// One line as `sorvane` reads it, with what is wrong with it.
struct ExaminedLine {
  bool blank = false;
  bool skipped = false;
  bool misread = false;
  std::optional<LineFrame> frame;
  std::string text;       // unescaped, when the line is not skipped
  std::size_t units = 0;  // code units of the text (UTF-8) or its bytes
  std::vector<LineFinding> findings;
};

// Why a line that `sorvane` cannot frame is skipped; `content` is the line up to a U+0000, its
// trailing spaces gone.
LineProblem unframed_problem(std::string_view content, bool utf8_display) {
  const std::size_t space = content.find(' ');
  if (space == std::string_view::npos) return LineProblem::no_space;
  const std::string_view text_part = content.substr(space + 1);
  const std::size_t first_quote = text_part.find('"');
  const bool no_open = first_quote == std::string_view::npos;
  if (no_open || text_part.rfind('"') <= first_quote + 1) {
    return has_curly_quotes(text_part, utf8_display) ? LineProblem::curly_quotes
           : no_open                                 ? LineProblem::no_opening_quote
           : text_part.rfind('"') == first_quote + 1 ? LineProblem::empty_text
                                                     : LineProblem::no_closing_quote;
  }
  return LineProblem::numbers_missing;
}

// The numbers of a framed line read again for how they are written: each one `sorvane` reads
// otherwise than it looks, with its problem.
std::vector<std::pair<LineProblem, std::string_view>> number_problems(std::string_view content) {
  std::size_t dollars[2];
  std::size_t dollar_count = 0;
  const std::size_t space = content.find(' ');
  for (std::size_t i = 0; i < space && dollar_count < 2; ++i) {
    if (content[i] == '$') dollars[dollar_count++] = i;
  }
  const std::span<const std::size_t> blanks(dollars, dollar_count);
  const NumberShape offset = read_number_shape(content, 0, blanks);
  const NumberShape slot = read_number_shape(content, offset.end, blanks);
  std::vector<std::pair<LineProblem, std::string_view>> problems;
  if (offset.significant > 8) problems.emplace_back(LineProblem::offset_too_long, offset.written);
  if (offset.minus) problems.emplace_back(LineProblem::offset_minus_sign, offset.written);
  if (slot.significant > 4) problems.emplace_back(LineProblem::slot_length_too_long, slot.written);
  if (slot.minus) problems.emplace_back(LineProblem::slot_length_minus_sign, slot.written);
  return problems;
}

// Reads one line without its line end. `utf8_text`: the texts are UTF-8 and must decode;
// `utf8_display`: the excerpts show the bytes as UTF-8.
void examine_line(std::string_view line, std::size_t number, bool utf8_text, bool utf8_display,
                  ExaminedLine& out, std::u16string& units) {
  out = ExaminedLine{};
  std::string_view content = line;
  if (const void* nul = std::memchr(content.data(), 0, content.size())) {
    content =
        content.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - content.data()));
  }
  while (!content.empty() && content.back() == ' ') content.remove_suffix(1);
  if (content.empty()) {
    out.blank = true;
    return;
  }
  const auto add = [&](LineProblem problem) -> LineFinding& {
    LineFinding& f = out.findings.emplace_back();
    f.line = number;
    f.problem = problem;
    f.excerpt = line_excerpt(line, utf8_display);
    if (out.frame) {
      f.offset = out.frame->offset;
      f.slot_length = out.frame->slot_length;
    }
    return f;
  };

  out.frame = frame_string_line(line);
  if (!out.frame) {
    out.skipped = true;
    add(unframed_problem(content, utf8_display));
    return;
  }
  for (const auto& [problem, written] : number_problems(content)) add(problem).number = written;
  out.misread = !out.findings.empty();
  if (!slot_length_in_range(out.frame->slot_length)) {
    add(LineProblem::slot_length_out_of_range);
    out.skipped = true;
    return;
  }
  unescape_text(out.frame->escaped_text, out.text);
  if (utf8_text) {
    if (!decode_utf8(out.text, units)) {
      add(LineProblem::not_utf8);
      out.skipped = true;
      return;
    }
    out.units = units.size();
  } else {
    out.units = out.text.size();
  }
}

// The slots written so far, as disjoint byte ranges, each with the line whose bytes stand there;
// a later slot paints over what it covers. The ranges that come in order of position, as most
// tables list their slots, are kept in a compact sorted array (16 bytes a slot: a table of
// millions of lines is checked in a fraction of its size); the others, and the pieces a slot
// leaves of one it paints over in the middle, in a map.
class SlotPainter {
 public:
  explicit SlotPainter(std::size_t expected = 0) { in_order_.reserve(expected); }

  // Paints [begin, end) for `line`; returns the line of the first range it covers, or 0.
  std::size_t paint(std::uint64_t begin, std::uint64_t end, std::size_t line) {
    if (begin >= furthest_ && end - begin <= UINT32_MAX && line <= UINT32_MAX) {
      in_order_.push_back(
          {begin, static_cast<std::uint32_t>(end - begin), static_cast<std::uint32_t>(line)});
      furthest_ = end;
      return 0;
    }
    const std::size_t covered = cut_in_order(begin, end, cut_others(begin, end));
    others_.emplace(begin, Range{end, line});
    furthest_ = std::max(furthest_, end);
    return covered;
  }

 private:
  struct Range {
    std::uint64_t end;
    std::size_t line;
  };
  struct Compact {
    std::uint64_t begin;
    std::uint32_t size;  // 0: painted over whole
    std::uint32_t line;
    std::uint64_t end() const { return begin + size; }
  };
  // Where a range covered first stands, and its line.
  struct Covered {
    std::uint64_t at = UINT64_MAX;
    std::size_t line = 0;
  };

  // Cuts [begin, end) out of the map's ranges; the first one covered.
  Covered cut_others(std::uint64_t begin, std::uint64_t end) {
    auto it = others_.upper_bound(begin);
    if (it != others_.begin()) {
      const auto before = std::prev(it);
      if (before->second.end > begin) it = before;
    }
    Covered covered;
    while (it != others_.end() && it->first < end) {
      const std::uint64_t start = it->first;
      const Range range = it->second;
      if (covered.line == 0) covered = {start, range.line};
      it = others_.erase(it);
      if (start < begin) others_.emplace(start, Range{begin, range.line});
      if (range.end > end) others_.emplace(end, Range{range.end, range.line});
    }
    return covered;
  }

  // Cuts [begin, end) out of the array's ranges, which stay sorted: a range keeps what lies
  // before `begin` in place and what lies after `end` moves to the map when both are left. The
  // line of the first range covered of these and `other`, by position.
  std::size_t cut_in_order(std::uint64_t begin, std::uint64_t end, Covered other) {
    auto it = std::upper_bound(in_order_.begin(), in_order_.end(), begin,
                               [](std::uint64_t p, const Compact& c) { return p < c.begin; });
    // Only the range just before can reach over `begin`: the others before it end before it.
    if (it != in_order_.begin() && std::prev(it)->end() > begin) --it;
    Covered first;
    for (; it != in_order_.end() && it->begin < end; ++it) {
      if (it->size == 0 || it->end() <= begin) continue;
      if (first.line == 0) first = {it->begin, it->line};
      const std::uint64_t old_end = it->end();
      if (old_end > end) {
        if (it->begin < begin) {
          others_.emplace(end, Range{old_end, it->line});
        } else {
          it->begin = end;
        }
      }
      const std::uint64_t kept_end =
          it->begin < begin ? begin : (old_end > end ? old_end : it->begin);
      it->size = static_cast<std::uint32_t>(kept_end - it->begin);
    }
    if (first.line == 0) return other.line;
    return other.line != 0 && other.at < first.at ? other.line : first.line;
  }

  std::vector<Compact> in_order_;
  std::map<std::uint64_t, Range> others_;
  std::uint64_t furthest_ = 0;  // the end of the furthest range painted
};

std::string hex(std::uint32_t value) {
  char text[16];
  // At most eight digits: the buffer always holds them.
  static_cast<void>(std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value)));
  return text;
}

// `body` a stretch of whole lines at a time, of about a MiB each: `read` is given each stretch and
// where it ends in `body`.
template <typename Read>
void each_stretch(std::string_view body, Read&& read) {
  constexpr std::size_t kStretch = std::size_t{1} << 20;
  for (std::size_t at = 0; at < body.size();) {
    std::size_t end = std::min(body.size(), at + kStretch);
    if (end < body.size()) {
      const std::size_t lf = body.find('\n', end - 1);
      end = lf == std::string_view::npos ? body.size() : lf + 1;
    }
    read(body.substr(at, end - at), end);
    at = end;
  }
}

// Each line of `text` (LF or CR LF ended, the end not part of it) examined strictly into
// `examined`, then given to `take`; `number` counts the lines on, 1-based.
template <typename Take>
void each_examined_line(std::string_view text, bool utf8, std::size_t& number,
                        ExaminedLine& examined, std::u16string& units, Take&& take) {
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    examine_line(line, number, utf8, utf8, examined, units);
    take(line);
  }
}

// Whether the TEXT of an examined line that yields an entry holds an odd number of quotes.
bool odd_quotes(const ExaminedLine& examined) {
  const std::string_view escaped = examined.frame->escaped_text;
  return std::count(escaped.begin(), escaped.end(), '"') % 2 == 1;
}

// What a first pass over a table's body finds: whether it reads as UTF-8 (the mark, or valid
// UTF-8 with a byte beyond ASCII), its line ends and its lines.
struct BodyShape {
  bool utf8 = false;
  LineEnds line_ends = LineEnds::none;
  std::size_t lines = 0;
};

BodyShape body_shape(std::string_view body, bool has_mark,
                     const std::function<void(std::uint64_t)>& passed = {}) {
  bool beyond_ascii = false;
  bool valid = true;
  std::size_t crlf = 0;
  std::size_t lone_lf = 0;
  std::u16string units;
  each_stretch(body, [&](std::string_view stretch, std::size_t end) {
    if (std::any_of(stretch.begin(), stretch.end(), [](char c) { return c & 0x80; })) {
      beyond_ascii = true;
      // A line end is never inside a character: each stretch decodes alone.
      if (!has_mark && valid) valid = decode_utf8(stretch, units);
    }
    for (std::size_t at = stretch.find('\n'); at != std::string_view::npos;
         at = stretch.find('\n', at + 1)) {
      (at > 0 && stretch[at - 1] == '\r' ? crlf : lone_lf) += 1;
    }
    if (passed) passed(end);
  });
  return {has_mark || (beyond_ascii && valid),
          crlf == 0 && lone_lf == 0 ? LineEnds::none
          : lone_lf == 0            ? LineEnds::crlf
          : crlf == 0               ? LineEnds::lf_only
                                    : LineEnds::mixed,
          crlf + lone_lf + (!body.empty() && body.back() != '\n' ? 1 : 0)};
}

// The table `bytes`, whose body has the shape `shape`, read strictly.
StrictTable read_strict(std::string_view bytes, const BodyShape& shape) {
  StrictTable table;
  table.has_mark = is_utf8_table(bytes);
  const std::string_view body = table_body(bytes);
  table.encoding = shape.utf8 ? TextEncoding::utf8 : TextEncoding::cyrillic;
  ExaminedLine examined;
  std::u16string units;
  std::size_t number = 0;
  each_examined_line(body, shape.utf8, number, examined, units, [&](std::string_view line) {
    ++table.lines;
    if (examined.blank) {
      ++table.blank;
      return;
    }
    if (!examined.findings.empty()) {
      for (auto& finding : examined.findings) table.problems.push_back(std::move(finding));
      return;
    }
    table.entries.push_back(
        {examined.frame->offset, examined.frame->slot_length, std::move(examined.text)});
    table.entry_lines.push_back(number);
    table.entry_starts.push_back(static_cast<std::size_t>(line.data() - body.data()));
    table.odd_quotes.push_back(odd_quotes(examined));
  });
  return table;
}

}  // namespace

StrictTable read_table_strict(std::string_view bytes) {
  return read_strict(bytes, body_shape(table_body(bytes), is_utf8_table(bytes)));
}

bool looks_like_utf16(std::string_view table) {
  if (table.starts_with("\xFF\xFE") || table.starts_with("\xFE\xFF")) return true;
  // Without the mark: text of the ASCII range leaves every other byte NUL.
  const std::string_view head = table.substr(0, 256);
  std::size_t nul[2] = {0, 0};
  for (std::size_t i = 0; i < head.size(); ++i) nul[i % 2] += head[i] == '\0' ? 1u : 0u;
  return head.size() >= 4 && std::max(nul[0], nul[1]) * 2 >= head.size() / 2 &&
         std::min(nul[0], nul[1]) * 8 <= head.size() / 2;
}

namespace {

// The code units of `text` over a slot of `slot` units, counted as the insertion cuts it: by
// bytes of a single-byte table, by code units of a UTF-8 one, never inside a surrogate pair.
std::uint64_t units_over(std::string_view text, std::size_t slot, bool utf8,
                         std::u16string& units) {
  if (!utf8) return text.size() > slot ? text.size() - slot : 0;
  decode_utf8(text, units);
  return units.size() - cut_units(units, slot);
}

}  // namespace

namespace {

// Where the slots of one table start and end: an edge two of its slots meet at is one both vouch
// for (a merged text split by hand).
class SlotEdgeIndex {
 public:
  void add(std::uint32_t offset, std::int16_t slot_length) {
    if (slot_length <= 0) return;
    starts_.push_back(offset);
    ends_.push_back(offset + 2 * std::uint64_t(slot_length));
  }
  void seal() {
    for (auto* v : {&starts_, &ends_}) {
      std::sort(v->begin(), v->end());
      v->erase(std::unique(v->begin(), v->end()), v->end());
    }
  }
  SlotEdges of(std::uint64_t offset, std::uint64_t end) const {
    return {std::binary_search(ends_.begin(), ends_.end(), offset),
            std::binary_search(starts_.begin(), starts_.end(), end)};
  }

 private:
  std::vector<std::uint64_t> starts_;
  std::vector<std::uint64_t> ends_;
};

// The checks of each entry of a table against the target, counted in the review as they go; every
// finding goes to `found`, in entry order.
struct EntryChecks {
  TableReview& review;
  SlotGround target;
  const SlotEdgeIndex& edges;
  const ReviewOptions& options;
  std::function<void(LineFinding&&)> found;
  SlotPainter painter;
  std::u16string units;

  // Checks `entry`, read from line `line` (`text`: the line as the table has it, for the
  // excerpt; none for an entry read from elsewhere); `odd_quotes`: its text holds an odd number
  // of quote characters. Returns whether it is refused.
  bool check(const StringEntry& entry, std::size_t line, std::optional<std::string_view> text,
             bool odd_quotes) {
    const bool utf8 = review.table.encoding == TextEncoding::utf8;
    const auto add = [&](LineProblem problem, std::uint64_t amount) {
      LineFinding f;
      f.line = line;
      f.problem = problem;
      if (text) f.excerpt = line_excerpt(*text, utf8);
      f.offset = entry.offset;
      f.slot_length = entry.slot_length;
      f.amount = amount;
      return f;
    };
    const auto slot = static_cast<std::size_t>(entry.slot_length);
    bool refused = false;
    bool past_end = false;
    if (odd_quotes) {
      found(add(LineProblem::stray_quote, 0));
      refused = true;
    }
    if (slot > 0) {
      const std::uint64_t end = entry.offset + 2 * std::uint64_t{slot};
      if (const SlotVerdict verdict =
              check_slot_against_target(target, entry.offset, static_cast<std::uint32_t>(slot),
                                        options.scripts, edges.of(entry.offset, end));
          !verdict) {
        LineFinding f = add(LineProblem::slot_not_text, 0);
        f.slot = verdict;
        found(std::move(f));
        refused = true;
      }
    }
    const std::uint64_t over = units_over(entry.text, slot, utf8, units);
    if (over > 0) {
      LineFinding f = add(LineProblem::cut, over);
      const std::uint32_t zeros = zero_units_after(target, entry.offset + 2 * std::uint64_t{slot});
      f.zero_room = zeros > 1 ? zeros - 1 : 0;
      found(std::move(f));
    }
    if (slot > 0) {
      const std::uint64_t target_size = target.size();
      const std::uint64_t slot_end = entry.offset + 2 * std::uint64_t{slot};
      if (slot_end > target_size) {
        past_end = true;
        found(add(LineProblem::past_end, slot_end - target_size));
        review.growth = std::max(review.growth, slot_end - target_size);
      }
      if (const std::size_t earlier = painter.paint(entry.offset, slot_end, line)) {
        found(add(LineProblem::overlap, earlier));
        ++review.overlapping;
      }
    }
    if (refused) {
      ++review.refused_lines;
    } else if (past_end) {
      ++review.past_end;
    } else if (over > 0) {
      ++review.cut;
    } else {
      ++review.fit;
    }
    return refused;
  }
};

// Every entry of `review.table` checked against `target`; `body` is the table's text the entries
// were read from (their excerpts), or empty for entries read from elsewhere, which have none.
void review_against(TableReview& review, std::string_view body,
                    std::span<const std::uint8_t> target, const ReviewOptions& options) {
  const StrictTable& table = review.table;
  review.lines = table.lines;
  review.blank = table.blank;
  review.refused.assign(table.entries.size(), false);
  std::vector<LineFinding> found;  // in entry order
  SlotEdgeIndex edges;
  for (const StringEntry& entry : table.entries) edges.add(entry.offset, entry.slot_length);
  edges.seal();
  EntryChecks checks{review,
                     {target, options.earlier},
                     edges,
                     options,
                     [&found](LineFinding&& f) { found.push_back(std::move(f)); },
                     SlotPainter(table.entries.size()),
                     {}};
  const auto entries =
      static_cast<std::uint32_t>(std::min<std::size_t>(table.entries.size(), UINT32_MAX));
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    if (options.walked)
      options.walked(static_cast<std::uint32_t>(std::min<std::size_t>(i, entries)), entries);
    std::optional<std::string_view> text;
    if (i < table.entry_starts.size() && !body.empty()) {
      text = body.substr(table.entry_starts[i]);
      text = text->substr(0, text->find('\n'));
      if (text->ends_with('\r')) text->remove_suffix(1);
    }
    review.refused[i] = checks.check(table.entries[i], table.entry_lines[i], text,
                                     i < table.odd_quotes.size() && table.odd_quotes[i]);
  }
  review.furthest_past_end = review.growth;
  // The lines skipped by the reader and the findings on entries, in line order.
  std::vector<std::size_t> skipped_lines;
  for (const LineFinding& p : table.problems) {
    if (skipped_lines.empty() || skipped_lines.back() != p.line) skipped_lines.push_back(p.line);
  }
  review.skipped = skipped_lines.size();
  review.findings.reserve(table.problems.size() + found.size());
  std::merge(table.problems.begin(), table.problems.end(), found.begin(), found.end(),
             std::back_inserter(review.findings),
             [](const LineFinding& a, const LineFinding& b) { return a.line < b.line; });
}

}  // namespace

namespace {

// The slots of every line of `body` that names one, for the edges they meet at; a pass of its own
// over the table, ahead of the line-by-line one.
SlotEdgeIndex edge_index(std::string_view body, const std::function<void(std::uint64_t)>& passed) {
  SlotEdgeIndex edges;
  each_stretch(body, [&](std::string_view stretch, std::size_t end_of_stretch) {
    while (!stretch.empty()) {
      const std::size_t end = stretch.find('\n');
      std::string_view line = stretch.substr(0, end);
      stretch = end == std::string_view::npos ? std::string_view{} : stretch.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (const auto frame = frame_string_line(line)) {
        edges.add(frame->offset, frame->slot_length);
      }
    }
    if (passed) passed(end_of_stretch);
  });
  edges.seal();
  return edges;
}

}  // namespace

StringInsertion plan_string_insertion(const StrictTable& table, std::uint64_t target_size,
                                      const InsertOptions& options, PlanEvents* events) {
  return plan_string_entries(table.encoding, table.entries, table.entry_lines, target_size, options,
                             events);
}

TableReview review_table(std::string_view bytes, std::span<const std::uint8_t> target,
                         const ReviewOptions& options) {
  TableReview review;
  const std::string_view body = table_body(bytes);
  const BodyShape shape = body_shape(body, is_utf8_table(bytes));
  review.table = read_strict(bytes, shape);
  review.line_ends = shape.line_ends;
  review.utf8_without_mark = shape.utf8 && !review.table.has_mark;
  review_against(review, body, target, options);
  return review;
}

TableReview review_table_each(std::string_view bytes, std::span<const std::uint8_t> target,
                              const ReviewOptions& options, const ReviewHooks& hooks) {
  TableReview review;
  review.table.has_mark = is_utf8_table(bytes);
  const std::string_view body = table_body(bytes);
  const std::uint64_t body_at = bytes.size() - body.size();
  const auto passed = [&](std::uint64_t end) {
    if (hooks.passed) hooks.passed(body_at + end);
  };
  const BodyShape shape = body_shape(body, review.table.has_mark, passed);
  review.table.encoding = shape.utf8 ? TextEncoding::utf8 : TextEncoding::cyrillic;
  review.line_ends = shape.line_ends;
  review.utf8_without_mark = shape.utf8 && !review.table.has_mark;
  const auto given = [&](LineFinding&& f) {
    ++review.findings_given;
    hooks.found(std::move(f));
  };
  const SlotEdgeIndex edges = edge_index(body, passed);
  EntryChecks checks{review, {target, options.earlier}, edges, options,
                     given,  SlotPainter(shape.lines),  {}};
  const auto clamp = [](std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
  };
  ExaminedLine examined;
  std::u16string units;
  std::size_t number = 0;
  each_stretch(body, [&](std::string_view stretch, std::size_t end_of_stretch) {
    each_examined_line(stretch, shape.utf8, number, examined, units, [&](std::string_view line) {
      if (options.walked) options.walked(clamp(number - 1), clamp(shape.lines));
      if (examined.blank) {
        ++review.blank;
        return;
      }
      if (!examined.findings.empty()) {
        ++review.skipped;
        for (LineFinding& f : examined.findings) given(std::move(f));
        return;
      }
      const StringEntry entry{examined.frame->offset, examined.frame->slot_length,
                              std::move(examined.text)};
      checks.check(entry, number, line, odd_quotes(examined));
    });
    passed(end_of_stretch);
  });
  review.lines = number;
  review.furthest_past_end = review.growth;
  return review;
}

TableReview review_entries(StrictTable table, std::span<const std::uint8_t> target,
                           const ReviewOptions& options) {
  TableReview review;
  review.table = std::move(table);
  review.line_ends = LineEnds::crlf;  // nothing for a note to say about them
  review_against(review, {}, target, options);
  return review;
}

std::string TableReview::sorvane_note() const {
  std::string why;
  if (line_ends == LineEnds::lf_only) {
    why = "its lines end in LF alone, which sorvane reads as one line";
  } else if (line_ends == LineEnds::mixed) {
    why = "some of its lines end in LF alone, which sorvane joins to the next";
  }
  if (utf8_without_mark) {
    if (!why.empty()) why += "; ";
    why += "it is UTF-8 without the mark, which sorvane reads as Windows-1251";
  }
  return why.empty() ? why : "sorvane would read this table otherwise: " + why;
}

std::string_view problem_name(LineProblem problem) {
  switch (problem) {
    case LineProblem::no_space:
      return "no_space";
    case LineProblem::no_opening_quote:
      return "no_opening_quote";
    case LineProblem::no_closing_quote:
      return "no_closing_quote";
    case LineProblem::empty_text:
      return "empty_text";
    case LineProblem::curly_quotes:
      return "curly_quotes";
    case LineProblem::numbers_missing:
      return "numbers_missing";
    case LineProblem::slot_length_out_of_range:
      return "slot_length_out_of_range";
    case LineProblem::not_utf8:
      return "not_utf8";
    case LineProblem::offset_too_long:
      return "offset_too_long";
    case LineProblem::slot_length_too_long:
      return "slot_length_too_long";
    case LineProblem::offset_minus_sign:
      return "offset_minus_sign";
    case LineProblem::slot_length_minus_sign:
      return "slot_length_minus_sign";
    case LineProblem::cut:
      return "cut";
    case LineProblem::past_end:
      return "past_end";
    case LineProblem::overlap:
      return "overlap";
    case LineProblem::stray_quote:
      return "stray_quote";
    case LineProblem::slot_not_text:
      return "slot_not_text";
  }
  return "";
}

std::string describe_problem(const LineFinding& f) {
  const std::string slot_read = hex(static_cast<std::uint16_t>(f.slot_length));
  switch (f.problem) {
    case LineProblem::no_space:
      return "skipped: no space before the text";
    case LineProblem::no_opening_quote:
      return "skipped: no opening quote";
    case LineProblem::no_closing_quote:
      return "skipped: no closing quote";
    case LineProblem::empty_text:
      return "skipped: empty text";
    case LineProblem::curly_quotes:
      return "skipped: curly quotes \xE2\x80\x9C \xE2\x80\x9D instead of \"";
    case LineProblem::numbers_missing:
      return "skipped: numbers missing";
    case LineProblem::slot_length_out_of_range:
      return "skipped: slot length " + slot_read + " out of range (hex 0 to 2000)";
    case LineProblem::not_utf8:
      return "skipped: text is not valid UTF-8";
    case LineProblem::offset_too_long:
      return "misread: offset " + f.number + " has more than 8 significant hex digits, read as " +
             hex(f.offset);
    case LineProblem::slot_length_too_long:
      return "misread: slot length " + f.number +
             " has more than 4 significant hex digits, read as " + slot_read;
    case LineProblem::offset_minus_sign:
      return "misread: minus sign in offset " + f.number + ", read as " + hex(f.offset);
    case LineProblem::slot_length_minus_sign:
      return "misread: minus sign in slot length " + f.number + ", read as " + slot_read;
    case LineProblem::stray_quote:
      return "refused: a stray quote: the text holds an odd number of quote characters";
    case LineProblem::slot_not_text:
      return "refused: " + describe_slot_fault(f.slot);
    case LineProblem::cut: {
      std::string text = "cut: " + std::to_string(f.amount) + (f.amount == 1 ? " unit" : " units") +
                         " over the slot of " + std::to_string(f.slot_length);
      if (f.zero_room > 0) {
        text += " (the zero units after it give " + std::to_string(f.zero_room) + " more)";
      }
      return text;
    }
    case LineProblem::past_end:
      return "past the end: the slot ends " + std::to_string(f.amount) +
             (f.amount == 1 ? " byte" : " bytes") + " past the end of the target";
    case LineProblem::overlap:
      return "overlaps the slot of line " + std::to_string(f.amount);
  }
  return "";
}

std::string format_finding(std::string_view table_name, const LineFinding& finding) {
  std::string text = std::string(table_name) + ":" + std::to_string(finding.line) + ": " +
                     describe_problem(finding);
  if (!finding.excerpt.empty()) text += ": " + finding.excerpt;
  return text;
}

std::string format_summary(const TableReview& r) {
  std::string text = with_thousands(r.lines) + (r.lines == 1 ? " line: " : " lines: ") +
                     with_thousands(r.fit) + " fit, " + with_thousands(r.cut) + " cut, " +
                     with_thousands(r.skipped) + " skipped, " + with_thousands(r.past_end) +
                     " past the end, " + with_thousands(r.refused_lines) + " refused";
  if (r.blank > 0) text += ", " + with_thousands(r.blank) + " blank";
  if (r.overlapping > 0) {
    text += "; " + with_thousands(r.overlapping) +
            (r.overlapping == 1 ? " overlaps an earlier line" : " overlap an earlier line");
  }
  return text;
}

}  // namespace sorvane
