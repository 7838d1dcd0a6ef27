// The pieces of the string insertion run that need no file: the error log's name, the mapping
// of table bytes to UTF-16 code units and the slot image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sorvane/text_encoding.h"

namespace sorvane {

constexpr int kMaxSlotLength = 8192;

constexpr bool slot_length_in_range(std::int16_t slot_length) {
  return slot_length >= 0 && slot_length <= kMaxSlotLength;
}

// True for a slot length from 0 to the largest slot; any other entry is reported on the console
// with its offset and slot length, and passed over.
bool accept_slot_length(std::uint32_t offset, std::int16_t slot_length);

// The target path with the extension of its last component cut off, followed by ".err". A dot
// at the first byte of the component is never taken. Both '\' and '/' separate components.
std::string error_log_path(std::string_view target_path);

// Writes the slot of `slot_length` code units for `text` to `out` (2 * slot_length bytes, low
// byte first): the text's bytes mapped, then `pad` (a space unless said) up to the slot's end.
// `text` must not be longer than the slot. A length below 0 writes nothing.
void build_slot_image(std::string_view text, int slot_length, bool cyrillic_mapping,
                      std::uint8_t* out, char16_t pad = u' ');
// The same without the processor's widest vectors, which `build_slot_image` uses where it has them.
void build_slot_image_portable(std::string_view text, int slot_length, bool cyrillic_mapping,
                               std::uint8_t* out, char16_t pad = u' ');
// The same for code units of a UTF-8 table, which need no mapping.
void build_slot_image(std::u16string_view units, int slot_length, std::uint8_t* out,
                      char16_t pad = u' ');

}  // namespace sorvane
