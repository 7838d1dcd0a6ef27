// The parts of a resource file that the font data inserter reads: the header, the index and its
// entries, the font fields of a font entry's data area and its character block.
//
// Records are plain structs of little-endian fields laid over the mapped file. Every position
// that a record, a name or a block is read or written at is checked against the file's size
// here, once, in 64-bit arithmetic that cannot overflow; callers get either a record or block
// that lies wholly inside the file, or a fault that says what did not fit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/util/le.h"

namespace brimfold {

// At file position 0.
struct ResourceFileHeader {
  kit::ClassCode magic;  // "daeh"
  std::uint8_t unread_04[12];
  kit::ul32 index_offset;  // file position of the ResourceIndex
  kit::ul32 span;          // bounds the last entry's character block
};
static_assert(sizeof(ResourceFileHeader) == 0x18);

// At `index_offset`; the entry array follows it.
struct ResourceIndex {
  kit::ul32 base_address;  // the index address of the first byte of the entry array
  std::uint8_t unread_04[8];
  kit::ul32 entry_count;
  std::uint8_t unread_10[24];
};
static_assert(sizeof(ResourceIndex) == 0x28);

struct ResourceEntry {
  kit::ClassCode class_code;  // "tnof" for a font
  std::uint8_t unread_04[12];
  kit::ul32 name_address;  // index address of a NUL-terminated name
  kit::ul32 data_address;  // index address of the data area
  std::uint8_t unread_18[8];
};
static_assert(sizeof(ResourceEntry) == 0x20);

// The start of a font entry's data area, up to the last field that is read.
struct FontResource {
  std::uint8_t unread_00[0x3C];
  kit::ClassCode first_reference;
  std::uint8_t unread_40[12];
  kit::ClassCode second_reference;
  std::uint8_t unread_50[12];
  kit::ClassCode third_reference;
  std::uint8_t unread_60[12];
  kit::ClassCode fourth_reference;
  std::uint8_t unread_70[12];
  kit::ul32 character_count;  // 224, 663 or 1186
  kit::ul32 block_address;    // index address of the character block
};
static_assert(sizeof(FontResource) == 0x84);

// A resource file as a mapped image whose header and index, as far as they are read, lie inside
// it: with entries, the whole header, the index's 0x28 bytes and the entry array; without, up to
// the index's entry_count. Made only by read_header_and_index.
struct ResourceFile {
  std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  std::uint32_t index_offset = 0;
  std::uint32_t span = 0;  // 0 when there are no entries (it is not read then)
  std::uint32_t base_address = 0;
  std::uint32_t entry_count = 0;
};

enum class HeaderCheck {
  resource_file,       // header and index fit: `file` is filled in
  not_resource_file,   // shorter than 4 bytes, or not starting with "daeh": leave it alone
  header_out_of_file,  // "daeh", but index_offset reaches past the end
  index_out_of_file,   // the index up to entry_count, or with entries its 0x28 bytes and its
                       // entry array, reaches past the end
};

// Reads the header and checks the index of the `size` bytes at `data`.
HeaderCheck read_header_and_index(std::uint8_t* data, std::uint64_t size, ResourceFile& file);

// The file position of an index address: index_offset + 0x28 + (address - base_address), in
// 32-bit unsigned arithmetic, wrap-around included. The result may lie outside the file.
std::uint32_t translate(const ResourceFile& file, std::uint32_t index_address);

// The entry at index j, for j < entry_count (always inside the file).
const ResourceEntry& entry(const ResourceFile& file, std::uint32_t j);

bool is_font(const ResourceEntry& entry);

enum class FontCheck {
  passed,
  fields_out_of_file,  // the font fields (0x84 bytes at the data area) reach past the end
  reference_error,     // a font reference is not "tnof"
  count_error,         // character_count is not 224, 663 or 1186
};

// The font checks of a font entry: the fields must fit, then the references, then the count.
FontCheck check_font(const ResourceFile& file, const ResourceEntry& entry);

struct CharacterBlock {
  std::uint32_t start = 0;  // file position: the translated block_address
  std::uint32_t size = 0;
};

// The character block of font entry j, which must have passed check_font: up to the next
// entry's data area whatever that entry's class, or for the last entry up to
// span + base_address + 0x28. Nothing when the block (or the font fields it is read from)
// does not lie wholly inside the file.
std::optional<CharacterBlock> character_block(const ResourceFile& file, std::uint32_t j);

// The bytes of a block that character_block returned.
std::span<std::uint8_t> block_bytes(const ResourceFile& file, const CharacterBlock& block);

// The entry's name, without its NUL. Nothing when it does not start inside the file or has no
// NUL before the file's end.
std::optional<std::string_view> entry_name(const ResourceFile& file, const ResourceEntry& entry);

// The four bytes of the class code in reverse order: "font" for a font entry.
std::string entry_extension(const ResourceEntry& entry);

}  // namespace brimfold
