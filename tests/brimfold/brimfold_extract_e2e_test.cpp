// brimfold-extract run as a process: the font data files it writes insert back with brimfold to
// the very same resource file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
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
using e2e::ScratchDir;
using e2e::sep;
using e2e::write_file;
namespace fs = std::filesystem;

const std::string kUsage = "Usage - brimfold-extract <File>";

// A path built with '\' as the run builds it: where the file is, and as the program prints it.
std::string with_slashes(std::string built) {
  std::replace(built.begin(), built.end(), '\\', '/');
  return built;
}
fs::path on_disk(const std::string& built) {
  return fs::path(with_slashes(built));
}
std::string printed(const std::string& built) {
  return e2e::windows_build() ? built : with_slashes(built);
}

std::string extracted(const std::string& built) {
  return printed(built) + " - Extracted" + nl();
}

// What brimfold-extract writes for a block: its size as a little-endian 32-bit value, the block.
std::string font_data(const std::string& block) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(block.size() >> (8 * i));
  return bytes + block;
}

// The folders of a tree, each with its trailing '/'.
std::vector<std::string> folders(const fs::path& root) {
  std::vector<std::string> found;
  for (const std::string& item : tree(root)) {
    if (item.ends_with('/')) found.push_back(item);
  }
  return found;
}

struct RoundTripCase {
  const char* name;
  std::vector<TestEntry> entries;
  // The entries whose blocks are written out, in order, and the font data path built for each.
  std::vector<std::pair<std::size_t, std::string>> written;
  // The messages of both programs: the same checks, the same texts.
  std::string messages;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.name;
}

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, InsertingTheUntouchedFilesChangesNoByte) {
  const RoundTripCase& c = GetParam();
  ScratchDir dir;
  const ResourceImage image = build_resource_image(c.entries);
  write_file(dir / "ui.res", image.bytes);

  const auto extraction = run("brimfold-extract", {"ui.res"}, dir.path());
  EXPECT_EQ(extraction.exit_code, 0);
  std::string out;
  for (const auto& [j, path] : c.written) {
    out += extracted(path);
    EXPECT_EQ(read_file(dir / on_disk(path)), font_data(image.block(j))) << path;
  }
  EXPECT_EQ(extraction.out, out);
  expect_messages(extraction, c.messages);
  EXPECT_EQ(read_file(dir / "ui.res"), image.bytes);

  // The folders are those brimfold creates for the same file.
  ScratchDir alone;
  write_file(alone / "ui.res", image.bytes);
  ASSERT_EQ(run("brimfold", {"ui.res"}, alone.path()).exit_code, 0);
  EXPECT_EQ(folders(dir.path()), folders(alone.path()));

  const auto insertion = run("brimfold", {"ui.res"}, dir.path());
  EXPECT_EQ(insertion.exit_code, 0);
  out = banner();
  for (const auto& written : c.written) out += inserted(printed(written.second));
  EXPECT_EQ(insertion.out, out);
  expect_messages(insertion, c.messages);
  EXPECT_EQ(read_file(dir / "ui.res"), image.bytes);
}

TestEntry font(std::string name, std::uint32_t block_size, char fill,
               std::uint32_t character_count = 224) {
  return TestEntry{.name = std::move(name),
                   .block_size = block_size,
                   .character_count = character_count,
                   .fill = fill};
}

TestEntry bad_reference(std::string name) {
  TestEntry entry = font(std::move(name), 0x10, 'r');
  entry.references[2] = "mtib";
  return entry;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoundTrip,
    testing::Values(
        RoundTripCase{
            "OneFont", {font("ui\\fonts\\big", 0x100, 'b')}, {{0, "ui\\ui\\fonts\\big.font"}}, ""},
        RoundTripCase{"SeveralFontsAndABitmap",
                      {font("a/b", 0x10, 'a'),
                       TestEntry{.class_code = "mtib", .name = "a/c", .block_size = 0x10},
                       font("big", 0x20, 'g', 663), font("x\\y/z", 0x08, 'z', 1186)},
                      {{0, "ui\\a/b.font"}, {2, "ui\\big.font"}, {3, "ui\\x\\y/z.font"}},
                      ""},
        RoundTripCase{"LastFontAfterABitmapAndAnEmptyBlock",
                      {font("empty", 0, 'e'),
                       TestEntry{.class_code = "mtib", .name = "logo", .block_size = 0x30},
                       font("fonts/last", 0x24, 'l')},
                      {{0, "ui\\empty.font"}, {2, "ui\\fonts/last.font"}},
                      ""},
        // Entries that fail a check are left out with their messages, the walk goes on.
        RoundTripCase{"EntriesFailingTheChecks",
                      {bad_reference("r"), font("fonts\\ok", 0x10, 'o'), bad_reference("r2"),
                       font("count", 0x10, 'c', 225), font("..\\x", 0x10, 'x'),
                       font("fonts\\CON", 0x10, 'n'), font("next", 0x10, 'n')},
                      {{1, "ui\\fonts\\ok.font"}, {6, "ui\\next.font"}},
                      "Font error!!!\n" + printed("ui\\fonts\\ok.font") + ": Font error!!!\n" +
                          printed("ui\\fonts\\ok.font") +
                          ": Font 0xE0 error!!!\n"
                          "Error: Entry 4 \"..\\x\" - Name out of folder!\n"
                          "Error: Entry 5 \"fonts\\CON\" - Name out of folder!\n"}),
    [](const testing::TestParamInfo<RoundTripCase>& p) { return std::string(p.param.name); });

// The translator's way: extract, edit a few bytes, insert; the edit lands in its block only.
TEST(BrimfoldExtract, EditedFontDataGoesIntoItsBlock) {
  ScratchDir dir;
  const ResourceImage image =
      build_resource_image({font("fonts\\big", 0x40, 'b'), font("fonts\\small", 0x20, 's')});
  write_file(dir / "ui.res", image.bytes);
  ASSERT_EQ(run("brimfold-extract", {"ui.res"}, dir.path()).exit_code, 0);

  const fs::path small = dir / "ui" / "fonts" / "small.font";
  std::string edited = read_file(small);
  edited.replace(4 + 3, 3, "NEW");
  write_file(small, edited);
  const auto r = run("brimfold", {"ui.res"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(read_file(dir / "ui.res"), image.with_blocks({{1, edited.substr(4)}}));

  // A second extraction overwrites the edited file with what the block holds now.
  write_file(small, font_data(std::string(0x20, 'x')));
  EXPECT_EQ(run("brimfold-extract", {"ui.res"}, dir.path()).exit_code, 0);
  EXPECT_EQ(read_file(small), font_data(edited.substr(4)));
}

TEST(BrimfoldExtract, HelpAndBadArguments) {
  ScratchDir dir;
  const auto help = run("brimfold-extract", {"--help"}, dir.path());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with(kUsage + nl() + nl())) << help.out;
  EXPECT_NE(help.out.find("little-endian"), std::string::npos);

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"ui.res", "more.res"}, {"--list"}, {"--help", "ui.res"}}) {
    const auto r = run("brimfold-extract", args, dir.path());
    EXPECT_EQ(r.exit_code, exit_code(-1)) << args.size();
    EXPECT_EQ(r.out, kUsage + nl());
    expect_messages(r, "");
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(BrimfoldExtract, FilesThatCannotBeReadAsResourceFiles) {
  ScratchDir dir;
  const auto missing = run("brimfold-extract", {"ui.res"}, dir.path());
  EXPECT_EQ(missing.exit_code, 22);
  EXPECT_EQ(missing.out, "");
  expect_messages(missing, "Error: ui.res - Cannot open!\n");
  fs::create_directory(dir / "folder.res");
  EXPECT_EQ(run("brimfold-extract", {"folder.res"}, dir.path()).exit_code, 22);

  ResourceImage image = build_resource_image({font("big", 0x10, 'b')});
  image.set32(image.index_offset + 0x0C, 0x08000000);  // entry_count
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"", "Not a resource file!"},
      {"dae", "Not a resource file!"},
      {"head" + std::string(0x100, '\0'), "Not a resource file!"},
      {"daeh" + std::string(0x0F, '\0'), "Header out of file!"},
      {image.bytes, "Index out of file!"},
  };
  for (const auto& c : cases) {
    write_file(dir / "ui.res", c.bytes);
    const auto r = run("brimfold-extract", {"ui.res"}, dir.path());
    EXPECT_EQ(r.exit_code, exit_code(-3)) << c.message;
    EXPECT_EQ(r.out, "");
    expect_messages(r, "Error: ui.res - " + c.message + "\n");
    EXPECT_EQ(read_file(dir / "ui.res"), c.bytes);
  }
  // Nothing is created: not even the base folder.
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"folder.res/", "ui.res"}));
}

// Two entries of the same name share one font data file: fine while their blocks are the same,
// refused when that file would bring another entry's block back.
TEST(BrimfoldExtract, EntriesSharingAFontDataFile) {
  ScratchDir dir;
  const ResourceImage same =
      build_resource_image({font("fonts\\twin", 0x10, 't'), font("fonts/twin", 0x10, 't')});
  write_file(dir / "ui.res", same.bytes);
  const auto r = run("brimfold-extract", {"ui.res"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  // Windows keeps the name's '/' in the path it prints; POSIX shows '/' for both.
  EXPECT_EQ(r.out, extracted("ui\\fonts\\twin.font") + printed("ui\\fonts") +
                       "/twin.font - Extracted" + nl());
  expect_messages(r, "");

  const ResourceImage different = build_resource_image(
      {font("twin", 0x10, 'a'), font("other", 0x10, 'o'), font("twin", 0x10, 'b')});
  write_file(dir / "ui.res", different.bytes);
  const auto refused = run("brimfold-extract", {"ui.res"}, dir.path());
  EXPECT_EQ(refused.exit_code, 22);
  EXPECT_EQ(refused.out, extracted("ui\\twin.font") + extracted("ui\\other.font"));
  expect_messages(refused, "Error: Entry 2 \"twin\" - Same font data file as entry 0!\n");
  EXPECT_EQ(read_file(dir / "ui" / "twin.font"), font_data(different.block(0)));
  EXPECT_EQ(read_file(dir / "ui.res"), different.bytes);
}

TEST(BrimfoldExtract, FontDataFileThatCannotBeWrittenIsReportedAndTheWalkGoesOn) {
  ScratchDir dir;
  const ResourceImage image =
      build_resource_image({font("taken", 0x10, 't'), font("free", 0x10, 'f')});
  write_file(dir / "ui.res", image.bytes);
  fs::create_directories(dir / "ui" / "taken.font");  // a folder where the file would go

  const auto r = run("brimfold-extract", {"ui.res"}, dir.path());
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, extracted("ui\\free.font"));
  // The box is followed by the system's reason on a line of its own.
  expect_messages(r, "Error: " + printed("ui\\taken.font") + " - Cannot create!\n" +
                         printed("ui\\taken.font") + ": Is a directory\n");
  EXPECT_EQ(read_file(dir / "ui" / "free.font"), font_data(image.block(1)));
  EXPECT_TRUE(fs::is_directory(dir / "ui" / "taken.font"));
}

// A hard link to the resource file stands where an entry's font data file goes.
TEST(BrimfoldExtract, NeverWritesOverTheResourceFile) {
  ScratchDir dir;
  const ResourceImage image = build_resource_image({font("ui", 0x10, 'u')});
  write_file(dir / "ui.res", image.bytes);
  fs::create_directory(dir / "ui");
  fs::create_hard_link(dir / "ui.res", dir / "ui" / "ui.font");

  const auto r = run("brimfold-extract", {"ui.res"}, dir.path());
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, "");
  expect_messages(r, "Error: Entry 0 \"ui\" - Font data file is the resource file!\n");
  EXPECT_EQ(read_file(dir / "ui.res"), image.bytes);
}

}  // namespace
