#include "sorvane/string_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sorvane {
namespace {

// Value of each byte as a hexadecimal digit, or -1.
constexpr auto kHexDigits = [] {
  std::array<std::int8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<std::size_t>(c)] =
        c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
        : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
        : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                               : std::int8_t{-1};
  }
  return table;
}();

int hex_digit(char c) {
  return kHexDigits[static_cast<unsigned char>(c)];
}

bool is_white(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

std::optional<HexNumber> read_hex_number(std::string_view bytes, std::size_t pos,
                                         std::span<const std::size_t> blanks) {
  const auto blank = [&](std::size_t i) {
    return is_white(bytes[i]) || std::find(blanks.begin(), blanks.end(), i) != blanks.end();
  };
  while (pos < bytes.size() && blank(pos)) ++pos;
  bool negative = false;
  if (pos < bytes.size() && (bytes[pos] == '+' || bytes[pos] == '-')) {
    negative = bytes[pos] == '-';
    ++pos;
  }
  if (pos + 1 < bytes.size() && bytes[pos] == '0' &&
      (bytes[pos + 1] == 'x' || bytes[pos + 1] == 'X')) {
    pos += 2;
  }
  std::uint32_t value = 0;
  const std::size_t first = pos;
  for (int d; pos < bytes.size() && (d = hex_digit(bytes[pos])) >= 0; ++pos) {
    value = (value << 4) | static_cast<std::uint32_t>(d);
  }
  if (pos == first) return std::nullopt;
  return HexNumber{negative ? 0u - value : value, pos};
}

std::optional<LineFrame> frame_string_line(std::string_view line) {
  // A NUL ends the line's content; trailing spaces (not tabs) are dropped.
  if (const void* nul = std::memchr(line.data(), 0, line.size())) {
    line = line.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - line.data()));
  }
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);

  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;

  // Up to two dollar signs before the first space separate the numbers like spaces.
  std::size_t dollars[2];
  std::size_t dollar_count = 0;
  for (std::size_t i = 0; i < space && dollar_count < 2; ++i) {
    if (line[i] == '$') dollars[dollar_count++] = i;
  }

  const std::string_view text_part = line.substr(space + 1);
  const std::size_t first_quote = text_part.find('"');
  if (first_quote == std::string_view::npos) return std::nullopt;
  const std::size_t open = first_quote + 1;
  const std::size_t close = text_part.rfind('"');
  if (close <= open) return std::nullopt;

  const std::span<const std::size_t> blanks(dollars, dollar_count);
  const auto offset = read_hex_number(line, 0, blanks);
  if (!offset) return std::nullopt;
  const auto slot_length = read_hex_number(line, offset->end, blanks);
  if (!slot_length) return std::nullopt;

  return LineFrame{offset->value,
                   static_cast<std::int16_t>(static_cast<std::uint16_t>(slot_length->value)),
                   text_part.substr(open, close - open)};
}

LineSpan find_line(std::string_view table, std::size_t start) {
  const char* const p = table.data();
  const std::size_t n = table.size();
  std::size_t i = start;
  bool plain = true;
#if defined(__SSE2__)
  // Sixteen bytes at a time: where the line feeds are, and whether an at sign or a NUL came by.
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i at = _mm_set1_epi8('@');
  const __m128i nul = _mm_setzero_si128();
  for (; n - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    auto feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
    const auto marks = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, at), _mm_cmpeq_epi8(v, nul))));
    for (; feeds != 0; feeds &= feeds - 1) {
      const auto k = static_cast<unsigned>(__builtin_ctz(feeds));
      const std::size_t feed = i + k;
      if (feed > start && p[feed - 1] == '\r') {
        return {feed - 1, feed + 1, plain && (marks & ((1u << k) - 1)) == 0};
      }
    }
    plain = plain && marks == 0;
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '\n' && i > start && p[i - 1] == '\r') return {i - 1, i + 1, plain};
    if (p[i] == '@' || p[i] == '\0') plain = false;
  }
  return {n, n, plain};
}

namespace {

// Of the 64 bytes at `p`, bit k set where byte k is a line feed, a carriage return, and an at
// sign or a NUL.
struct BlockMasks {
  std::uint64_t feeds = 0;
  std::uint64_t returns = 0;
  std::uint64_t marks = 0;
};
BlockMasks block_masks(const char* p) {
  BlockMasks m;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i at = _mm_set1_epi8('@');
  const __m128i nul = _mm_setzero_si128();
  for (std::size_t j = 0; j < 4; ++j) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j));
    const auto bits = [&](__m128i eq) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(eq))) << (16 * j);
    };
    m.feeds |= bits(_mm_cmpeq_epi8(v, lf));
    m.returns |= bits(_mm_cmpeq_epi8(v, cr));
    m.marks |= bits(_mm_or_si128(_mm_cmpeq_epi8(v, at), _mm_cmpeq_epi8(v, nul)));
  }
#else
  for (int k = 0; k < 64; ++k) {
    const std::uint64_t bit = std::uint64_t{1} << k;
    m.feeds |= p[k] == '\n' ? bit : 0;
    m.returns |= p[k] == '\r' ? bit : 0;
    m.marks |= p[k] == '@' || p[k] == '\0' ? bit : 0;
  }
#endif
  return m;
}

// Bits from `k` up (k may be 64).
std::uint64_t bits_from(std::size_t k) {
  return k >= 64 ? 0 : ~std::uint64_t{0} << k;
}

}  // namespace

std::size_t find_lines(std::string_view text, std::size_t start, std::vector<LineSpan>& lines) {
  const char* const p = text.data();
  const std::size_t n = text.size();
  std::size_t line = start;  // where the current line starts
  bool marked = false;       // an at sign or a NUL since `line`, before the block at `i`
  std::size_t i = start;
  // Sixty-four bytes at a time; a line ends at each line feed that follows a carriage return
  // of its own (never one before `start`).
  std::uint64_t return_before = 0;
  for (; n - i >= 64; i += 64) {
    const BlockMasks m = block_masks(p + i);
    for (std::uint64_t ends = m.feeds & ((m.returns << 1) | return_before); ends != 0;
         ends &= ends - 1) {
      const auto k = static_cast<std::size_t>(std::countr_zero(ends));
      const std::uint64_t before_feed = ~bits_from(k);
      const bool plain =
          !marked && (m.marks & bits_from(line > i ? line - i : 0) & before_feed) == 0;
      lines.push_back({i + k - 1, i + k + 1, plain});
      line = i + k + 1;
      marked = false;
    }
    marked = marked || (m.marks & bits_from(line > i ? line - i : 0)) != 0;
    return_before = m.returns >> 63;
  }
  for (; i < n; ++i) {
    if (p[i] == '\n' && i > line && p[i - 1] == '\r') {
      lines.push_back({i - 1, i + 1, !marked});
      line = i + 1;
      marked = false;
    } else if (p[i] == '@' || p[i] == '\0') {
      marked = true;
    }
  }
  return line;
}

std::optional<LineFrame> frame_line(std::string_view line, bool plain) {
  if (!plain) return frame_string_line(line);
  // HEX$HEX "...: the first space follows the numbers and the text's first quote follows it.
  const std::size_t n = line.size();
  std::size_t i = 0;
  std::uint32_t offset = 0;
  for (int d; i < n && (d = hex_digit(line[i])) >= 0; ++i) {
    offset = (offset << 4) | static_cast<std::uint32_t>(d);
  }
  if (i == 0 || i == n || line[i] != '$') return frame_string_line(line);
  std::size_t j = i + 1;
  std::uint32_t length = 0;
  for (int d; j < n && (d = hex_digit(line[j])) >= 0; ++j) {
    length = (length << 4) | static_cast<std::uint32_t>(d);
  }
  if (j == i + 1 || n - j < 2 || line[j] != ' ' || line[j + 1] != '"') {
    return frame_string_line(line);
  }
  // The closing quote is the last one before any trailing spaces; a text needs one byte at least.
  std::size_t e = n;
  while (line[e - 1] == ' ') --e;
  const std::size_t close = line[e - 1] == '"' ? e - 1 : line.substr(0, e).rfind('"');
  const std::size_t open = j + 2;
  if (close <= open) return std::nullopt;
  return LineFrame{offset, static_cast<std::int16_t>(static_cast<std::uint16_t>(length)),
                   line.substr(open, close - open)};
}

bool parse_string_line(std::string_view line, StringEntry& entry) {
  const auto frame = frame_string_line(line);
  if (!frame) return false;
  entry.offset = frame->offset;
  entry.slot_length = frame->slot_length;
  unescape_text(frame->escaped_text, entry.text);
  return true;
}

bool StringTableReader::next(StringEntry& entry) {
  LineFrame frame;
  bool plain = false;
  if (!next(frame, plain)) return false;
  entry.offset = frame.offset;
  entry.slot_length = frame.slot_length;
  if (plain) {
    entry.text.assign(frame.escaped_text);
  } else {
    unescape_text(frame.escaped_text, entry.text);
  }
  return true;
}

bool StringTableReader::next(LineFrame& frame, bool& plain) {
  while (next_ < table_.size()) {
    const LineSpan span = find_line(table_, next_);
    line_start_ = next_;
    next_ = span.next;
    const auto found = frame_line(table_.substr(line_start_, span.end - line_start_), span.plain);
    if (found) {
      frame = *found;
      plain = span.plain;
      return true;
    }
  }
  return false;
}

std::vector<StringEntry> parse_string_table(std::string_view table) {
  std::vector<StringEntry> entries;
  StringTableReader reader(table);
  for (StringEntry entry; reader.next(entry);) entries.push_back(entry);
  return entries;
}

std::string format_string_line(std::uint32_t offset, std::int16_t slot_length,
                               std::string_view text) {
  char numbers[32];
  static_cast<void>(std::snprintf(numbers, sizeof numbers, "%X$%X \"",
                                  static_cast<unsigned>(offset),
                                  static_cast<unsigned>(static_cast<std::uint16_t>(slot_length))));
  std::string line = numbers;
  line += escape_text(text);
  line += '"';
  return line;
}

void unescape_text(std::string_view text, std::string& out) {
  out.clear();
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    // Plain bytes up to the next at sign go over in one piece; a NUL ends the text.
    std::size_t at = i;
    while (at < n && text[at] != '@' && text[at] != '\0') ++at;
    out.append(text.data() + i, at - i);
    i = at;
    if (i == n || text[i] == '\0') break;
    char decoded;
    if (i + 1 < n && text[i + 1] == '@') {
      decoded = '@';
      i += 2;
    } else if (i + 2 < n) {
      if (const auto number = read_hex_number(text.substr(i + 1, 2), 0)) {
        decoded = static_cast<char>(number->value & 0xFF);
        i += 3;
      } else {
        // A pair without a digit is consumed as any pair is (the text's length and its cut stay
        // those of a pair), and stands for a question mark: visible where the table is wrong.
        decoded = kUnreadablePair;
        i += 3;
      }
    } else {
      i += 1;  // an at sign too close to the end stands for nothing
      continue;
    }
    if (decoded == '\0') return;
    out.push_back(decoded);
  }
}

std::string unescape_text(std::string_view text) {
  std::string out;
  unescape_text(text, out);
  return out;
}

void escape_text(std::string_view bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out.clear();
  bytes = bytes.substr(0, bytes.find('\0'));
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    // Bytes that stand for themselves go over in one piece.
    std::size_t at = i;
    while (at < n && bytes[at] != '@' && static_cast<unsigned char>(bytes[at]) > 0x1F) ++at;
    out.append(bytes.data() + i, at - i);
    if (at == n) break;
    const auto b = static_cast<unsigned char>(bytes[at]);
    const char escaped[3] = {'@', b == '@' ? '@' : kDigits[b >> 4], kDigits[b & 0xF]};
    out.append(escaped, b == '@' ? 2 : 3);
    i = at + 1;
  }
}

std::string escape_text(std::string_view bytes) {
  std::string out;
  escape_text(bytes, out);
  return out;
}

}  // namespace sorvane
