/*
 * Reads UTF-16 little-endian code units out of a target's bytes. read_slot copies a bounded slot
 * and slot_text trims it to its text. scan_text_runs walks the bytes with is_printable to find
 * runs that could become table lines.
 */
#include "sorvane/extraction.h"

#include <algorithm>

#include "sorvane/insertion.h"

namespace sorvane {
namespace {

char16_t unit_at(const std::uint8_t* bytes) {
  // Little-endian: the low byte comes first.
  return static_cast<char16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace

std::u16string_view slot_text(std::u16string_view slot_units) {
  std::u16string_view text = slot_units.substr(0, slot_units.find(u'\0'));
  while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
  return text;
}

bool read_slot(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::size_t count,
               std::u16string& units) {
  const std::uint64_t size = 2 * std::uint64_t{count};
  // Checking the offset first keeps bytes.size() - offset from wrapping; the 64-bit size keeps 2 *
  // count from overflowing.
  if (offset > bytes.size() || size > bytes.size() - offset) return false;
  const std::uint8_t* at = bytes.data() + offset;
  units.resize(count);
  for (std::size_t i = 0; i < count; ++i) units[i] = unit_at(at + 2 * i);
  return true;
}

bool is_printable(char16_t unit, TextEncoding encoding) {
  if (unit < 0x20 || (unit >= 0x7F && unit < 0xA0)) return false;
  switch (encoding) {
    case TextEncoding::cyrillic:
      return unit < 0xC0 || (unit >= 0x0410 && unit <= 0x044F);
    case TextEncoding::single_byte:
      return unit <= 0xFF;
    case TextEncoding::utf8:
      return unit != 0xFFFE && unit != 0xFFFF;
  }
  return false;
}

std::vector<TextRun> scan_text_runs(std::span<const std::uint8_t> bytes, TextEncoding encoding,
                                    std::size_t min_units, bool odd_offsets) {
  struct Open {
    std::uint64_t start = 0;
    std::uint32_t units = 0;
    bool has_text = false;  // a unit other than a space
  };
  std::vector<TextRun> runs;
  // There is one open run per byte parity, so a run at even offsets and one at odd offsets can
  // grow over the same bytes without cutting each other short.
  Open open[2];
  const auto close = [&](Open& run) {
    if (run.units >= min_units && run.has_text) runs.push_back({run.start, run.units});
    run = Open{};
  };

  // The bound i + 1 < size keeps every unit's second byte inside the bytes; a lone last byte is
  // never read.
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    const std::size_t alignment = i & 1;
    if (alignment == 1 && !odd_offsets) continue;
    Open& run = open[alignment];
    const char16_t unit = unit_at(bytes.data() + i);
    if (!is_printable(unit, encoding)) {
      close(run);
      continue;
    }
    if (run.units == 0) run.start = i;
    ++run.units;
    run.has_text |= unit != u' ';
    // A run that reaches the largest slot closes here, and the next printable unit starts a new
    // run.
    if (run.units == static_cast<std::uint32_t>(kMaxSlotLength)) close(run);
  }
  close(open[0]);
  close(open[1]);
  // Runs close out of file order when both parities are scanned, hence the sort by offset.
  std::sort(runs.begin(), runs.end(),
            [](const TextRun& a, const TextRun& b) { return a.offset < b.offset; });
  return runs;
}

}  // namespace sorvane
