// Reading texts back out of a target: the text a slot holds, and runs of printable UTF-16 code
// units for a first table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/text_encoding.h"

namespace sorvane {

// The text a slot holds: its code units up to the first U+0000, without the trailing U+0020
// that pad it.
std::u16string_view slot_text(std::u16string_view slot_units);

// The `count` code units at byte `offset` of `bytes` (replacing `units`); false when they do not
// all lie inside.
bool read_slot(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::size_t count,
               std::u16string& units);

// Whether the scan counts a code unit as text of a table in `encoding`.
bool is_printable(char16_t unit, TextEncoding encoding);

struct TextRun {
  std::uint64_t offset;  // byte offset of the first code unit
  std::uint32_t units;   // at most the largest slot
};

// Every run of at least `min_units` printable code units (not all spaces) at even byte offsets,
// and at odd ones too when `odd_offsets` is set, in file order. Runs longer than the largest slot
// come as several runs.
std::vector<TextRun> scan_text_runs(std::span<const std::uint8_t> bytes, TextEncoding encoding,
                                    std::size_t min_units, bool odd_offsets);

}  // namespace sorvane
