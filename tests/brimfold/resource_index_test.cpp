// The resource file index on small in-memory images.
#include "brimfold/resource_index.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/resource_image.h"

namespace {

using brimfold::CharacterBlock;
using brimfold::FontCheck;
using brimfold::HeaderCheck;
using brimfold::ResourceFile;
using brimfold_test::build_resource_image;
using brimfold_test::EntryLayout;
using brimfold_test::put32;
using brimfold_test::ResourceImage;
using brimfold_test::TestEntry;

std::uint8_t* bytes_of(std::string& s) {
  return reinterpret_cast<std::uint8_t*>(s.data());
}

HeaderCheck read(std::string& bytes, ResourceFile& file) {
  return brimfold::read_header_and_index(bytes_of(bytes), bytes.size(), file);
}

ResourceFile read_ok(ResourceImage& image) {
  ResourceFile file;
  EXPECT_EQ(read(image.bytes, file), HeaderCheck::resource_file);
  return file;
}

// A header and an index of `count` entries with nothing after them.
std::string bare_index(std::uint32_t index_offset, std::uint32_t base_address,
                       std::uint32_t count) {
  std::string bytes(index_offset + 0x28 + 0x20 * std::uint64_t{count}, '\0');
  bytes.replace(0, 4, "daeh");
  put32(bytes, 0x10, index_offset);
  put32(bytes, index_offset, base_address);
  put32(bytes, index_offset + 0x0C, count);
  return bytes;
}

TEST(ReadResourceHeader, NeedsFourBytesAndTheStoredMagic) {
  ResourceFile file;
  EXPECT_EQ(brimfold::read_header_and_index(nullptr, 0, file), HeaderCheck::not_resource_file);
  std::string three = "dae";
  EXPECT_EQ(read(three, file), HeaderCheck::not_resource_file);
  std::string head = bare_index(0x18, 0, 0);
  head.replace(0, 4, "head");
  EXPECT_EQ(read(head, file), HeaderCheck::not_resource_file);
}

TEST(ReadResourceHeader, GivesTheHeaderAndIndexFields) {
  std::string bytes = bare_index(0x800, 0x100, 2);
  put32(bytes, 0x14, 0x1234);
  ResourceFile file;
  ASSERT_EQ(read(bytes, file), HeaderCheck::resource_file);
  EXPECT_EQ(file.data, bytes_of(bytes));
  EXPECT_EQ(file.size, bytes.size());
  EXPECT_EQ(file.index_offset, 0x800u);
  EXPECT_EQ(file.span, 0x1234u);
  EXPECT_EQ(file.base_address, 0x100u);
  EXPECT_EQ(file.entry_count, 2u);
}

// Only what is read must fit: index_offset; the index up to its entry_count; with entries, the
// index's 0x28 bytes and the whole entry array (and so the whole header). An index without
// entries is a resource file with nothing in it.
TEST(ReadResourceHeader, WhatIsReadMustFit) {
  const std::string empty = bare_index(0x18, 0, 0);
  const std::string three = bare_index(0x18, 0, 3);
  const auto with = [](std::string bytes, std::uint32_t position, std::uint32_t value) {
    put32(bytes, position, value);
    return bytes;
  };
  const struct {
    const char* what;
    std::string bytes;
    HeaderCheck check;
  } cases[] = {
      {"magic alone", "daeh", HeaderCheck::header_out_of_file},
      {"index_offset cut", "daeh" + std::string(0x0F, '\0'), HeaderCheck::header_out_of_file},
      // index_offset 0: entry_count is the 0 at 0x0C; span is not there and not needed.
      {"no span, no entries", "daeh" + std::string(0x10, '\0'), HeaderCheck::resource_file},
      {"index up to entry_count", empty.substr(0, 0x18 + 0x10), HeaderCheck::resource_file},
      {"entry_count cut", empty.substr(0, 0x18 + 0x0F), HeaderCheck::index_out_of_file},
      {"index cut, one entry", with(empty.substr(0, 0x18 + 0x27), 0x18 + 0x0C, 1),
       HeaderCheck::index_out_of_file},
      {"whole entry array", three, HeaderCheck::resource_file},
      {"entry array cut", three.substr(0, three.size() - 1), HeaderCheck::index_out_of_file},
      {"index at the end", with(empty, 0x10, 0x40), HeaderCheck::index_out_of_file},
      {"index far out", with(empty, 0x10, 0xFFFFFFFF), HeaderCheck::index_out_of_file},
      {"index wrapping", with(empty, 0x10, 0xFFFFFFE0), HeaderCheck::index_out_of_file},
      {"4 of 3 entries", with(three, 0x18 + 0x0C, 4), HeaderCheck::index_out_of_file},
      {"2^27 entries", with(three, 0x18 + 0x0C, 0x08000000), HeaderCheck::index_out_of_file},
      {"2^32 - 1 entries", with(three, 0x18 + 0x0C, 0xFFFFFFFF), HeaderCheck::index_out_of_file},
  };
  for (const auto& c : cases) {
    std::string bytes = c.bytes;
    ResourceFile file;
    file.entry_count = 7;
    EXPECT_EQ(read(bytes, file), c.check) << c.what;
    // A failed read leaves the caller's file as it was.
    if (c.check != HeaderCheck::resource_file) {
      EXPECT_EQ(file.entry_count, 7u) << c.what;
    }
    if (c.check == HeaderCheck::resource_file && c.bytes.size() < 0x18 + 0x28) {
      EXPECT_EQ(file.entry_count, 0u) << c.what;
      EXPECT_EQ(file.span, 0u) << c.what;
    }
  }
}

TEST(Translate, ThirtyTwoBitArithmeticWrapAroundIncluded) {
  const struct {
    std::uint32_t index_offset;
    std::uint32_t base_address;
    std::uint32_t address;
    std::uint32_t position;
  } cases[] = {
      {0x800, 0x100, 0x110, 0x838},
      {0x800, 0x100, 0x100, 0x828},
      // Below base_address: 0xF0 - 0x100 wraps to 0xFFFFFFF0, and adding 0x828 comes back to
      // 0x818, before the entry array.
      {0x800, 0x100, 0xF0, 0x818},
      {0x800, 0x100, 0, 0x728},
      // Far enough below, the sum stays wrapped: a position far outside the file.
      {0x18, 0x100, 0, 0xFFFFFF40},
  };
  for (const auto& c : cases) {
    std::string bytes = bare_index(c.index_offset, c.base_address, 0);
    ResourceFile file;
    ASSERT_EQ(read(bytes, file), HeaderCheck::resource_file);
    EXPECT_EQ(brimfold::translate(file, c.address), c.position) << c.address;
  }
}

TEST(Entry, ReadsTheEntryArrayInPlace) {
  ResourceImage image = build_resource_image(
      {TestEntry{.class_code = "mtib", .name = "logo"}, TestEntry{.name = "fonts\\big"}});
  const ResourceFile file = read_ok(image);
  ASSERT_EQ(file.entry_count, 2u);
  for (std::uint32_t j = 0; j < 2; ++j) {
    const auto& e = brimfold::entry(file, j);
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&e), file.data + image.entries[j].entry);
    EXPECT_EQ(brimfold::translate(file, e.data_address), image.entries[j].data);
    EXPECT_EQ(brimfold::translate(file, e.name_address), image.entries[j].name);
  }
  EXPECT_FALSE(brimfold::is_font(brimfold::entry(file, 0)));
  EXPECT_TRUE(brimfold::is_font(brimfold::entry(file, 1)));
  EXPECT_EQ(brimfold::entry_extension(brimfold::entry(file, 0)), "bitm");
  EXPECT_EQ(brimfold::entry_extension(brimfold::entry(file, 1)), "font");
}

TEST(IsFont, ComparesTheStoredBytes) {
  for (const char* code : {"font", "TNOF", "tnoF", "mtib", "daeh"}) {
    ResourceImage image = build_resource_image({TestEntry{.class_code = code}});
    EXPECT_FALSE(brimfold::is_font(brimfold::entry(read_ok(image), 0))) << code;
  }
}

FontCheck check(ResourceImage& image, std::uint32_t j = 0) {
  const ResourceFile file = read_ok(image);
  return brimfold::check_font(file, brimfold::entry(file, j));
}

TEST(CheckFont, AcceptsTheThreeCharacterCounts) {
  for (std::uint32_t count : {224u, 663u, 1186u}) {
    ResourceImage image = build_resource_image({TestEntry{.character_count = count}});
    EXPECT_EQ(check(image), FontCheck::passed) << count;
  }
  for (std::uint32_t count : {0u, 223u, 225u, 0xE0000000u, 0x100000E0u, 0xFFFFFFFFu}) {
    ResourceImage image = build_resource_image({TestEntry{.character_count = count}});
    EXPECT_EQ(check(image), FontCheck::count_error) << count;
  }
}

TEST(CheckFont, EachReferenceMustHoldTheFontCode) {
  for (int r = 0; r < 4; ++r) {
    TestEntry font;
    font.references[r] = "font";
    ResourceImage image = build_resource_image({font});
    EXPECT_EQ(check(image), FontCheck::reference_error) << r;
  }
}

TEST(CheckFont, ReferencesAreCheckedBeforeTheCount) {
  TestEntry font{.character_count = 225};
  font.references[2] = "mtib";
  ResourceImage image = build_resource_image({font});
  EXPECT_EQ(check(image), FontCheck::reference_error);
}

TEST(CheckFont, FontFieldsMustFit) {
  ResourceImage image = build_resource_image({TestEntry{.name = "x", .block_size = 0}});
  // The fields end exactly where the file ends: they fit.
  const std::uint64_t fields_end = image.entries[0].data + 0x84;
  ResourceImage exact = image;
  exact.bytes.resize(fields_end);
  EXPECT_EQ(check(exact), FontCheck::passed);

  // One byte more and they do not, whatever the rest of the entry says.
  ResourceImage past = image;
  const std::uint64_t entry = image.entries[0].entry;
  past.set32(entry + 0x14, image.address_of(image.entries[0].data + 1));
  past.bytes.resize(fields_end);
  EXPECT_EQ(check(past), FontCheck::fields_out_of_file);

  // Data addresses that translate far past the end, or below base_address until the 32-bit
  // position wraps to the top.
  for (std::uint32_t address :
       {0x00000000u, 0x7FFFFFFFu, 0xFFFFFFFFu, image.address_of(image.bytes.size()),
        image.address_of(image.bytes.size() - 0x83)}) {
    ResourceImage bad = image;
    bad.set32(entry + 0x14, address);
    EXPECT_EQ(check(bad), FontCheck::fields_out_of_file) << address;
  }
}

std::optional<CharacterBlock> block_of(ResourceImage& image, std::uint32_t j) {
  return brimfold::character_block(read_ok(image), j);
}

TEST(CharacterBlock, MiddleEntryEndsAtTheNextDataArea) {
  // Entry 3 has data_address 0x500, entry 2 block_address 0x400.
  ResourceImage image =
      build_resource_image({TestEntry{}, TestEntry{}, TestEntry{}, TestEntry{}}, 0x800, 0x100);
  image.set32(image.entries[3].entry + 0x14, 0x500);
  image.set32(image.entries[2].data + 0x80, 0x400);
  image.bytes.resize(0x1000, '\0');
  const auto block = block_of(image, 2);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->start, 0x800u + 0x28 + 0x300);
  EXPECT_EQ(block->size, 0x100u);
}

TEST(CharacterBlock, LastEntryEndsAtSpan) {
  // span 0x200, base_address 0x100, block_address 0x2F0: 0x200 + 0x100 + 0x28 - 0x2F0 = 0x38.
  ResourceImage image = build_resource_image({TestEntry{}}, 0x800, 0x100);
  image.set32(0x14, 0x200);
  image.set32(image.entries[0].data + 0x80, 0x2F0);
  image.bytes.resize(0x800 + 0x28 + 0x228, '\0');  // the block ends at the file's end
  const auto block = block_of(image, 0);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->start, 0x800u + 0x28 + 0x1F0);
  EXPECT_EQ(block->size, 0x38u);
}

TEST(CharacterBlock, BuiltImagesGiveEachFontItsOwnBlock) {
  ResourceImage image = build_resource_image({TestEntry{.block_size = 0x10},
                                              TestEntry{.class_code = "mtib", .block_size = 8},
                                              TestEntry{.block_size = 0x20}});
  const ResourceFile file = read_ok(image);
  for (std::uint32_t j : {0u, 2u}) {
    const auto block = brimfold::character_block(file, j);
    ASSERT_TRUE(block) << j;
    EXPECT_EQ(block->start, image.entries[j].block) << j;
    EXPECT_EQ(block->size, image.entries[j].block_size) << j;
    const auto bytes = brimfold::block_bytes(file, *block);
    EXPECT_EQ(bytes.data(), file.data + image.entries[j].block);
    EXPECT_EQ(bytes.size(), image.entries[j].block_size);
  }
}

TEST(CharacterBlock, NextEntryCountsWhateverItsClass) {
  ResourceImage image = build_resource_image(
      {TestEntry{.block_size = 0x30}, TestEntry{.class_code = "mtib", .block_size = 0x10}});
  // The bitmap's data area starts right after the font's block, which ends there.
  const auto block = block_of(image, 0);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->size, 0x30u);
  image.set32(image.entries[1].entry + 0x14, image.address_of(image.entries[0].block + 8));
  EXPECT_EQ(block_of(image, 0)->size, 8u);
}

TEST(CharacterBlock, EmptyBlockAndBlockEndingAtTheFileEnd) {
  ResourceImage image = build_resource_image({TestEntry{.block_size = 0}});
  EXPECT_EQ(block_of(image, 0)->size, 0u);

  ResourceImage at_end = build_resource_image({TestEntry{.block_size = 0x10}});
  at_end.bytes.resize(at_end.entries[0].block + 0x10);  // drop the names
  const auto block = block_of(at_end, 0);
  ASSERT_TRUE(block);
  EXPECT_EQ(std::uint64_t{block->start} + block->size, at_end.bytes.size());
}

TEST(CharacterBlock, MustLieInsideTheFile) {
  const ResourceImage image = build_resource_image({TestEntry{}, TestEntry{}});
  const std::uint64_t size = image.bytes.size();
  auto with = [&](std::uint32_t j, std::uint64_t field, std::uint32_t value) {
    ResourceImage changed = image;
    changed.set32(field, value);
    return block_of(changed, j);
  };
  const EntryLayout& first = image.entries[0];
  const EntryLayout& last = image.entries[1];
  // The next data area past the end.
  EXPECT_FALSE(with(0, last.entry + 0x14, image.address_of(size + 1)));
  EXPECT_TRUE(with(0, last.entry + 0x14, image.address_of(size)));
  // The next data area before the block: the 32-bit size wraps to nearly 4 GiB.
  EXPECT_FALSE(with(0, last.entry + 0x14, image.address_of(first.block - 1)));
  // A block_address translating past the end, or wrapping below position 0.
  EXPECT_FALSE(with(0, first.data + 0x80, image.address_of(size + 0x10)));
  EXPECT_FALSE(with(0, first.data + 0x80, 0));
  // The last entry's block end from span.
  EXPECT_FALSE(with(1, 0x14, image.address_of(size + 1) - image.base_address - 0x28));
  EXPECT_TRUE(with(1, 0x14, image.address_of(size) - image.base_address - 0x28));
  EXPECT_FALSE(with(1, 0x14, 0xFFFFFFFF));
  // Font fields that do not fit give no block either.
  EXPECT_FALSE(with(1, last.entry + 0x14, 0xFFFFFFFF));
  // Nor does an index past the entry array.
  ResourceImage copy = image;
  EXPECT_FALSE(block_of(copy, 2));
}

TEST(EntryName, ReadsUpToTheNul) {
  ResourceImage image = build_resource_image(
      {TestEntry{.name = "ui\\fonts\\big"}, TestEntry{.name = ""}, TestEntry{.name = "a/b"}});
  const ResourceFile file = read_ok(image);
  EXPECT_EQ(brimfold::entry_name(file, brimfold::entry(file, 0)), "ui\\fonts\\big");
  EXPECT_EQ(brimfold::entry_name(file, brimfold::entry(file, 1)), "");
  EXPECT_EQ(brimfold::entry_name(file, brimfold::entry(file, 2)), "a/b");
}

TEST(EntryName, MustEndInsideTheFile) {
  ResourceImage image = build_resource_image({TestEntry{.name = "abc"}});
  const std::uint64_t name = image.entries[0].name;
  const std::uint64_t field = image.entries[0].entry + 0x10;

  ResourceImage no_nul = image;
  no_nul.bytes.pop_back();  // the name's NUL was the last byte
  const ResourceFile cut = read_ok(no_nul);
  EXPECT_FALSE(brimfold::entry_name(cut, brimfold::entry(cut, 0)));

  for (std::uint32_t address : {image.address_of(image.bytes.size()),
                                image.address_of(image.bytes.size() + 100), 0u, 0xFFFFFFFFu}) {
    ResourceImage far = image;
    far.set32(field, address);
    const ResourceFile file = read_ok(far);
    EXPECT_FALSE(brimfold::entry_name(file, brimfold::entry(file, 0))) << address;
  }
  // The last byte of the file, a NUL: an empty name.
  ResourceImage last = image;
  last.set32(field, image.address_of(name + 3));
  const ResourceFile file = read_ok(last);
  EXPECT_EQ(brimfold::entry_name(file, brimfold::entry(file, 0)), "");
}

}  // namespace
