// The built brimfold run as a process against real files in a scratch folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_helpers.h"
#include "support/e2e.h"
#include "support/resource_image.h"

namespace {

using brimfold_test::banner;
using brimfold_test::build_resource_image;
using brimfold_test::exit_code;
using brimfold_test::expect_messages;
using brimfold_test::inserted;
using brimfold_test::ResourceImage;
using brimfold_test::TestEntry;
using brimfold_test::tree;
using e2e::nl;
using e2e::read_file;
using e2e::run;
using e2e::RunResult;
using e2e::ScratchDir;
using e2e::sep;
using e2e::write_file;
namespace fs = std::filesystem;

// With no argument the run exits with exit_code(-1), prints only the banner, gives no message and
// creates nothing in the scratch folder.
TEST(BrimfoldRun, NoArgumentPrintsTheBannerOnly) {
  ScratchDir dir;
  const auto r = run("brimfold", {}, dir.path());
  EXPECT_EQ(r.exit_code, exit_code(-1));
  EXPECT_EQ(r.out, banner());
  expect_messages(r, "");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The console bytes as the formats give them: a line feed is the platform's line end (LF on
// POSIX, CR LF on Windows), and the "\r" of the "%s - Inserted\r\n" format is written as it
// stands, so that line ends in CR LF on POSIX and in CR CR LF on Windows.
TEST(BrimfoldRun, ConsoleLinesEndAsTheirFormatsSay) {
  ScratchDir dir;
  // The font file's first four bytes ("HEAD") are not inserted, so "font" fills the 4-byte block
  // exactly and the run prints one "Inserted" line.
  write_file(dir / "ui.res", build_resource_image({TestEntry{.name = "f", .block_size = 4}}).bytes);
  fs::create_directory(dir / "ui");
  write_file(dir / "ui" / "f.font", "HEADfont");
  const auto r = run("brimfold", {"ui.res"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  // The printed path also follows the platform: a backslash between the base folder and the entry
  // name on Windows, a slash on POSIX.
  EXPECT_EQ(r.out, e2e::windows_build() ? "Inserter of DATA\r\n  Usage - Brimfold <File> \r\n"
                                          "ui\\f.font - Inserted\r\r\n"
                                        : "Inserter of DATA\n  Usage - Brimfold <File> \n"
                                          "ui/f.font - Inserted\r\n");
}

TEST(BrimfoldRun, MissingFileIsNamedInTheMessage) {
  ScratchDir dir;
  // The second argument is ignored. A file that cannot be opened exits with 22 and is named in the
  // message.
  const auto r = run("brimfold", {"ui.res", "ignored"}, dir.path());
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, banner());
  expect_messages(r, "Error: ui.res - Cannot open!\n");
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A folder given in place of the file fails the same way, and nothing is created beside it.
  fs::create_directory(dir / "folder.res");
  EXPECT_EQ(run("brimfold", {"folder.res"}, dir.path()).exit_code, 22);
  EXPECT_EQ(tree(dir.path()), std::vector<std::string>{"folder.res/"});
}

TEST(BrimfoldRun, ShortFilesAndFilesWithoutTheMagicAreLeftAlone) {
  ScratchDir dir;
  // Four inputs that are too short, or whose first four bytes are not "daeh" as in the valid
  // images below ("head" and "DAEH" differ only in case or order). None counts as an error.
  for (const std::string& bytes : {std::string(""), std::string("dae"), std::string("head"),
                                   std::string("DAEH") + std::string(0x100, '\0')}) {
    write_file(dir / "ui.res", bytes);
    const auto r = run("brimfold", {"ui.res"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << bytes.size();
    EXPECT_EQ(r.out, banner());
    expect_messages(r, "");
    // Each such file is left unchanged and no base folder is made.
    EXPECT_EQ(read_file(dir / "ui.res"), bytes);
    EXPECT_EQ(tree(dir.path()), std::vector<std::string>{"ui.res"});
  }
}

// Resource files of which nothing is inserted: only the base folder is made. An index without
// entries needs nothing after its entry_count, not even the rest of the header.
TEST(BrimfoldRun, NothingToInsertCreatesOnlyTheBaseFolder) {
  ResourceImage unterminated = build_resource_image({TestEntry{.name = "fonts\\big"}});
  // Dropping the last byte leaves the entry's name with no terminator, so it runs to the end of
  // the file. That case still exits with 0 and only reports the name.
  unterminated.bytes.pop_back();  // the name's NUL
  const std::string no_entries = build_resource_image({}).bytes;
  const struct {
    std::string bytes;
    std::string messages;
  } cases[] = {
      {no_entries, ""},
      {no_entries.substr(0, 0x40 + 0x10), ""},  // the index ends with its entry_count
      {"daeh" + std::string(0x10, '\0'), ""},   // index_offset 0: entry_count is the 0 at 0x0C
      // No font entries: a bitmap, and the font code stored the wrong way round.
      {build_resource_image({TestEntry{.class_code = "mtib", .name = "fonts\\big"},
                             TestEntry{.class_code = "font", .name = "fonts\\small"}})
           .bytes,
       ""},
      {unterminated.bytes, "Error: Entry 0 - Name out of file!\n"},
  };
  // Every case runs in a fresh folder. The exit code is 0, the resource is unchanged, and the only
  // thing created is the base folder "ui/", named after "ui.res".
  for (const auto& c : cases) {
    ScratchDir dir;
    write_file(dir / "ui.res", c.bytes);
    const auto r = run("brimfold", {"ui.res"}, dir.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, banner());
    expect_messages(r, c.messages);
    EXPECT_EQ(read_file(dir / "ui.res"), c.bytes);
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"ui.res", "ui/"}));
  }
}

// The reference case: a font entry ui\fonts\big with a block of 0x100 bytes in ui.res, and
// ui\ui\fonts\big.font of various sizes.
class UiFontsBig : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the base folder "ui" and the entry name "ui\fonts\big", the font file is looked up at
    // ui/ui/fonts/big.font.
    image_ = build_resource_image({TestEntry{.name = "ui\\fonts\\big", .block_size = 0x100}});
    write_file(dir_ / "ui.res", image_.bytes);
  }

  RunResult run_with(const std::string& font_data) {
    fs::create_directories(dir_ / "ui" / "ui" / "fonts");
    write_file(dir_ / "ui" / "ui" / "fonts" / "big.font", font_data);
    return run("brimfold", {"ui.res"}, dir_.path());
  }

  // The resource expected after a run: `image_` with entry 0's block given as `block`.
  std::string with_block(const std::string& block) const {
    return image_.with_blocks({{0, block}});
  }

  // The path as the "Inserted" line prints it, using the platform's separator.
  const std::string path_ = "ui" + sep() + "ui" + sep() + "fonts" + sep() + "big.font";
  ScratchDir dir_;
  ResourceImage image_;
};

TEST_F(UiFontsBig, FullFileReplacesTheWholeBlock) {
  // 0x104 bytes: after the four that are skipped, 0x100 remain, exactly the block's size.
  const std::string font_data = e2e::pattern_bytes(0x104, 1);
  const auto r = run_with(font_data);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, banner() + inserted(path_));
  expect_messages(r, "");
  EXPECT_EQ(read_file(dir_ / "ui.res"), with_block(font_data.substr(4)));
}

TEST_F(UiFontsBig, ShorterFileLeavesZeroBytesAtTheBlocksEnd) {
  // 0x44 bytes: 0x40 are inserted and the other 0xC0 bytes of the 0x100-byte block end up zero.
  const std::string font_data = e2e::pattern_bytes(0x44, 2);
  const auto r = run_with(font_data);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, banner() + inserted(path_));
  EXPECT_EQ(read_file(dir_ / "ui.res"), with_block(font_data.substr(4) + std::string(0xC0, '\0')));
}

TEST_F(UiFontsBig, LongerFileIsPassedOverButTheFoldersAreMade) {
  // Even before the font file exists, the run creates ui/, ui/ui/ and ui/ui/fonts/, and reports
  // nothing inserted.
  const auto none = run("brimfold", {"ui.res"}, dir_.path());
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, banner());
  EXPECT_EQ(tree(dir_.path()),
            (std::vector<std::string>{"ui.res", "ui/", "ui/ui/", "ui/ui/fonts/"}));

  // 0x105 bytes leave 0x101 after the first four, one more than the block holds. The entry is
  // passed over with no message and the resource keeps its bytes.
  const auto r = run_with(e2e::pattern_bytes(0x105, 3));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, banner());
  expect_messages(r, "");
  EXPECT_EQ(read_file(dir_ / "ui.res"), image_.bytes);
}

TEST_F(UiFontsBig, FileOfFourBytesOrFewerClearsTheBlock) {
  // "abcd", "ab" and the empty file leave nothing after the first four bytes, so the whole block
  // becomes zeros. The resource is rewritten before each run because the previous run changed it.
  for (const std::string& font_data : {std::string("abcd"), std::string("ab"), std::string()}) {
    write_file(dir_ / "ui.res", image_.bytes);
    const auto r = run_with(font_data);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, banner() + inserted(path_));
    EXPECT_EQ(read_file(dir_ / "ui.res"), with_block(std::string(0x100, '\0')));
  }
}

TEST(BrimfoldRun, SlashNamesAndEveryFontEntry) {
  ScratchDir dir;
  // The "mtib" entry is not a font, so its c.bitm file is not used. "x\\y/z" has no font file, yet
  // the tree below shows its folders created.
  const ResourceImage image = build_resource_image({
      TestEntry{.name = "a/b", .block_size = 0x10},
      TestEntry{.class_code = "mtib", .name = "a/c", .block_size = 0x10},
      TestEntry{.name = "big", .block_size = 0x20, .character_count = 663},
      TestEntry{.name = "x\\y/z", .block_size = 0x08, .character_count = 1186},
  });
  write_file(dir / "base.res", image.bytes);
  fs::create_directories(dir / "base" / "a");
  write_file(dir / "base" / "a" / "b.font", "HEAD0123456789abcdef");
  write_file(dir / "base" / "a" / "c.bitm", "HEAD0123456789abcdef");
  write_file(dir / "base" / "big.font", "HEADbig");

  const auto r = run("brimfold", {"base.res"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  // The name is used unchanged: base\a/b.font on Windows, base/a/b.font on POSIX.
  EXPECT_EQ(r.out, banner() + inserted("base" + sep() + "a/b.font") +
                       inserted("base" + sep() + "big.font"));
  expect_messages(r, "");
  EXPECT_EQ(read_file(dir / "base.res"),
            image.with_blocks({{0, "0123456789abcdef"}, {2, "big" + std::string(0x1D, '\0')}}));
  EXPECT_EQ(tree(dir.path()),
            (std::vector<std::string>{"base.res", "base/", "base/a/", "base/a/b.font",
                                      "base/a/c.bitm", "base/big.font", "base/x/", "base/x/y/"}));
}

TEST(BrimfoldRun, FontErrorsAreCaptionedWithTheLastPathBuilt) {
  ScratchDir dir;
  TestEntry bad_reference{.name = "r"};
  bad_reference.references[3] = "mtib";
  // Each bad_reference entry gives "Font error!!!", and each "c" entry with one of these character
  // counts gives "Font 0xE0 error!!!". Neither stops the run.
  const ResourceImage image = build_resource_image({
      bad_reference,
      TestEntry{.name = "c", .character_count = 225},
      TestEntry{.name = "fonts\\ok"},
      TestEntry{.name = "missing"},
      bad_reference,
      TestEntry{.name = "c", .character_count = 0xE0 + 0x100},
  });
  write_file(dir / "ui.res", image.bytes);
  fs::create_directories(dir / "ui" / "fonts");
  write_file(dir / "ui" / "fonts" / "ok.font", "1234");

  const auto r = run("brimfold", {"ui.res"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, banner() + inserted("ui" + sep() + "fonts" + sep() + "ok.font"));
  // None built yet: an empty caption, left out with its ": ". Then the path of the last font
  // entry that passed, whether its file was there or not.
  const std::string last = "ui" + sep() + "missing.font";
  expect_messages(r, "Font error!!!\nFont 0xE0 error!!!\n" + last + ": Font error!!!\n" + last +
                         ": Font 0xE0 error!!!\n");
  // Only entry 2 changes: ok.font has just its four skipped bytes, so its 0x40-byte block becomes
  // zeros.
  EXPECT_EQ(read_file(dir / "ui.res"), image.with_blocks({{2, std::string(0x40, '\0')}}));
}

TEST(BrimfoldRun, IndexOutsideTheFileStopsWithMinusThree) {
  ScratchDir dir;
  ResourceImage image = build_resource_image({TestEntry{.name = "big"}});
  const std::uint64_t count_field = image.index_offset + 0x0C;
  std::vector<std::string> files;
  // An entry count this large makes the index reach past the end of the file.
  image.set32(count_field, 0x08000000);
  files.push_back(image.bytes);
  image.set32(count_field, 1);
  // The count is set back to 1 and the header's index_offset points near the top of the 32-bit
  // range.
  image.set32(0x10, 0xFFFFFFF0);  // index_offset
  files.push_back(image.bytes);
  files.push_back(build_resource_image({}).bytes.substr(0, 0x40 + 0x0F));  // entry_count cut
  files.push_back("daeh" + std::string(0x0F, '\0'));                       // index_offset cut

  fs::create_directory(dir / "ui");
  write_file(dir / "ui" / "big.font", "HEAD" + std::string(0x40, 'f'));
  // The first three files give "Index out of file", and the fourth, too short to hold
  // index_offset, gives "Header out of file". Each exits with exit_code(-3) and leaves the file
  // unchanged.
  for (std::size_t i = 0; i < files.size(); ++i) {
    write_file(dir / "ui.res", files[i]);
    const auto r = run("brimfold", {"ui.res"}, dir.path());
    EXPECT_EQ(r.exit_code, exit_code(-3)) << i;
    EXPECT_EQ(r.out, banner());
    expect_messages(r, i < 3 ? "Error: ui.res - Index out of file!\n"
                             : "Error: ui.res - Header out of file!\n");
    EXPECT_EQ(read_file(dir / "ui.res"), files[i]);
  }
  // Nothing is created either: not even the base folder.
  write_file(dir / "other.res", files[0]);
  // The tree proves the run stops before the base folder: no other/ appears beside the earlier
  // ui/.
  EXPECT_EQ(run("brimfold", {"other.res"}, dir.path()).exit_code, exit_code(-3));
  EXPECT_EQ(tree(dir.path()),
            (std::vector<std::string>{"other.res", "ui.res", "ui/", "ui/big.font"}));
}

TEST(BrimfoldRun, EntriesReachingOutsideTheFileAreRefusedAndTheWalkGoesOn) {
  ScratchDir dir;
  ResourceImage image = build_resource_image({
      TestEntry{.name = "fields"},
      TestEntry{.name = "block"},
      TestEntry{.name = "fine", .block_size = 0x10},
      TestEntry{.name = "name"},
      TestEntry{.name = "last"},
  });
  // An address 0x1000 bytes past the end of the file, in the form address_of gives. It is written
  // into four different fields below.
  const std::uint32_t past_end = image.address_of(image.bytes.size() + 0x1000);
  image.set32(image.entries[0].entry + 0x14, past_end);  // font fields past the end
  image.set32(image.entries[1].data + 0x80, past_end);   // block_address past the end
  image.set32(image.entries[3].entry + 0x10, past_end);  // name past the end
  image.set32(0x14, 0xFFFFFF00);                         // span: the last block past the end
  write_file(dir / "ui.res", image.bytes);
  fs::create_directory(dir / "ui");
  for (const char* name : {"fields", "block", "fine", "name", "last"}) {
    write_file(dir / "ui" / (std::string(name) + ".font"), "HEAD" + std::string(0x10, 'f'));
  }

  // Each broken entry gets its own error and the walk goes on, so only "fine" is inserted and the
  // exit code stays 0. Entry 3's message has no name, because its name could not be read.
  const auto r = run("brimfold", {"ui.res"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, banner() + inserted("ui" + sep() + "fine.font"));
  expect_messages(r,
                  "Error: Entry 0 \"fields\" - Font out of file!\n"
                  "Error: Entry 1 \"block\" - Block out of file!\n"
                  "Error: Entry 3 - Name out of file!\n"
                  "Error: Entry 4 \"last\" - Block out of file!\n");
  EXPECT_EQ(read_file(dir / "ui.res"), image.with_blocks({{2, std::string(0x10, 'f')}}));
}

TEST(BrimfoldRun, NamesLeadingOutsideTheBaseFolderAreRefused) {
  ScratchDir dir;
  // Names that would leave the base folder: a parent step, a root-relative path, a drive prefix, a
  // climb past the subfolder, and the device name CON. Only "x" stays inside.
  const ResourceImage image = build_resource_image({
      TestEntry{.name = "..\\x", .block_size = 0x10},
      TestEntry{.name = "/abs", .block_size = 0x10},
      TestEntry{.name = "C:x", .block_size = 0x10},
      TestEntry{.name = "sub/../../x", .block_size = 0x10},
      TestEntry{.name = "fonts\\CON", .block_size = 0x10},
      TestEntry{.name = "x", .block_size = 0x10},
  });
  fs::create_directory(dir / "res");
  write_file(dir / "res" / "ui.res", image.bytes);
  // Where the refused names would lead from res/ui (and a file the last entry may use).
  const std::string font_data = "HEAD" + std::string(0x10, 'f');
  // Where "..\\x" would lead from res/ui. Its bytes must not be used.
  write_file(dir / "res" / "x.font", font_data);
  fs::create_directories(dir / "res" / "ui");
  write_file(dir / "res" / "ui" / "abs.font", font_data);
  write_file(dir / "res" / "ui" / "C:x.font", font_data);
  write_file(dir / "res" / "ui" / "x.font", font_data);

  const auto r = run("brimfold", {"res" + sep() + "ui.res"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, banner() + inserted("res" + sep() + "ui" + sep() + "x.font"));
  expect_messages(r,
                  "Error: Entry 0 \"..\\x\" - Name out of folder!\n"
                  "Error: Entry 1 \"/abs\" - Name out of folder!\n"
                  "Error: Entry 2 \"C:x\" - Name out of folder!\n"
                  "Error: Entry 3 \"sub/../../x\" - Name out of folder!\n"
                  "Error: Entry 4 \"fonts\\CON\" - Name out of folder!\n");
  // Only entry 5's block is written. The tree shows no file or folder outside what the test wrote,
  // apart from res/ui/.
  EXPECT_EQ(read_file(dir / "res" / "ui.res"), image.with_blocks({{5, std::string(0x10, 'f')}}));
  EXPECT_EQ(tree(dir.path()),
            (std::vector<std::string>{"res/", "res/ui.res", "res/ui/", "res/ui/C:x.font",
                                      "res/ui/abs.font", "res/ui/x.font", "res/x.font"}));
}

TEST(BrimfoldRun, BaseNameIsCutInTheLastComponent) {
  ScratchDir dir;
  const ResourceImage image = build_resource_image({TestEntry{.name = "f", .block_size = 4}});
  // The folder name holds a dot too, but only the file name "ui.x.res" is cut at its first dot,
  // which gives the base folder my.mod/ui.
  fs::create_directories(dir / "my.mod");
  write_file(dir / "my.mod" / "ui.x.res", image.bytes);
  write_file(dir / ".res", image.bytes);
  // For ".res" the base name is empty, so f.font is looked for in the folder of the file itself.
  write_file(dir / "f.font", "HEADdot.");

  const auto r = run("brimfold", {"my.mod" + sep() + "ui.x.res"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(fs::is_directory(dir / "my.mod" / "ui"));

  // A name starting with a dot: the base folder is the file's own folder.
  const auto hidden = run("brimfold", {".res"}, dir.path());
  EXPECT_EQ(hidden.exit_code, 0);
  // The printed path starts with "." in place of a base folder name.
  EXPECT_EQ(hidden.out, banner() + inserted("." + sep() + "f.font"));
  EXPECT_EQ(read_file(dir / ".res"), image.with_blocks({{0, "dot."}}));
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{".res", "f.font", "my.mod/",
                                                        "my.mod/ui.x.res", "my.mod/ui/"}));
}

}  // namespace
