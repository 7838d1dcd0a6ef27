// The steps of a pass over the index that brimfold and brimfold-extract share, on in-memory
// images.
#include "brimfold/font_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brimfold/font_paths.h"
#include "common/platform/platform.h"
#include "support/resource_image.h"

namespace {

using brimfold::EntryExamination;
using brimfold::HeaderCheck;
using brimfold::ResourceFile;
using brimfold_test::build_resource_image;
using brimfold_test::ResourceImage;
using brimfold_test::TestEntry;
using Verdict = brimfold::EntryExamination::Verdict;

// Reads the header and index straight from the image's bytes, so the returned file points into
// `image.bytes`; the image must outlive it and not be resized while it is in use.
ResourceFile read_ok(ResourceImage& image) {
  ResourceFile file;
  EXPECT_EQ(brimfold::read_header_and_index(reinterpret_cast<std::uint8_t*>(image.bytes.data()),
                                            image.bytes.size(), file),
            HeaderCheck::resource_file);
  return file;
}

TEST(ExamineEntry, UsableFontGivesItsBlockFoldersAndFontDataPath) {
  ResourceImage image = build_resource_image(
      {TestEntry{.class_code = "mtib"}, TestEntry{.name = "ui\\fonts/big", .block_size = 0x30}});
  const ResourceFile file = read_ok(image);

  // Entry 0 has class code "mtib", so it is not a font and gets no folders.
  const EntryExamination bitmap = brimfold::examine_entry(file, 0, "base", "");
  EXPECT_EQ(bitmap.verdict, Verdict::not_font);
  EXPECT_TRUE(bitmap.folders.empty());

  // An empty last-path argument is enough for a usable entry; the base folder "base" prefixes
  // every path built from the name.
  const EntryExamination font = brimfold::examine_entry(file, 1, "base", "");
  ASSERT_EQ(font.verdict, Verdict::usable);
  EXPECT_EQ(font.block.start, image.entries[1].block);
  EXPECT_EQ(font.block.size, 0x30u);
  // One folder for each separator in the name, then the base folder once more; the backslash the
  // paths are built with is the system's separator, a '/' in the name is kept.
  const std::string s(1, kit::kPathSeparator);
  EXPECT_EQ(font.folders,
            (std::vector<std::string>{"base" + s + "ui", "base" + s + "ui" + s + "fonts", "base"}));
  EXPECT_EQ(font.font_data_path, "base" + s + "ui" + s + "fonts/big.font");
}

TEST(ExamineEntry, RefusedEntriesCarryTheirMessage) {
  // A reference other than the font code makes the check fail before the character count is looked
  // at, giving the plain "Font error!!!" message.
  TestEntry bad_reference{.name = "r"};
  bad_reference.references[1] = "mtib";
  ResourceImage image = build_resource_image({
      bad_reference,
      TestEntry{.name = "c", .character_count = 225},
      TestEntry{.name = "fields"},
      TestEntry{.name = "block"},
      TestEntry{.name = "name"},
      TestEntry{.name = "..\\up"},
      TestEntry{.name = std::string(brimfold::kLongestPath, 'n')},
  });
  // An address that translates to 0x100 bytes past the end of the file, used to push one field of
  // each of entries 2 to 4 out of the file.
  const std::uint32_t past_end = image.address_of(image.bytes.size() + 0x100);
  // Offset 0x14 in an entry holds its data address, so the font fields of entry 2 lie outside the
  // file.
  image.set32(image.entries[2].entry + 0x14, past_end);
  // Offset 0x80 in the data area holds the block address, so only entry 3's character block is out
  // of the file.
  image.set32(image.entries[3].data + 0x80, past_end);
  // Offset 0x10 in an entry holds its name address; the name cannot be read, so its message names
  // no entry.
  image.set32(image.entries[4].entry + 0x10, past_end);
  const ResourceFile file = read_ok(image);

  // The two font-check failures take the caller's caption ("last path"); every other refusal uses
  // "Error" and quotes the name, cut to 64 characters plus "..." when too long.
  const struct {
    std::string message;
    std::string caption;
  } expected[] = {
      {"Font error!!!", "last path"},
      {"Font 0xE0 error!!!", "last path"},
      {"Entry 2 \"fields\" - Font out of file!", "Error"},
      {"Entry 3 \"block\" - Block out of file!", "Error"},
      {"Entry 4 - Name out of file!", "Error"},
      {"Entry 5 \"..\\up\" - Name out of folder!", "Error"},
      {"Entry 6 \"" + std::string(64, 'n') + "...\" - Name too long!", "Error"},
  };
  // The loop index is both the entry examined and the row of `expected`.
  for (std::uint32_t j = 0; j < std::size(expected); ++j) {
    const EntryExamination font = brimfold::examine_entry(file, j, "base", "last path");
    EXPECT_EQ(font.verdict, Verdict::refused) << j;
    EXPECT_EQ(font.message, expected[j].message) << j;
    EXPECT_EQ(font.caption, expected[j].caption) << j;
    EXPECT_TRUE(font.folders.empty()) << j;
    EXPECT_TRUE(font.font_data_path.empty()) << j;
  }
}

TEST(HeaderMessage, NamesTheFile) {
  EXPECT_EQ(brimfold::header_message(HeaderCheck::not_resource_file, "ui.res"),
            "ui.res - Not a resource file!");
  EXPECT_EQ(brimfold::header_message(HeaderCheck::header_out_of_file, "a/ui.res"),
            "a/ui.res - Header out of file!");
  EXPECT_EQ(brimfold::header_message(HeaderCheck::index_out_of_file, "ui.res"),
            "ui.res - Index out of file!");
}

// The limit is the block size plus the 4-byte header: 0x100 + 4 = 0x104 fits, 0x105 does not; with
// a size of 0xFFFFFFFF the limit 0x100000003 shows the sum is taken in 64 bits.
TEST(FontData, FitsUpToTheBlockAndFourBytes) {
  const brimfold::CharacterBlock block{.start = 0, .size = 0x100};
  EXPECT_TRUE(brimfold::font_data_fits(0, block));
  EXPECT_TRUE(brimfold::font_data_fits(0x104, block));
  EXPECT_FALSE(brimfold::font_data_fits(0x105, block));
  const brimfold::CharacterBlock largest{.start = 0, .size = 0xFFFFFFFF};
  EXPECT_TRUE(brimfold::font_data_fits(0x100000003, largest));
  EXPECT_FALSE(brimfold::font_data_fits(0x100000004, largest));
}

// The filled part is the file size less the 4-byte header, clamped to 0 and to the block size: 5
// gives 1, 0x13 gives 0xF, 0x14 gives 0x10.
TEST(FontData, ClearBlockClearsAllOfItAndGivesThePartTheFileFills) {
  ResourceImage image = build_resource_image(
      {TestEntry{.block_size = 0x10, .fill = 'x'}, TestEntry{.block_size = 0x10, .fill = 'y'}});
  const std::string before = image.bytes;
  const std::string cleared = image.with_blocks({{0, std::string(0x10, '\0')}});
  const brimfold::CharacterBlock block{.start = static_cast<std::uint32_t>(image.entries[0].block),
                                       .size = 0x10};
  const struct {
    std::uint64_t file_size;
    std::size_t filled;
  } cases[] = {{0, 0}, {3, 0}, {4, 0}, {5, 1}, {0x13, 0xF}, {0x14, 0x10}};
  for (const auto& c : cases) {
    // Each case starts from the original bytes, since `clear_block` zeroes the block inside
    // `image.bytes` in place.
    image.bytes = before;
    const ResourceFile file = read_ok(image);
    const auto filled = brimfold::clear_block(file, block, c.file_size);
    EXPECT_EQ(filled.data(), file.data + block.start) << c.file_size;
    EXPECT_EQ(filled.size(), c.filled) << c.file_size;
    // The whole block is zero, nothing around it changed.
    EXPECT_EQ(image.bytes, cleared) << c.file_size;
  }
}

// The block size is written low byte first: 0x01020304 becomes 04 03 02 01, and the block start
// plays no part.
TEST(FontData, HeaderIsTheBlockSizeLittleEndian) {
  EXPECT_EQ(brimfold::font_data_header({.start = 7, .size = 0x01020304}),
            (std::array<std::uint8_t, 4>{4, 3, 2, 1}));
  EXPECT_EQ(brimfold::font_data_header({.start = 0, .size = 0}),
            (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

}  // namespace
