// Builds small resource file images for the tests: the header, the index, the entry array, then
// one data area per entry in index order (a font's data area is its 0x84 bytes of font fields
// followed at once by its character block, so each block ends where the next entry's data area
// starts, and `span` is set so that the last block ends at the last data area's end), then the
// names. Fields can be changed afterwards through the recorded positions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "le_bytes.h"

namespace brimfold_test {

inline void put32(std::string& bytes, std::uint64_t position, std::uint32_t value) {
  test_bytes::put_le(bytes, position, value);
}

inline std::uint32_t get32(const std::string& bytes, std::uint64_t position) {
  return test_bytes::get_le<std::uint32_t>(bytes, position);
}

struct TestEntry {
  std::string class_code = "tnof";  // as stored
  std::string name = "fonts\\big";
  // Fonts: the character block's size; other entries: the data area's.
  std::uint32_t block_size = 0x40;
  // Fonts only: the font fields.
  std::uint32_t character_count = 224;
  std::array<std::string, 4> references{"tnof", "tnof", "tnof", "tnof"};
  // The block's (or data area's) bytes.
  char fill = '\xEE';
};

// Where the parts of one entry were laid out (file positions).
struct EntryLayout {
  std::uint64_t entry = 0;
  std::uint64_t data = 0;
  std::uint64_t block = 0;  // fonts only
  std::uint64_t name = 0;
  std::uint32_t block_size = 0;
};

struct ResourceImage {
  std::string bytes;
  std::uint32_t index_offset = 0;
  std::uint32_t base_address = 0;
  std::vector<EntryLayout> entries;

  // The index address of a file position (the inverse of translate, 32-bit arithmetic).
  std::uint32_t address_of(std::uint64_t position) const {
    return static_cast<std::uint32_t>(position) - index_offset - 0x28 + base_address;
  }
  std::string block(std::size_t j) const {
    return bytes.substr(entries.at(j).block, entries.at(j).block_size);
  }
  void set32(std::uint64_t position, std::uint32_t value) { put32(bytes, position, value); }
  // The image's bytes with new contents written over the blocks of some entries, each from the
  // block's start.
  std::string with_blocks(const std::vector<std::pair<std::size_t, std::string>>& blocks) const {
    std::string changed = bytes;
    for (const auto& [j, contents] : blocks) {
      changed.replace(entries.at(j).block, contents.size(), contents);
    }
    return changed;
  }
};

constexpr std::uint32_t kFontFieldsSize = 0x84;

inline ResourceImage build_resource_image(const std::vector<TestEntry>& items,
                                          std::uint32_t index_offset = 0x40,
                                          std::uint32_t base_address = 0x1000) {
  ResourceImage image;
  image.index_offset = index_offset;
  image.base_address = base_address;
  std::string& b = image.bytes;
  b.assign(index_offset, '\0');
  b.replace(0, 4, "daeh");
  put32(b, 0x10, index_offset);
  b.resize(std::uint64_t{index_offset} + 0x28 + 0x20 * items.size(), '\0');
  put32(b, index_offset, base_address);
  put32(b, index_offset + 0x0C, static_cast<std::uint32_t>(items.size()));

  for (std::size_t j = 0; j < items.size(); ++j) {
    const TestEntry& item = items[j];
    EntryLayout layout;
    layout.entry = index_offset + 0x28 + 0x20 * j;
    layout.data = b.size();
    b.replace(layout.entry, 4, item.class_code.substr(0, 4));
    put32(b, layout.entry + 0x14, image.address_of(layout.data));
    if (item.class_code == "tnof") {
      b.resize(layout.data + kFontFieldsSize, '\0');
      for (int r = 0; r < 4; ++r) b.replace(layout.data + 0x3C + 0x10 * r, 4, item.references[r]);
      put32(b, layout.data + 0x7C, item.character_count);
      layout.block = b.size();
      layout.block_size = item.block_size;
      put32(b, layout.data + 0x80, image.address_of(layout.block));
    }
    b.append(item.block_size, item.fill);
    image.entries.push_back(layout);
  }
  // span + base_address + 0x28 is the index address of the last data area's end.
  put32(b, 0x14, image.address_of(b.size()) - base_address - 0x28);

  for (std::size_t j = 0; j < items.size(); ++j) {
    EntryLayout& layout = image.entries[j];
    layout.name = b.size();
    put32(b, layout.entry + 0x10, image.address_of(layout.name));
    b += items[j].name;
    b += '\0';
  }
  return image;
}

}  // namespace brimfold_test
