// The pieces of the string insertion run that need no file: the error log's name, the mapping
// of table bytes to UTF-16 code units, the slot image, and the writer that batches slots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.h"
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
// byte first): the text's bytes mapped, then spaces up to the slot's end. `text` must not be
// longer than the slot.
void build_slot_image(std::string_view text, int slot_length, bool cyrillic_mapping,
                      std::uint8_t* out);
// The same for code units of a UTF-8 table, which need no mapping.
void build_slot_image(std::u16string_view units, int slot_length, std::uint8_t* out);

// Where the slot images go. A target that could be opened for reading too is patched through a
// writable view of it; otherwise runs of slots that touch or overlap go out in one positioned
// write each. Either way the target ends up as if every slot had been written on its own in table
// order: the later slot wins where slots overlap.
class SlotWriter {
 public:
  // `target` is open for writing; `target_path` names it for opening it again.
  SlotWriter(kit::File target, std::string target_path);
  ~SlotWriter() { close(); }
  SlotWriter(const SlotWriter&) = delete;
  SlotWriter& operator=(const SlotWriter&) = delete;

  // Room for `size` bytes that belong at `offset` in the target; valid until the next call.
  // Null when the slot lies (partly) past the end of the view: see `grow`.
  std::uint8_t* reserve(std::uint64_t offset, std::size_t size);
  // Grows the target to `size` bytes (the new bytes read as zero) and views it whole again.
  void grow(std::uint64_t size);
  // Writes what is pending and closes the target.
  void close();

 private:
  void view_or_write(kit::File target);
  void flush();
  std::string target_path_;
  kit::File mapped_;  // the file the view is made of
  kit::FileView view_;
  // What the view has been touched in since it was last trimmed: [lowest_, highest_) and how
  // many slots, which bounds how many pages were touched.
  std::uint64_t lowest_ = UINT64_MAX;
  std::uint64_t highest_ = 0;
  std::uint64_t touches_ = 0;
  kit::File file_;  // used when there is no view
  std::uint64_t start_ = 0;
  std::vector<std::uint8_t> pending_;
};

}  // namespace sorvane
