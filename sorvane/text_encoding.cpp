/*
 * Turns table texts into UTF-16 code units and back. decode_utf8 checks UTF-8 and expands it into
 * units, splitting characters beyond U+FFFF into surrogate pairs. encode_utf8 does the reverse,
 * and encode_table_text uses it or the single-byte unmapping, depending on the encoding. cut_units
 * shortens a unit string without splitting a pair. Each function is independent and clears its
 * output before writing, so on failure the output holds only what was written before the bad
 * input.
 */
#include "sorvane/text_encoding.h"

namespace sorvane {
namespace {

bool is_high_surrogate(std::uint32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(std::uint32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

bool decode_utf8(std::string_view text, std::u16string& units) {
  units.clear();
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    if (lead < 0x80) {
      units.push_back(lead);
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t code;
    std::uint32_t least;
    // The lead byte decides the sequence length and the bits it carries. 0xC0 and 0xC1 can only
    // start overlong two-byte forms, and 0xF5 and above would pass U+10FFFF, so those leads and
    // bare continuation bytes (0x80..0xBF) fail here.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code = lead & 0x07u, least = 0x10000;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text fails, and `units` keeps the characters decoded
    // before it.
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    // The checks reject overlong forms, values beyond U+10FFFF and encoded surrogates. For
    // example, E0 80 80 gives 0, below `least` 0x800; ED A0 80 gives 0xD800; F4 90 80 80 gives
    // 0x110000.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    // Example: U+1F600 minus 0x10000 is 0xF600, which gives the high unit 0xD800 + 0x3D = 0xD83D
    // and the low unit 0xDC00 + 0x200 = 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return true;
}

bool encode_utf8(std::u16string_view units, std::string& text) {
  text.clear();
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t code = units[i];
    if (is_high_surrogate(code)) {
      if (i + 1 == units.size() || !is_low_surrogate(units[i + 1])) return false;
      // Reverses the split: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high
      // unit at the end, one followed by a non-low unit, or a lone low unit all fail.
      code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00u);
    } else if (is_low_surrogate(code)) {
      return false;
    }
    if (code < 0x80) {
      text.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      text.push_back(static_cast<char>(0xC0 | (code >> 6)));
      text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      text.push_back(static_cast<char>(0xE0 | (code >> 12)));
      text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      text.push_back(static_cast<char>(0xF0 | (code >> 18)));
      text.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return true;
}

bool encode_table_text(std::u16string_view units, TextEncoding encoding, std::string& text) {
  if (encoding == TextEncoding::utf8) return encode_utf8(units, text);
  text.clear();
  for (const char16_t unit : units) {
    // Only cyrillic and single_byte get here, so the second argument turns the Cyrillic mapping on
    // or off. A unit with no byte, such as U+0100, stops the encoding with false.
    const auto b = unmap_code_unit(unit, encoding == TextEncoding::cyrillic);
    if (!b) return false;
    text.push_back(static_cast<char>(*b));
  }
  return true;
}

std::size_t cut_units(std::u16string_view units, std::size_t limit) {
  if (units.size() <= limit) return units.size();
  // If the limit falls between a high and a low unit, the high unit goes too, so the result can be
  // one under `limit`. Example: five units, limit 3, a pair at positions 2 and 3 gives 2.
  if (limit > 0 && is_high_surrogate(units[limit - 1]) && is_low_surrogate(units[limit])) {
    return limit - 1;
  }
  return limit;
}

}  // namespace sorvane
