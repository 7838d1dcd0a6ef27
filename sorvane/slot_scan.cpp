#include "sorvane/slot_scan.h"

#include <algorithm>

#include "sorvane/insertion.h"

namespace sorvane {
namespace {

struct TextRange {
  char16_t first;
  char16_t last;
  std::uint32_t scripts;  // 0: text for every scan
};

// Ordered by first unit. Control characters, format characters, private use, surrogates and the
// noncharacters are in none of them.
constexpr TextRange kTextRanges[] = {
    {0x0021, 0x007E, 0},  // ASCII letters, digits, punctuation
    {0x00A0, 0x00BF, 0},  // Latin-1 punctuation and symbols
    {0x00C0, 0x024F, kLatin},
    {0x0250, 0x036F, kLatin},  // IPA, spacing modifiers, combining marks
    {0x0370, 0x03FF, kGreek},
    {0x0400, 0x052F, kCyrillic},
    {0x0531, 0x058F, kMiddleEastern},  // Armenian
    {0x05B0, 0x05F4, kMiddleEastern},  // Hebrew
    {0x060C, 0x06FF, kMiddleEastern},  // Arabic
    {0x0900, 0x0DFF, kIndic},
    {0x0E01, 0x0EFF, kIndic},  // Thai, Lao
    {0x10A0, 0x10FF, kGeorgian},
    {0x1100, 0x11FF, kHangul},
    {0x1E00, 0x1EFF, kLatin},
    {0x1F00, 0x1FFF, kGreek},
    {0x2010, 0x2027, 0},  // dashes, quotation marks, bullets, ellipsis
    {0x2030, 0x205E, 0},
    {0x2070, 0x209F, 0},  // superscripts and subscripts
    {0x20A0, 0x20CF, 0},  // currency
    {0x2100, 0x23FF, 0},  // letterlike, number forms, arrows, mathematical, technical
    {0x2460, 0x27BF, 0},  // enclosed, box drawing, shapes, symbols, dingbats
    {0x2E80, 0x2FDF, kHan},
    {0x3000, 0x303F, 0},  // CJK punctuation
    {0x3040, 0x30FF, kKana},
    {0x3100, 0x312F, kKana},
    {0x3130, 0x318F, kHangul},
    {0x31F0, 0x31FF, kKana},
    {0x3400, 0x4DBF, kHan},
    {0x4E00, 0x9FFF, kHan},
    {0xAC00, 0xD7A3, kHangul},
    {0xF900, 0xFAFF, kHan},
    {0xFF01, 0xFFEF, 0},  // halfwidth and fullwidth forms
};

bool is_high_surrogate(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

bool is_text_unit(char16_t unit, std::uint32_t scripts) {
  if (unit == u' ' || unit == u'\n') return true;
  const auto range = std::upper_bound(std::begin(kTextRanges), std::end(kTextRanges), unit,
                                      [](char16_t u, const TextRange& r) { return u < r.first; });
  if (range == std::begin(kTextRanges)) return false;
  const TextRange& r = *std::prev(range);
  return unit <= r.last && (r.scripts == 0 || (r.scripts & scripts) != 0);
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
  run.has_text |= units[0] != u'\n';
}

void SlotScanner::close(Run& run) {
  if (run.has_text && run.units.size() >= options_.min_units) {
    ScannedSlot& slot = slots_.emplace_back();
    slot.offset = run.start;
    slot.slot_length = static_cast<std::uint32_t>(run.units.size());
    slot.text.assign(run.units, 0, run.units.size() - run.trailing_spaces);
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
