/*
 * Reads a resource file's header and index from an image and answers questions about its entries
 * by turning the index's own addresses into file offsets. read_header_and_index must succeed
 * first: the ResourceFile it fills supplies index_offset, base_address, entry_count and span to
 * every other function. Functions that follow an address into the image check the result against
 * the file size before reading; entry and block_bytes instead rely on an index below entry_count
 * and a block from character_block.
 */
#include "brimfold/resource_index.h"

#include <cstddef>
#include <cstring>

namespace brimfold {
namespace {

constexpr std::uint32_t kEntryArrayOffset = sizeof(ResourceIndex);  // 0x28

// True when `count` bytes at `position` lie inside the file. Positions and counts here are at
// most 2^32 + 2^37, so the 64-bit sum never overflows.
bool fits(const ResourceFile& file, std::uint64_t position, std::uint64_t count) {
  // Comparing count with size - position, once position is known to be inside, avoids forming
  // position + count.
  return position <= file.size && count <= file.size - position;
}

// The font fields of an entry's data area, or nothing when they reach past the end.
const FontResource* font_fields(const ResourceFile& file, const ResourceEntry& entry) {
  const std::uint32_t position = translate(file, entry.data_address);
  if (!fits(file, position, sizeof(FontResource))) return nullptr;
  return &kit::record_at<FontResource>(file.data, position);
}

}  // namespace

HeaderCheck read_header_and_index(std::uint8_t* data, std::uint64_t size, ResourceFile& file) {
  if (size < 4 || std::memcmp(data, "daeh", 4) != 0) return HeaderCheck::not_resource_file;
  ResourceFile candidate;
  candidate.data = data;
  candidate.size = size;
  // Fields are read where the run needs them, and only those must fit: an index without entries
  // is read up to its entry_count, and nothing after it.
  constexpr std::uint64_t kIndexOffsetEnd = offsetof(ResourceFileHeader, span);
  // Only the header bytes in front of span must be present at this point.
  if (!fits(candidate, 0, kIndexOffsetEnd)) return HeaderCheck::header_out_of_file;
  candidate.index_offset =
      kit::record_at<kit::ul32>(data, offsetof(ResourceFileHeader, index_offset));
  constexpr std::uint64_t kEntryCountEnd = offsetof(ResourceIndex, entry_count) + sizeof(kit::ul32);
  if (!fits(candidate, candidate.index_offset, kEntryCountEnd)) {
    return HeaderCheck::index_out_of_file;
  }
  // The index begins with its base address, the address that translate maps to the start of the
  // entry array.
  candidate.base_address = kit::record_at<kit::ul32>(data, candidate.index_offset);
  candidate.entry_count = kit::record_at<kit::ul32>(
      data, std::uint64_t{candidate.index_offset} + offsetof(ResourceIndex, entry_count));
  if (candidate.entry_count > 0) {
    const std::uint64_t entries_size = std::uint64_t{candidate.entry_count} * sizeof(ResourceEntry);
    if (!fits(candidate, std::uint64_t{candidate.index_offset} + kEntryArrayOffset, entries_size)) {
      return HeaderCheck::index_out_of_file;
    }
    // The entry array lies past the header (at 0x28 and more), so span is inside too; only the
    // last entry's block needs it.
    candidate.span = kit::record_at<ResourceFileHeader>(data, 0).span;
  }
  // The caller's ResourceFile is written only on success, so a failed check leaves it as it was.
  file = candidate;
  return HeaderCheck::resource_file;
}

std::uint32_t translate(const ResourceFile& file, std::uint32_t index_address) {
  // Index addresses count from base_address into the entry array, in wrapping 32-bit arithmetic:
  // with index_offset 0x100 and base_address 0x5000, address 0x5010 lands at 0x100 + 0x28 + 0x10 =
  // 0x138.
  return file.index_offset + kEntryArrayOffset + (index_address - file.base_address);
}

const ResourceEntry& entry(const ResourceFile& file, std::uint32_t j) {
  // j must be below entry_count; read_header_and_index has checked that the whole entry array
  // fits.
  return kit::record_at<ResourceEntry>(file.data, std::uint64_t{file.index_offset} +
                                                      kEntryArrayOffset +
                                                      std::uint64_t{j} * sizeof(ResourceEntry));
}

bool is_font(const ResourceEntry& entry) {
  return entry.class_code.is("tnof");
}

FontCheck check_font(const ResourceFile& file, const ResourceEntry& entry) {
  const FontResource* font = font_fields(file, entry);
  if (font == nullptr) return FontCheck::fields_out_of_file;
  // The four references are checked before the count, so an entry failing both reports
  // reference_error.
  for (const kit::ClassCode* reference : {&font->first_reference, &font->second_reference,
                                          &font->third_reference, &font->fourth_reference}) {
    if (!reference->is("tnof")) return FontCheck::reference_error;
  }
  const std::uint32_t count = font->character_count;
  if (count != 224 && count != 663 && count != 1186) return FontCheck::count_error;
  return FontCheck::passed;
}

std::optional<CharacterBlock> character_block(const ResourceFile& file, std::uint32_t j) {
  if (j >= file.entry_count) return std::nullopt;
  const FontResource* font = font_fields(file, entry(file, j));
  if (font == nullptr) return std::nullopt;
  const std::uint32_t block_address = font->block_address;
  // A block runs to the next entry's data address, and the last one to span + base_address + 0x28:
  // block_address 0x5100 and a next data address of 0x5500 give 0x400 bytes.
  const std::uint32_t end_address = j + 1 < file.entry_count
                                        ? std::uint32_t{entry(file, j + 1).data_address}
                                        : file.span + file.base_address + kEntryArrayOffset;
  CharacterBlock block;
  block.start = translate(file, block_address);
  // A block address past the end address wraps to a very large size, which passes only if the file
  // really holds that many bytes after start.
  block.size = end_address - block_address;
  if (!fits(file, block.start, block.size)) return std::nullopt;
  return block;
}

std::span<std::uint8_t> block_bytes(const ResourceFile& file, const CharacterBlock& block) {
  return {file.data + block.start, block.size};
}

std::optional<std::string_view> entry_name(const ResourceFile& file, const ResourceEntry& entry) {
  const std::uint32_t position = translate(file, entry.name_address);
  // The name must start inside the file and its terminating zero must be found before the end; the
  // returned view leaves the zero out.
  if (position >= file.size) return std::nullopt;
  const auto* start = reinterpret_cast<const char*>(file.data + position);
  const void* end = std::memchr(start, '\0', static_cast<std::size_t>(file.size - position));
  if (end == nullptr) return std::nullopt;
  return std::string_view(start, static_cast<std::size_t>(static_cast<const char*>(end) - start));
}

std::string entry_extension(const ResourceEntry& entry) {
  // The extension is the class code's four bytes in reverse order.
  const std::uint8_t* code = entry.class_code.bytes;
  return {static_cast<char>(code[3]), static_cast<char>(code[2]), static_cast<char>(code[1]),
          static_cast<char>(code[0])};
}

}  // namespace brimfold
