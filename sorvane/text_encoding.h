// How the texts of a string table become UTF-16 code units, and back.
//
// A table is single-byte text, Windows-1251 letters mapped to Cyrillic unless the mapping is
// switched off, or UTF-8 when it starts with the byte order mark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane {

enum class TextEncoding {
  cyrillic,     // bytes 0xC0..0xFF are U+0410..U+044F, every other byte keeps its value
  single_byte,  // every byte keeps its value
  utf8,         // UTF-8; characters beyond U+FFFF are surrogate pairs
};

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// A table that starts with the byte order mark is UTF-8; the mark is not part of its first line.
constexpr bool is_utf8_table(std::string_view table) {
  return table.starts_with(kUtf8ByteOrderMark);
}
constexpr std::string_view table_body(std::string_view table) {
  return is_utf8_table(table) ? table.substr(kUtf8ByteOrderMark.size()) : table;
}

// The code unit a table byte becomes in a single-byte table.
constexpr std::uint16_t map_code_unit(std::uint8_t b, bool cyrillic_mapping) {
  return cyrillic_mapping && b >= 0xC0 ? static_cast<std::uint16_t>(b + 0x350) : b;
}

// The table byte that becomes `unit` in a single-byte table, if there is one.
constexpr std::optional<std::uint8_t> unmap_code_unit(std::uint16_t unit, bool cyrillic_mapping) {
  if (cyrillic_mapping && unit >= 0x0410 && unit <= 0x044F) {
    return static_cast<std::uint8_t>(unit - 0x350);
  }
  if (unit > 0xFF || (cyrillic_mapping && unit >= 0xC0)) return std::nullopt;
  return static_cast<std::uint8_t>(unit);
}

// Decodes UTF-8 into code units (replacing `units`); false when `text` is not valid UTF-8
// (stray or missing continuation bytes, overlong forms, encoded surrogates, beyond U+10FFFF).
bool decode_utf8(std::string_view text, std::u16string& units);

// Encodes code units as UTF-8 (replacing `text`); false when they hold an unpaired surrogate.
bool encode_utf8(std::u16string_view units, std::string& text);

// The table text for `units` in `encoding` (replacing `text`); false when a code unit cannot be
// expressed in it.
bool encode_table_text(std::u16string_view units, TextEncoding encoding, std::string& text);

// The number of code units of `units` to keep so that at most `limit` remain and no surrogate
// pair is split.
std::size_t cut_units(std::u16string_view units, std::size_t limit);

}  // namespace sorvane
