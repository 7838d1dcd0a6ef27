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
// What opens a text before its first letter: brackets, quotation marks, inverted marks.
bool opens_text(char16_t u) {
  switch (u) {
    case u'(':
    case u'[':
    case u'{':
    case u'"':
    case u'\'':
    case u'<':
    case 0x00A1:  // inverted exclamation mark
    case 0x00AB:  // left guillemet
    case 0x00BF:  // inverted question mark
    case 0x2018:
    case 0x201C:
    case 0x201E:
    case 0x2039:
      return true;
    default:
      return false;
  }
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
    const bool before_capital = rest.size() >= 3 && rest[0] != u' ' && !opens_text(rest[0]) &&
                                !is_high_surrogate(rest[0]) && is_capital(rest[1]) &&
                                is_small(rest[2]);
    if (leading_break || before_capital) {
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
      if (!idle && (alignment == 0 || options_.odd_offsets)) take(run, unit, offset);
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
  }
  run.units.clear();
  run.trailing_spaces = 0;
  run.has_text = false;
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

// The unit at `at` of `target`, if it lies wholly inside.
std::optional<char16_t> unit_at(std::span<const std::uint8_t> target, std::uint64_t at) {
  if (at + 2 > target.size()) return std::nullopt;
  const auto i = static_cast<std::size_t>(at);
  return static_cast<char16_t>(target[i] | (target[i + 1] << 8));
}

// Text that is neither a space nor U+0000: a unit that belongs to a text on either side of it.
bool continues_text(std::optional<char16_t> unit, std::uint32_t scripts) {
  return unit && *unit != u' ' && *unit != 0 && !is_line_break(*unit) &&
         (is_text_unit(*unit, scripts) || is_high_surrogate(*unit) || is_low_surrogate(*unit));
}

// What the units of a slot, [offset, end), hold: the first fault among them, whether they hold
// text and whether padding comes after it.
struct SlotUnits {
  SlotVerdict fault;
  bool saw_text = false;
  bool padding = false;  // a U+0000 has come, or two spaces after the text
};

SlotUnits walk_slot(std::span<const std::uint8_t> target, std::uint64_t offset, std::uint64_t end,
                    std::uint32_t scripts) {
  SlotUnits slot;
  std::uint32_t spaces = 0;
  for (std::uint64_t at = offset; at + 2 <= end; at += 2) {
    const char16_t unit = *unit_at(target, at);
    if (unit == 0) {
      if (!slot.saw_text) return {{SlotFault::no_text, at, unit}};
      slot.padding = true;
    } else if (unit == u' ') {
      ++spaces;
      if (slot.saw_text && spaces >= 2) slot.padding = true;
    } else {
      const bool pair = is_high_surrogate(unit) && (scripts & kSupplementary) != 0 &&
                        at + 4 <= end && is_low_surrogate(*unit_at(target, at + 2));
      if (!pair && !is_text_unit(unit, scripts)) return {{SlotFault::not_text, at, unit}};
      if (slot.padding) return {{SlotFault::reaches_next_text, at, unit}};
      if (pair) at += 2;
      spaces = 0;
      slot.saw_text = slot.saw_text || !is_line_break(unit);
    }
  }
  return slot;
}

// The text under a slot at `offset` (at least 2) begins with it: after another text's padding of
// two spaces or more, or after what is not text.
SlotVerdict check_text_before(std::span<const std::uint8_t> target, std::uint64_t offset,
                              std::uint32_t scripts) {
  std::uint64_t before = offset - 2;
  std::uint32_t spaces_before = 0;
  while (spaces_before < 2 && before >= 2 && unit_at(target, before) == u' ') {
    ++spaces_before;
    before -= 2;
  }
  if (spaces_before < 2 && continues_text(unit_at(target, before), scripts)) {
    return {SlotFault::starts_inside_text, before, 0};
  }
  return {};
}

}  // namespace

SlotVerdict check_slot_against_target(std::span<const std::uint8_t> target, std::uint64_t offset,
                                      std::uint32_t slot_length, std::uint32_t scripts) {
  const std::uint64_t size = target.size();
  if (slot_length == 0 || offset >= size) return {};
  // Texts lie at even offsets: an odd one that cuts through a text's units writes it askew.
  if (offset % 2 == 1) {
    for (const std::uint64_t at : {offset - 1, offset + 1}) {
      if (continues_text(unit_at(target, at), scripts)) {
        return {SlotFault::odd_offset, at, 0};
      }
    }
  }
  const std::uint64_t end = std::min(size, offset + 2 * std::uint64_t{slot_length});
  // A slot that starts on the spaces after a text starts in that text's padding.
  if (offset >= 2 && unit_at(target, offset) == u' ' &&
      (unit_at(target, offset - 2) == u' ' ||
       continues_text(unit_at(target, offset - 2), scripts))) {
    return {SlotFault::no_text, offset, u' '};
  }
  const SlotUnits units = walk_slot(target, offset, end, scripts);
  if (units.fault.fault != SlotFault::none) return units.fault;
  if (!units.saw_text) return {SlotFault::no_text, offset, 0};
  if (offset >= 2) {
    const SlotVerdict before = check_text_before(target, offset, scripts);
    if (before.fault != SlotFault::none) return before;
  }
  // And it ends with the slot, or in the slot's padding: after the slot come padding, what is
  // not text, or two spaces.
  if (!units.padding && end == offset + 2 * std::uint64_t{slot_length}) {
    const std::optional<char16_t> next = unit_at(target, end);
    if (continues_text(next, scripts) ||
        (next == u' ' && continues_text(unit_at(target, end + 2), scripts))) {
      return {SlotFault::ends_inside_text, end, 0};
    }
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
    case SlotFault::no_text:
      n = std::snprintf(text, sizeof text, "no text at the start of the slot (byte %llX)", at);
      break;
    case SlotFault::starts_inside_text:
      n = std::snprintf(text, sizeof text,
                        "the slot starts inside a text (the text goes on at byte %llX)", at);
      break;
    case SlotFault::ends_inside_text:
      n = std::snprintf(text, sizeof text,
                        "the slot ends inside a text (the text goes on at byte %llX)", at);
      break;
    case SlotFault::reaches_next_text:
      n = std::snprintf(text, sizeof text,
                        "the slot reaches past its text into the next one at byte %llX", at);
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
