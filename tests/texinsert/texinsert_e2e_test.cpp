// The built texinsert run on real files in a scratch folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records.h"
#include "run_helpers.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::ScratchDir;
using e2e::sep;
using e2e::write_file;
using texinsert_test::box;
using texinsert_test::dds_bytes;
using texinsert_test::dds_name;
using texinsert_test::expect_boxes;
using texinsert_test::folders_of;
using texinsert_test::inserted;
using texinsert_test::line;
using texinsert_test::listing;
using texinsert_test::place;
using texinsert_test::record_bytes;
using texinsert_test::sorted;

e2e::RunResult texinsert(const std::vector<std::string>& args, const ScratchDir& dir) {
  return e2e::run("texinsert", args, dir.path());
}

// A data file of `size` bytes of background with a 16 x 16 record at 0x40 whose pixel data
// lies at 0x400.
std::string data_file(std::uint32_t seed, std::size_t size = 0x600) {
  std::string bytes = e2e::pattern_bytes(size, seed);
  place(bytes, 0x40, record_bytes({.data_offset = 0x400}));
  return bytes;
}

// The same file after its record received `pixels`.
std::string with_pixels(std::string file, const std::string& pixels) {
  place(file, 0x400, pixels);
  return file;
}

// Puts the DDS file for data offset 0x400 into the texture folder `base` under `dir`.
void put_dds(const fs::path& dir, const std::string& base, const std::string& pixels,
             std::uint32_t data_offset = 0x400) {
  fs::create_directories(dir / base / "DXT3");
  write_file(dir / base / "DXT3" / dds_name(data_offset), dds_bytes(pixels));
}

TEST(Texinsert, NoArgumentDoesNothing) {
  ScratchDir dir;
  write_file(dir / "a.bin", data_file(1));
  const auto result = texinsert({}, dir);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  expect_boxes(result, "");
  EXPECT_EQ(listing(dir), std::vector<std::string>{"a.bin"});
}

TEST(Texinsert, MaskWithoutMatch) {
  ScratchDir dir;
  write_file(dir / "a.txt", "text");
  const auto result = texinsert({"*.bin"}, dir);
  EXPECT_EQ(result.exit_code, 22);
  EXPECT_EQ(result.out, "");
  expect_boxes(result, box("Not find file(s)!"));
  EXPECT_EQ(listing(dir), std::vector<std::string>{"a.txt"});
}

// A mask that matches folders only is no error: they are passed over. The Windows search of a
// mask that matches "." and ".." ("*", "*.*") returns those two folders, so such a mask matches
// even in an empty folder, on every system, as a script written for Windows expects; a mask they
// do not match, or a folder that is not there, matches nothing.
TEST(Texinsert, AMaskThatMatchesOnlyFoldersIsNoError) {
  ScratchDir dir;
  fs::create_directory(dir / "empty");
  fs::create_directories(dir / "folders" / "sub");
  const struct {
    std::string folder;  // where the run starts, under the scratch folder
    std::string mask;
    int exit_code;
  } cases[] = {
      {"folders", "*", 0},
      {"folders", "s*", 0},
      {"empty", "*", 0},
      {"empty", "*.*", 0},
      {".", "empty" + sep() + "*", 0},
      {"empty", "*.bin", 22},
      {".", "missing" + sep() + "*", 22},
  };
  for (const auto& c : cases) {
    const auto result = e2e::run("texinsert", {c.mask}, dir / c.folder);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.folder << " " << c.mask;
    EXPECT_EQ(result.out, "") << c.mask;
    expect_boxes(result, c.exit_code == 0 ? "" : box("Not find file(s)!"));
  }
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"empty", "folders", "folders/sub"}));
}

TEST(Texinsert, TwoFilesInNameOrderWithTheirFolders) {
  ScratchDir dir;
  write_file(dir / "b.bin", data_file(2));
  write_file(dir / "a.bin", data_file(1));
  const std::string pixels_a = e2e::pattern_bytes(256, 11);
  const std::string pixels_b = e2e::pattern_bytes(256, 12);
  put_dds(dir.path(), "a", pixels_a);
  put_dds(dir.path(), "b", pixels_b);
  const auto result = texinsert({"*.bin"}, dir);
  EXPECT_EQ(result.exit_code, 0);
  expect_boxes(result, "");
  EXPECT_EQ(result.out,
            line("a.bin") + inserted("a", 0x400) + line("b.bin") + inserted("b", 0x400));
  EXPECT_EQ(read_file(dir / "a.bin"), with_pixels(data_file(1), pixels_a));
  EXPECT_EQ(read_file(dir / "b.bin"), with_pixels(data_file(2), pixels_b));
  std::vector<std::string> expected = {"a.bin", "b.bin", "a/DXT3/00000400.dds",
                                       "b/DXT3/00000400.dds"};
  for (const char* base : {"a", "b"}) {
    for (const std::string& folder : folders_of(base)) expected.push_back(folder);
  }
  EXPECT_EQ(listing(dir), sorted(expected));
}

TEST(Texinsert, EveryArgumentIsAMaskInTheOrderGiven) {
  ScratchDir dir;
  write_file(dir / "a.bin", data_file(1));
  write_file(dir / "b.bin", data_file(2));
  fs::create_directory(dir / "sub");
  write_file(dir / "sub" / "c.bin", data_file(3));
  put_dds(dir.path(), "c", std::string(256, 'c'));
  // As the shell passes an expanded *.bin, in reverse, and a quoted mask with a folder.
  const auto result = texinsert({"b.bin", "a.bin", "sub/*.bin"}, dir);
  EXPECT_EQ(result.exit_code, 0);
  expect_boxes(result, "");
  if (e2e::windows_build()) {  // the first argument only
    EXPECT_EQ(result.out, line("b.bin"));
    EXPECT_EQ(read_file(dir / "sub" / "c.bin"), data_file(3));
    return;
  }
  EXPECT_EQ(result.out, line("b.bin") + line("a.bin") + line("c.bin") + inserted("c", 0x400));
  EXPECT_EQ(read_file(dir / "sub" / "c.bin"), with_pixels(data_file(3), std::string(256, 'c')));
}

TEST(Texinsert, AMaskWithoutMatchAmongSeveralEndsTheRun) {
  ScratchDir dir;
  write_file(dir / "a.bin", data_file(1));
  write_file(dir / "b.bin", data_file(2));
  put_dds(dir.path(), "a", std::string(256, 'a'));
  put_dds(dir.path(), "b", std::string(256, 'b'));
  const auto result = texinsert({"a.bin", "*.none", "b.bin"}, dir);
  if (e2e::windows_build()) {  // the first argument only
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, line("a.bin") + inserted("a", 0x400));
    return;
  }
  EXPECT_EQ(result.exit_code, 22);
  EXPECT_EQ(result.out, line("a.bin") + inserted("a", 0x400));
  expect_boxes(result, box("Not find file(s)!"));
  EXPECT_EQ(read_file(dir / "a.bin"), with_pixels(data_file(1), std::string(256, 'a')));
  EXPECT_EQ(read_file(dir / "b.bin"), data_file(2));
  EXPECT_FALSE(fs::exists(dir / "b" / "DXT1"));
}

TEST(Texinsert, DdsOf384BytesIsInsertedAnd383IsAnError) {
  ScratchDir dir;
  const std::string original = data_file(4);
  write_file(dir / "level.bin", original);
  const std::string pixels = e2e::pattern_bytes(256, 13);

  put_dds(dir.path(), "level", pixels.substr(0, 255));
  ASSERT_EQ(read_file(dir / "level" / "DXT3" / "00000400.dds").size(), 383u);
  auto result = texinsert({"level.bin"}, dir);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, line("level.bin"));
  expect_boxes(result, box("Error in DDS!"));
  EXPECT_EQ(read_file(dir / "level.bin"), original);

  put_dds(dir.path(), "level", pixels);
  result = texinsert({"level.bin"}, dir);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, line("level.bin") + inserted("level", 0x400));
  expect_boxes(result, "");
  EXPECT_EQ(read_file(dir / "level.bin"), with_pixels(original, pixels));
}

TEST(Texinsert, AnEmptyFileCannotBeMappedAndTheRunGoesOn) {
  ScratchDir dir;
  write_file(dir / "a.bin", "");
  write_file(dir / "b.bin", data_file(2));
  put_dds(dir.path(), "b", std::string(256, 'b'));
  const auto result = texinsert({"*.bin"}, dir);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, line("a.bin") + line("b.bin") + inserted("b", 0x400));
  expect_boxes(result, box("Memory Luck!"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(fs::is_directory(dir / "b" / "TGA32"));
}

// The base name is cut at the first dot, but never at a dot at the name's first byte.
TEST(Texinsert, BaseNameIsCutAtTheFirstDot) {
  struct Case {
    std::string file, mask, base;
  };
  for (const Case& c :
       {Case{"archive.old.bin", "*.bin", "archive"}, Case{".cache.bin", ".cache.bin", ".cache"}}) {
    ScratchDir dir;
    write_file(dir / c.file, data_file(5));
    put_dds(dir.path(), c.base, std::string(256, 'z'));
    const auto result = texinsert({c.mask}, dir);
    EXPECT_EQ(result.exit_code, 0) << c.file;
    expect_boxes(result, "");
    EXPECT_EQ(result.out, line(c.file) + inserted(c.base, 0x400));
    EXPECT_EQ(read_file(dir / c.file), with_pixels(data_file(5), std::string(256, 'z')));
    std::vector<std::string> expected = folders_of(c.base);
    expected.push_back(c.file);
    expected.push_back(c.base + "/DXT3/00000400.dds");
    EXPECT_EQ(listing(dir), sorted(expected));
  }
}

// "data" and ".bin" are their own base names: the folders cannot be made where the file is, so
// no DDS file is ever found; the file is scanned and left as it is.
TEST(Texinsert, ANameThatIsItsOwnBaseNameIsScannedButGetsNoFolders) {
  for (const std::string name : {"data", ".bin"}) {
    ScratchDir dir;
    write_file(dir / name, data_file(6));
    const auto result = texinsert({name}, dir);
    EXPECT_EQ(result.exit_code, 0) << name;
    EXPECT_EQ(result.out, line(name));
    expect_boxes(result, "");
    EXPECT_EQ(read_file(dir / name), data_file(6)) << name;
    EXPECT_EQ(listing(dir), std::vector<std::string>{name});
  }
}

TEST(Texinsert, AMaskWithAFolderOpensTheFileWhereItWasFound) {
  ScratchDir dir;
  fs::create_directory(dir / "sub");
  write_file(dir / "sub" / "x.bin", data_file(7));
  put_dds(dir.path(), "x", std::string(256, 'x'));
  const auto result = texinsert({"sub" + sep() + "*.bin"}, dir);
  EXPECT_EQ(result.exit_code, 0);
  expect_boxes(result, "");
  EXPECT_EQ(result.out, line("x.bin") + inserted("x", 0x400));
  EXPECT_EQ(read_file(dir / "sub" / "x.bin"), with_pixels(data_file(7), std::string(256, 'x')));
  // The texture folders are made in the current folder, not beside the file.
  EXPECT_TRUE(fs::is_directory(dir / "x" / "DXT5"));
  EXPECT_FALSE(fs::exists(dir / "sub" / "x"));
}

TEST(Texinsert, AMaskWithAFolderLeavesAFileOfTheSameNameHereAlone) {
  ScratchDir dir;
  fs::create_directory(dir / "sub");
  write_file(dir / "sub" / "x.bin", data_file(7));
  write_file(dir / "x.bin", data_file(8));
  put_dds(dir.path(), "x", std::string(256, 'x'));
  const auto result = texinsert({"sub/*.bin"}, dir);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(read_file(dir / "sub" / "x.bin"), with_pixels(data_file(7), std::string(256, 'x')));
  EXPECT_EQ(read_file(dir / "x.bin"), data_file(8));
}

TEST(Texinsert, APlainSubfolderMatchingTheMaskIsPassedOver) {
  ScratchDir dir;
  fs::create_directory(dir / "folder.bin");
  write_file(dir / "a.bin", data_file(1));
  const auto result = texinsert({"*.bin"}, dir);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, line("a.bin"));
  expect_boxes(result, "");
  EXPECT_FALSE(fs::exists(dir / "folder"));
}

TEST(Texinsert, AFileThatCannotBeOpenedEndsTheRun) {
  if (e2e::windows_build()) GTEST_SKIP() << "a dangling symbolic link is a POSIX case";
  ScratchDir dir;
  write_file(dir / "a.bin", data_file(1));
  fs::create_symlink("missing-target", dir / "b.bin");  // listed, but nothing to open
  write_file(dir / "c.bin", data_file(3));
  put_dds(dir.path(), "a", std::string(256, 'a'));
  put_dds(dir.path(), "c", std::string(256, 'c'));
  const auto result = texinsert({"*.bin"}, dir);
  EXPECT_EQ(result.exit_code, 22);
  EXPECT_EQ(result.out, line("a.bin") + inserted("a", 0x400) + line("b.bin"));
  expect_boxes(result, box("Cannot Open File"));
  EXPECT_EQ(read_file(dir / "a.bin"), with_pixels(data_file(1), std::string(256, 'a')));
  EXPECT_EQ(read_file(dir / "c.bin"), data_file(3));
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_FALSE(fs::exists(dir / "c" / "DXT1"));
}

TEST(Texinsert, ADataRangePastTheEndIsNeverWritten) {
  ScratchDir dir;
  std::string file = data_file(11);
  place(file, 0x80, record_bytes({.data_offset = 0x501}));  // 0x501 + 0x100 > 0x600
  write_file(dir / "level.bin", file);
  put_dds(dir.path(), "level", std::string(256, 'o'), 0x501);
  put_dds(dir.path(), "level", std::string(256, 'i'), 0x400);
  const auto result = texinsert({"level.bin"}, dir);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, line("level.bin") + inserted("level", 0x400));
  expect_boxes(result, box("level" + sep() + "DXT3" + sep() + "00000501.dds - Out of file!"));
  EXPECT_EQ(read_file(dir / "level.bin"), with_pixels(file, std::string(256, 'i')));
}

// A sparse file just over 4 GiB: records past the 4 GiB mark are found, up to size - 48.
TEST(Texinsert, FilesOf4GiBAndMoreAreScannedWhole) {
  ScratchDir dir;
  const std::uint64_t size = texinsert_test::write_file_past_4GiB(dir / "big.bin");
  ASSERT_EQ(fs::file_size(dir / "big.bin"), size);
  put_dds(dir.path(), "big", std::string(256, '4'), 0x400);
  put_dds(dir.path(), "big", std::string(256, '8'), 0x800);
  const auto result = texinsert({"big.bin"}, dir);
  EXPECT_EQ(result.exit_code, 0);
  expect_boxes(result, "");
  EXPECT_EQ(result.out, line("big.bin") + inserted("big", 0x400) + inserted("big", 0x800));
  std::ifstream in(dir / "big.bin", std::ios::binary);
  std::string head(0x900, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_EQ(head.substr(0x400, 256), std::string(256, '4'));
  EXPECT_EQ(head.substr(0x800, 256), std::string(256, '8'));
  EXPECT_EQ(fs::file_size(dir / "big.bin"), size);
}

}  // namespace
