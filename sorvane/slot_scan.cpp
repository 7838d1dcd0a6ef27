#include "sorvane/slot_scan.h"

#include <algorithm>
#include <cstdio>

#include "sorvane/insertion.h"

namespace sorvane {
namespace {

struct TextRange {
  char16_t first;
  char16_t last;
  std::uint32_t scripts;  // 0: text for every scan; otherwise text when a scan asks for any
};

constexpr std::uint32_t kCjk = kHan | kKana | kHangul;

// Ordered by first unit. Control characters, format characters, private use, surrogates and the
// noncharacters are in none of them.
constexpr TextRange kTextRanges[] = {
    {0x0021, 0x007E, 0},  // ASCII letters, digits, punctuation
    {0x00A0, 0x00BF, 0},  // Latin-1 punctuation and symbols
    {0x00C0, 0x017F, kLatin},
    {0x0180, 0x019F, kExtended},
    {0x01A0, 0x01A1, kLatin},  // Vietnamese o with horn
    {0x01A2, 0x01AE, kExtended},
    {0x01AF, 0x01B0, kLatin},  // Vietnamese u with horn
    {0x01B1, 0x0217, kExtended},
    {0x0218, 0x021B, kLatin},     // Romanian s and t with comma below
    {0x021C, 0x036F, kExtended},  // the rest of Extended-B, IPA, modifiers, combining marks
    {0x0370, 0x0385, kExtended},
    {0x0386, 0x0386, kGreek},
    {0x0387, 0x0387, kExtended},
    {0x0388, 0x038A, kGreek},
    {0x038C, 0x038C, kGreek},
    {0x038E, 0x03A1, kGreek},
    {0x03A3, 0x03CE, kGreek},
    {0x03CF, 0x03FF, kExtended},
    {0x0400, 0x04FF, kCyrillic},
    {0x0500, 0x052F, kExtended},
    {0x0531, 0x058F, kMiddleEastern},  // Armenian
    {0x05B0, 0x05F4, kMiddleEastern},  // Hebrew
    {0x060C, 0x06FF, kMiddleEastern},  // Arabic
    {0x0900, 0x0DFF, kIndic},
    {0x0E01, 0x0EFF, kIndic},  // Thai, Lao
    {0x10A0, 0x10FF, kGeorgian},
    {0x1100, 0x11FF, kHangul},
    {0x1E00, 0x1EFF, kLatin},
    {0x1F00, 0x1FFF, kExtended},  // Greek Extended
    {0x2010, 0x2027, 0},          // dashes, quotation marks, bullets, ellipsis
    {0x2030, 0x203A, 0},          // per mille, primes, single angle quotation marks
    {0x203B, 0x205E, kSymbols},
    {0x2070, 0x209F, kSymbols},  // superscripts and subscripts
    {0x20A0, 0x20BF, 0},         // currency
    {0x2100, 0x2115, kSymbols},
    {0x2116, 0x2116, 0},  // numero
    {0x2117, 0x2121, kSymbols},
    {0x2122, 0x2122, 0},         // trade mark
    {0x2123, 0x23FF, kSymbols},  // letterlike, number forms, arrows, mathematical, technical
    {0x2460, 0x27BF, kSymbols},  // enclosed, box drawing, shapes, symbols, dingbats
    {0x2E80, 0x2FDF, kHan},
    {0x3000, 0x303F, kCjk},  // CJK punctuation
    {0x3040, 0x30FF, kKana},
    {0x3100, 0x312F, kKana},
    {0x3130, 0x318F, kHangul},
    {0x31F0, 0x31FF, kKana},
    {0x3400, 0x4DBF, kHan},
    {0x4E00, 0x9FFF, kHan},
    {0xAC00, 0xD7A3, kHangul},
    {0xF900, 0xFAFF, kHan},
    {0xFF01, 0xFFEF, kCjk},  // halfwidth and fullwidth forms
};

struct ScriptName {
  std::string_view name;
  std::uint32_t set;
};
constexpr ScriptName kScriptNames[] = {
    {"latin", kLatin},       {"greek", kGreek},
    {"cyrillic", kCyrillic}, {"middle-eastern", kMiddleEastern},
    {"indic", kIndic},       {"georgian", kGeorgian},
    {"hangul", kHangul},     {"kana", kKana},
    {"han", kHan},           {"supplementary", kSupplementary},
    {"extended", kExtended}, {"symbols", kSymbols},
    {"all", kAllScripts},
};

bool is_high_surrogate(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}
bool is_line_break(char16_t u) {
  return u == u'\n' || u == u'\r';
}

// Capital and small letters of the cased scripts, as far as the start of a text needs them.
bool is_capital(char16_t u) {
  if (u >= u'A' && u <= u'Z') return true;
  if (u >= 0x00C0 && u <= 0x00DE) return u != 0x00D7;
  if (u >= 0x0100 && u <= 0x0137) return u % 2 == 0;
  if ((u >= 0x0139 && u <= 0x0148) || (u >= 0x0179 && u <= 0x017E)) return u % 2 == 1;
  if (u >= 0x014A && u <= 0x0177) return u % 2 == 0;
  if (u >= 0x0386 && u <= 0x03AB) return u != 0x0387 && u != 0x0390;
  return u >= 0x0400 && u <= 0x042F;
}
bool is_small(char16_t u) {
  if (u >= u'a' && u <= u'z') return true;
  if (u >= 0x00DF && u <= 0x00FF) return u != 0x00F7;
  if (u >= 0x0100 && u <= 0x017F) return !is_capital(u);
  if (u >= 0x03AC && u <= 0x03CE) return true;
  return u >= 0x0430 && u <= 0x045F;
}
// What opens a text before its first letter (brackets, quotation marks, inverted marks), with
// what closes it; 0 for any other unit.
char16_t closer_of(char16_t u) {
  switch (u) {
    case u'(':
      return u')';
    case u'[':
      return u']';
    case u'{':
      return u'}';
    case u'"':
    case u'\'':
      return u;
    case u'<':
      return u'>';
    case 0x00A1:  // inverted exclamation mark
      return u'!';
    case 0x00AB:  // left guillemet
      return 0x00BB;
    case 0x00BF:  // inverted question mark
      return u'?';
    case 0x2018:
      return 0x2019;
    case 0x201C:
      return 0x201D;
    case 0x201E:  // low double quotation mark, closed by either high one
      return 0x201C;
    case 0x2039:
      return 0x203A;
    default:
      return 0;
  }
}
// An opening mark that the rest of its text closes.
bool opens_text(std::u16string_view units) {
  const char16_t closer = closer_of(units[0]);
  if (closer == 0) return false;
  const std::u16string_view rest = units.substr(1);
  return rest.find(closer) != std::u16string_view::npos ||
         (units[0] == 0x201E && rest.find(0x201D) != std::u16string_view::npos);
}

// Both bytes printable ASCII: 8-bit text read as a UTF-16 unit.
bool is_two_ascii_bytes(char16_t u) {
  const auto low = static_cast<unsigned>(u & 0xFF);
  const auto high = static_cast<unsigned>(u >> 8);
  return low >= 0x20 && low <= 0x7E && high >= 0x20 && high <= 0x7E;
}

}  // namespace

std::string_view script_names() {
  return "latin, greek, cyrillic, middle-eastern, indic, georgian, hangul, kana, han, "
         "supplementary, extended, symbols, all";
}

std::optional<std::uint32_t> parse_scripts(std::string_view list) {
  std::uint32_t set = 0;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    const auto known = std::find_if(std::begin(kScriptNames), std::end(kScriptNames),
                                    [&](const ScriptName& s) { return s.name == name; });
    if (known == std::end(kScriptNames)) return std::nullopt;
    set |= known->set;
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  if (set == 0) return std::nullopt;
  return set;
}

bool is_text_unit(char16_t unit, std::uint32_t scripts) {
  if (unit == u' ' || is_line_break(unit)) return true;
  const auto range = std::upper_bound(std::begin(kTextRanges), std::end(kTextRanges), unit,
                                      [](char16_t u, const TextRange& r) { return u < r.first; });
  if (range == std::begin(kTextRanges)) return false;
  const TextRange& r = *std::prev(range);
  return unit <= r.last && (r.scripts == 0 || (r.scripts & scripts) != 0);
}

std::size_t trim_text_start(std::u16string_view units) {
  std::size_t skip = 0;
  for (;;) {
    const std::u16string_view rest = units.substr(skip);
    // A text never starts with a line break; a capital that starts a word starts the text:
    // what stands before it is not.
    const bool leading_break = !rest.empty() && is_line_break(rest[0]);
    const bool before_capital = rest.size() >= 3 && rest[0] != u' ' && !opens_text(rest) &&
                                !is_high_surrogate(rest[0]) && is_capital(rest[1]) &&
                                is_small(rest[2]);
    // Nor with an opening mark that it never closes.
    const bool unclosed = !rest.empty() && closer_of(rest[0]) != 0 && !opens_text(rest);
    if (leading_break || before_capital || unclosed) {
      ++skip;
    } else if (rest.size() >= 2 && rest[0] != u' ' && !is_high_surrogate(rest[0]) &&
               is_line_break(rest[1])) {
      skip += 2;  // nor with a line of one unit
    } else {
      return skip;
    }
  }
}

void SlotScanner::feed(std::span<const std::uint8_t> bytes) {
  if (text_units_.empty()) {
    text_units_.resize(0x10000);
    for (std::uint32_t u = 0; u < 0x10000; ++u) {
      // A high surrogate may start a pair: never passed over.
      text_units_[u] = is_text_unit(static_cast<char16_t>(u), options_.scripts) ||
                       is_high_surrogate(static_cast<char16_t>(u));
    }
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t byte = bytes[i];
    if (has_carry_) {
      const std::uint64_t offset = position_ - 1;
      const std::size_t alignment = offset & 1;
      Run& run = runs_[alignment];
      const auto unit = static_cast<char16_t>(carry_ | (byte << 8));
      // Most units of a binary file end nothing and start nothing.
      const bool idle = run.units.empty() && run.high == 0 && !text_units_[unit];
      if (alignment == 0 || options_.odd_offsets) {
        if (!idle) take(run, unit, offset);
        if (run.zeros_for != SIZE_MAX) count_zero(run, unit);
      }
    }
    carry_ = byte;
    has_carry_ = true;
    ++position_;
  }
}

void SlotScanner::take(Run& run, char16_t unit, std::uint64_t offset) {
  if (run.high != 0) {
    const char16_t pair[2] = {run.high, unit};
    const std::uint64_t pair_offset = run.high_offset;
    run.high = 0;
    if (is_low_surrogate(unit)) {
      if (options_.scripts & kSupplementary) {
        text(run, std::u16string_view(pair, 2), pair_offset);
      } else {
        close(run);
      }
      return;
    }
    close(run);  // a high surrogate alone
  }
  if (is_high_surrogate(unit)) {
    run.high = unit;
    run.high_offset = offset;
  } else if (unit == u' ') {
    if (run.units.size() == static_cast<std::size_t>(kMaxSlotLength)) close(run);
    if (run.units.empty()) run.start = offset;
    run.units.push_back(unit);
    ++run.trailing_spaces;
  } else if (text_units_[unit]) {
    text(run, std::u16string_view(&unit, 1), offset);
  } else {
    close(run);
  }
}

void SlotScanner::text(Run& run, std::u16string_view units, std::uint64_t offset) {
  // Two or more spaces after text, then text again: the spaces pad the slot before.
  if (run.has_text && run.trailing_spaces >= 2) close(run);
  if (run.units.size() + units.size() > static_cast<std::size_t>(kMaxSlotLength)) close(run);
  if (run.units.empty()) run.start = offset;
  run.units.append(units);
  run.trailing_spaces = 0;
  run.has_text |= !is_line_break(units[0]);
}

void SlotScanner::close(Run& run) {
  const std::size_t skip = run.has_text ? trim_text_start(run.units) : 0;
  const std::u16string_view units = std::u16string_view(run.units).substr(skip);
  const std::u16string_view text =
      units.substr(0, units.size() - std::min<std::size_t>(run.trailing_spaces, units.size()));
  const bool has_text = std::any_of(text.begin(), text.end(),
                                    [](char16_t u) { return u != u' ' && !is_line_break(u); });
  const bool eight_bit = std::all_of(text.begin(), text.end(), is_two_ascii_bytes);
  if (has_text && !eight_bit && units.size() >= options_.min_units) {
    ScannedSlot& slot = slots_.emplace_back();
    slot.offset = run.start + 2 * skip;
    slot.slot_length = static_cast<std::uint32_t>(units.size());
    slot.text.assign(text);
    run.zeros_for = slots_.size() - 1;
  }
  run.units.clear();
  run.trailing_spaces = 0;
  run.has_text = false;
}

void SlotScanner::count_zero(Run& run, char16_t unit) {
  ScannedSlot& slot = slots_[run.zeros_for];
  if (unit == 0 && slot.zero_units < static_cast<std::uint32_t>(kMaxSlotLength)) {
    ++slot.zero_units;
  } else {
    run.zeros_for = SIZE_MAX;
  }
}

std::vector<ScannedSlot> SlotScanner::finish() {
  for (Run& run : runs_) {
    if (run.high != 0) {
      run.high = 0;
      close(run);
    }
    close(run);
  }
  std::stable_sort(slots_.begin(), slots_.end(),
                   [](const ScannedSlot& a, const ScannedSlot& b) { return a.offset < b.offset; });
  return std::move(slots_);
}

std::vector<ScannedSlot> scan_slots(std::span<const std::uint8_t> target,
                                    const SlotScanOptions& options) {
  SlotScanner scanner(options);
  scanner.feed(target);
  return scanner.finish();
}

}  // namespace sorvane

namespace sorvane {
namespace {

// A letter of any script a scan may ask for: text that is neither a digit, punctuation, a symbol
// nor a space.
bool is_letter(char16_t u, std::uint32_t scripts) {
  if (u < 0x80) return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
  if (u < 0x00C0 || u == 0x00D7 || u == 0x00F7 || !is_text_unit(u, scripts)) return false;
  const auto range =
      std::prev(std::upper_bound(std::begin(kTextRanges), std::end(kTextRanges), u,
                                 [](char16_t v, const TextRange& r) { return v < r.first; }));
  return range->scripts != 0 && range->scripts != kSymbols && range->scripts != kCjk;
}

// The first unit under [offset, end) that is neither text nor padding; nothing when there is none.
std::optional<SlotVerdict> first_not_text(const SlotGround& target, std::uint64_t offset,
                                          std::uint64_t end, std::uint32_t scripts) {
  for (std::uint64_t at = offset; at + 2 <= end; at += 2) {
    const char16_t unit = *target.unit(at);
    if (unit == 0 || is_text_unit(unit, scripts)) continue;
    // A surrogate is text only as the half of a pair whose both halves the slot holds.
    if ((scripts & kSupplementary) != 0 && is_high_surrogate(unit) && at + 4 <= end &&
        is_low_surrogate(*target.unit(at + 2))) {
      at += 2;
      continue;
    }
    return SlotVerdict{SlotFault::not_text, at, unit};
  }
  return std::nullopt;
}

// The edge at byte `at` (at least 2) between the unit before it and the unit there.
bool cuts_word_at(const SlotGround& target, std::uint64_t at, std::uint32_t scripts) {
  return edge_cuts_word(at >= 4 ? target.unit(at - 4) : std::nullopt, target.unit(at - 2),
                        target.unit(at), target.unit(at + 2), scripts);
}

}  // namespace

std::uint8_t SlotGround::byte(std::uint64_t at) const {
  if (!earlier_.empty()) {
    const auto after =
        std::upper_bound(earlier_.begin(), earlier_.end(), at,
                         [](std::uint64_t a, const EarlierBytes& e) { return a < e.position; });
    if (after != earlier_.begin()) {
      const EarlierBytes& e = *std::prev(after);
      if (at - e.position < e.bytes.size())
        return e.bytes[static_cast<std::size_t>(at - e.position)];
    }
  }
  return now_[static_cast<std::size_t>(at)];
}

std::optional<char16_t> SlotGround::unit(std::uint64_t at) const {
  if (at + 2 > now_.size() || at + 2 < at) return std::nullopt;
  return static_cast<char16_t>(byte(at) | (byte(at + 1) << 8));
}

bool edge_cuts_word(std::optional<char16_t> before_previous, std::optional<char16_t> before,
                    std::optional<char16_t> after, std::optional<char16_t> after_next,
                    std::uint32_t scripts) {
  // Beyond a text's letter lies more text or the U+0000 that ends it; beyond a letter of binary,
  // more binary.
  const auto text = [scripts](std::optional<char16_t> u) {
    return !u || *u == 0 || is_text_unit(*u, scripts);
  };
  if (!before || !after || !is_letter(*before, scripts) || !is_letter(*after, scripts)) {
    return false;
  }
  // A capital after a small letter, or before one, starts a word.
  if (is_capital(*after) && (is_small(*before) || (after_next && is_small(*after_next)))) {
    return false;
  }
  return text(before_previous) && text(after_next);
}

std::uint32_t zero_units_after(const SlotGround& target, std::uint64_t end) {
  std::uint32_t zeros = 0;
  while (zeros < static_cast<std::uint32_t>(kMaxSlotLength) &&
         target.unit(end + 2 * std::uint64_t{zeros}) == 0) {
    ++zeros;
  }
  return zeros;
}

SlotVerdict check_slot_against_target(const SlotGround& target, std::uint64_t offset,
                                      std::uint32_t slot_length, std::uint32_t scripts,
                                      SlotEdges edges) {
  const std::uint64_t size = target.size();
  if (slot_length == 0 || offset >= size) return {};
  // Texts lie at even offsets: an odd one that cuts through a text's units writes it askew.
  if (offset % 2 == 1) {
    for (const std::uint64_t at : {offset - 1, offset + 1}) {
      const std::optional<char16_t> unit = target.unit(at);
      const bool pair_half = (scripts & kSupplementary) != 0 && unit &&
                             (is_high_surrogate(*unit) || is_low_surrogate(*unit));
      if (unit && *unit != u' ' && *unit != 0 && !is_line_break(*unit) &&
          (is_text_unit(*unit, scripts) || pair_half)) {
        return {SlotFault::odd_offset, at, 0};
      }
    }
  }
  const std::uint64_t full_end = offset + 2 * std::uint64_t{slot_length};
  const std::uint64_t end = std::min(size, full_end);
  if (auto fault = first_not_text(target, offset, end, scripts)) return *fault;
  if (!edges.vouched_start && offset >= 2 && cuts_word_at(target, offset, scripts)) {
    return {SlotFault::starts_inside_word, offset, 0};
  }
  if (!edges.vouched_end && full_end < size && cuts_word_at(target, full_end, scripts)) {
    return {SlotFault::ends_inside_word, full_end, 0};
  }
  return {};
}

std::string describe_slot_fault(const SlotVerdict& check) {
  char text[96];
  const auto at = static_cast<unsigned long long>(check.at);
  int n = 0;
  switch (check.fault) {
    case SlotFault::none:
      return "";
    case SlotFault::not_text:
      n = std::snprintf(text, sizeof text, "unit %04X at byte %llX is not text",
                        static_cast<unsigned>(check.unit), at);
      break;
    case SlotFault::starts_inside_word:
      n = std::snprintf(text, sizeof text,
                        "the slot starts in the middle of a word (a letter on each side of byte "
                        "%llX)",
                        at);
      break;
    case SlotFault::ends_inside_word:
      n = std::snprintf(text, sizeof text,
                        "the slot ends in the middle of a word (a letter on each side of byte "
                        "%llX)",
                        at);
      break;
    case SlotFault::odd_offset:
      n = std::snprintf(text, sizeof text,
                        "odd offset: the slot splits the units of the text at byte %llX", at);
      break;
  }
  return n > 0 ? std::string(text,
                             std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1))
               : std::string();
}

}  // namespace sorvane
