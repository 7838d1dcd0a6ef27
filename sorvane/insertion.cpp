#include "sorvane/insertion.h"

#include <algorithm>

#include "common/path_names.h"
#include "common/platform.h"

namespace sorvane {
bool accept_slot_length(std::uint32_t offset, std::int16_t slot_length) {
  if (slot_length_in_range(slot_length)) return true;
  kit::console_print("Error - Slot length %X at offset %08X out of range!\n",
                     static_cast<unsigned>(static_cast<std::uint16_t>(slot_length)),
                     static_cast<unsigned>(offset));
  return false;
}

std::string error_log_path(std::string_view target_path) {
  return kit::path_stem(target_path, kit::StemRule::last_dot_not_first_byte) + ".err";
}

void build_slot_image(std::string_view text, int slot_length, bool cyrillic_mapping,
                      std::uint8_t* out, char16_t pad) {
  const std::size_t units = slot_length > 0 ? static_cast<std::size_t>(slot_length) : 0;
  const std::size_t length = std::min(text.size(), units);
  // map_code_unit without branches, so the loop runs on whole vectors: a mapped byte b becomes
  // b + 0x350, whose low byte is b + 0x50 and whose high byte is 0x04.
  const std::uint8_t mapping = cyrillic_mapping ? 0xFF : 0x00;
  for (std::size_t m = 0; m < length; ++m) {
    const auto b = static_cast<std::uint8_t>(text[m]);
    const auto mapped = static_cast<std::uint8_t>(-static_cast<int>(b >= 0xC0) & mapping);
    out[2 * m] = static_cast<std::uint8_t>(b + (0x50 & mapped));
    out[2 * m + 1] = static_cast<std::uint8_t>(0x04 & mapped);
  }
  for (std::size_t m = length; m < units; ++m) {
    out[2 * m] = static_cast<std::uint8_t>(pad);
    out[2 * m + 1] = static_cast<std::uint8_t>(pad >> 8);
  }
}

void build_slot_image(std::u16string_view units, int slot_length, std::uint8_t* out, char16_t pad) {
  const std::size_t count = slot_length > 0 ? static_cast<std::size_t>(slot_length) : 0;
  for (std::size_t m = 0; m < count; ++m) {
    const char16_t unit = m < units.size() ? units[m] : pad;
    out[2 * m] = static_cast<std::uint8_t>(unit);
    out[2 * m + 1] = static_cast<std::uint8_t>(unit >> 8);
  }
}

}  // namespace sorvane
