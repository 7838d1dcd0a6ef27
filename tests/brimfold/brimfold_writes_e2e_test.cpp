// brimfold and brimfold-extract when writing goes wrong: a full disk, a file that shrinks under
// the run, a kill at any moment, links on the way to an output. The resource file is either
// changed as a whole run changes it or left exactly as it was; outputs are whole or absent.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "resource_image.h"
#include "run_helpers.h"
#include "support/e2e.h"

namespace {

using brimfold_test::banner;
using brimfold_test::build_resource_image;
using brimfold_test::expect_messages;
using brimfold_test::inserted;
using brimfold_test::ResourceImage;
using brimfold_test::TestEntry;
using brimfold_test::tree;
using e2e::read_file;
using e2e::run;
using e2e::ScratchDir;
using e2e::sep;
using e2e::write_file;
namespace fs = std::filesystem;

// Two fonts, ui\big and ui\small, with font data files for both.
struct TwoFonts {
  explicit TwoFonts(const fs::path& folder) : dir(folder) {
    image = build_resource_image({TestEntry{.name = "ui\\big", .block_size = 0x3000},
                                  TestEntry{.class_code = "mtib", .name = "pic", .block_size = 8},
                                  TestEntry{.name = "ui\\small", .block_size = 0x80}});
    write_file(dir / "ui.res", image.bytes);
    fs::create_directories(dir / "ui" / "ui");
    big = e2e::pattern_bytes(0x3004, 7);
    small = e2e::pattern_bytes(0x44, 8);
    write_file(dir / "ui" / "ui" / "big.font", big);
    write_file(dir / "ui" / "ui" / "small.font", small);
  }
  // What a whole run makes of ui.res.
  std::string inserted_image() const {
    return image.with_blocks(
        {{0, big.substr(4)}, {2, small.substr(4) + std::string(0x80 - 0x40, '\0')}});
  }
  std::string inserted_lines() const {
    return inserted("ui" + sep() + "ui" + sep() + "big.font") +
           inserted("ui" + sep() + "ui" + sep() + "small.font");
  }

  fs::path dir;
  ResourceImage image;
  std::string big;
  std::string small;
};

std::vector<std::string> two_fonts_tree() {
  return {"ui.res", "ui/", "ui/ui/", "ui/ui/big.font", "ui/ui/small.font"};
}

// Writing fails at several points of the change: before anything changed (the space cannot be
// reserved, the journal cannot be written) and once the commit has begun (a flush fails): the
// message names the file and the reason, nothing is reported inserted, the file is as it was and
// no journal is left.
TEST(BrimfoldWrites, FailedWritesLeaveTheFileAsItWas) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  const struct {
    std::vector<std::pair<std::string, std::string>> controls;
    std::string message;
  } cases[] = {
      {{{"KIT_FAULT_FAIL_WRITE", "1:ENOSPC"}},
       "Error: ui.res - No space left on device - nothing changed\n"},
      {{{"KIT_FAULT_FAIL_WRITE", "2:EDQUOT"}},
       "Error: ui.res - Disk quota exceeded - nothing changed\n"},
      {{{"KIT_FAULT_FAIL_SYNC", "1:EIO"}},
       "Error: ui.res - Input/output error - nothing changed\n"},
      // The last flush is the resource file's own, after its blocks were written.
      {{{"KIT_FAULT_FAIL_SYNC", "3:EIO"}},
       "Error: ui.res - Input/output error - rolled back, unchanged\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    TwoFonts fonts(dir.path());
    auto controls = c.controls;
    controls.emplace_back("KIT_FAULT_PATH", "ui.res");
    const auto r = run("brimfold", {"ui.res"}, dir.path(), e2e::with_faults(controls));
    SCOPED_TRACE(c.controls.front().first + "=" + c.controls.front().second);
    EXPECT_EQ(r.exit_code, 22);
    EXPECT_EQ(r.out, banner());
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(read_file(dir / "ui.res"), fonts.image.bytes);
    EXPECT_EQ(tree(dir.path()), two_fonts_tree());
  }
}

// A real full disk under a sparse resource file: the block to fill is a hole that needs space.
TEST(BrimfoldWrites, FullDiskUnderASparseFileChangesNothing) {
  if (e2e::windows_build()) GTEST_SKIP() << "the sparse file and the linked folder are POSIX's";
  ScratchDir scratch;
  // Room for the 4 MiB block once (a mapping's read of a hole takes a page on this file system),
  // not for the journal of its original bytes as well.
  e2e::SmallDisk disk(scratch / "disk", 6 << 20);
  if (!disk.available()) GTEST_SKIP() << disk.why_unavailable();
  constexpr std::uint32_t kBlock = 4 << 20;
  const ResourceImage image =
      build_resource_image({TestEntry{.name = "big", .block_size = kBlock, .fill = '\0'}});
  const std::uint64_t hole = image.entries[0].block;
  {
    std::ofstream out(disk / "ui.res", std::ios::binary);
    out.write(image.bytes.data(), static_cast<std::streamsize>(hole));
    out.seekp(static_cast<std::streamoff>(hole + kBlock));
    out.write(image.bytes.data() + hole + kBlock,
              static_cast<std::streamsize>(image.bytes.size() - hole - kBlock));
    ASSERT_TRUE(out.good());
  }
  // The font data file lies off the small disk, in a folder the base folder links to.
  fs::create_directories(scratch / "fonts");
  write_file(scratch / "fonts" / "big.font", "xxxx" + e2e::pattern_bytes(kBlock, 3));
  fs::create_directory_symlink(scratch / "fonts", disk / "ui");

  const auto r = run("brimfold", {"ui.res"}, disk.path());
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, banner());
  expect_messages(r, "Error: ui.res - No space left on device - nothing changed\n");
  EXPECT_EQ(read_file(disk / "ui.res"), image.bytes);
  EXPECT_FALSE(fs::exists(disk / "ui.res-journal"));
}

}  // namespace
