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

#include "run_helpers.h"
#include "support/e2e.h"
#include "support/resource_image.h"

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
      {{{"KIT_FAULT_FAIL_SYNC", "2:EIO"}},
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

// Found in an audit: on a full disk brimfold-extract left a2.font cut off and two empty files,
// which a later brimfold run then put into the blocks, zeroing them. Now an output is whole or
// absent, and the later run changes nothing.
TEST(BrimfoldWrites, ExtractOnAFullDiskLeavesNoPartialOutputs) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  ScratchDir dir;
  const ResourceImage image =
      build_resource_image({TestEntry{.name = "a1", .block_size = 0x100, .fill = '\x11'},
                            TestEntry{.name = "a2", .block_size = 0x3000, .fill = '\x22'},
                            TestEntry{.name = "a3", .block_size = 0x40, .fill = '\x33'},
                            TestEntry{.name = "a4", .block_size = 0x40, .fill = '\x44'}});
  write_file(dir / "big.res", image.bytes);
  // Each output is two writes (the four leading bytes, the block): a2's block is the 4th.
  const auto r = run("brimfold-extract", {"big.res"}, dir.path(),
                     e2e::with_faults({{"KIT_FAULT_FAIL_WRITE", "4:ENOSPC"}}));
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, "big" + sep() + "a1.font - Extracted" + e2e::nl());
  for (const std::string name : {"a2", "a3", "a4"}) {
    EXPECT_NE(r.err.find("big" + sep() + name + ".font - Cannot "), std::string::npos) << r.err;
  }
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"big.res", "big/", "big/a1.font"}));
  EXPECT_EQ(read_file(dir / "big" / "a1.font"),
            std::string("\x00\x01\x00\x00", 4) + std::string(0x100, '\x11'));

  const auto again = run("brimfold", {"big.res"}, dir.path());
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, banner() + inserted("big" + sep() + "a1.font"));
  EXPECT_EQ(read_file(dir / "big.res"), image.bytes);
}

// The resource file cut short under the run (when a font data file is opened): no crash, the
// run says the file changed and writes nothing; brimfold-extract keeps no output made from it.
TEST(BrimfoldWrites, ResourceFileCutUnderTheRun) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  const std::string changed = "Error: ui.res - the file changed during the run\n";
  {
    ScratchDir dir;
    TwoFonts fonts(dir.path());
    const auto r = run("brimfold", {"ui.res"}, dir.path(),
                       e2e::with_faults({{"KIT_FAULT_TRUNCATE_ON_OPEN", "small.font:ui.res:100"}}));
    EXPECT_EQ(r.exit_code, 22);
    EXPECT_EQ(r.out, banner());
    EXPECT_EQ(r.err, changed);
    EXPECT_EQ(read_file(dir / "ui.res"), fonts.image.bytes.substr(0, 100));
    EXPECT_EQ(tree(dir.path()), two_fonts_tree());
  }
  {
    // Cut when the existing ui/ui/small.font is opened to be replaced: big.font was written
    // before, small.font is kept as it was.
    ScratchDir dir;
    TwoFonts fonts(dir.path());
    const auto r = run("brimfold-extract", {"ui.res"}, dir.path(),
                       e2e::with_faults({{"KIT_FAULT_TRUNCATE_ON_OPEN", "small.font:ui.res:100"}}));
    EXPECT_EQ(r.exit_code, 22);
    EXPECT_EQ(r.out, "ui" + sep() + "ui" + sep() + "big.font - Extracted" + e2e::nl());
    EXPECT_EQ(r.err, changed);
    EXPECT_EQ(read_file(dir / "ui" / "ui" / "small.font"), fonts.small);
    EXPECT_EQ(tree(dir.path()), two_fonts_tree());
  }
}

// A font data file cut short when it is opened is taken as it is then: what it still holds.
TEST(BrimfoldWrites, FontDataFileCutWhenOpenedIsTakenAsItIs) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  ScratchDir dir;
  TwoFonts fonts(dir.path());
  const auto r = run("brimfold", {"ui.res"}, dir.path(),
                     e2e::with_faults({{"KIT_FAULT_TRUNCATE_ON_OPEN",
                                        "big.font:" + (dir / "ui/ui/big.font").string() + ":10"}}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, banner() + fonts.inserted_lines());
  EXPECT_EQ(read_file(dir / "ui.res"),
            fonts.image.with_blocks({{0, fonts.big.substr(4, 6) + std::string(0x3000 - 6, '\0')},
                                     {2, fonts.small.substr(4) + std::string(0x40, '\0')}}));
}

// Killed before each data-changing call, flush, rename and removal of a run: the next run rolls
// back what the killed one did and then gives exactly what a whole run gives; a run after a kill
// with no font data files left gives back the original bytes.
TEST(BrimfoldWrites, KilledAtAnyMomentThenRerun) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  std::vector<std::string> moments;
  for (int n = 1; n <= 8; ++n) {
    for (const std::string kind : {"write:", "sync:", "rename:", "unlink:"}) {
      moments.push_back(kind + std::to_string(n));
    }
  }
  int killed = 0;
  int rolled_back_runs = 0;
  for (const std::string& moment : moments) {
    SCOPED_TRACE(moment);
    for (const bool fonts_removed : {false, true}) {
      ScratchDir dir;
      TwoFonts fonts(dir.path());
      const auto r = run("brimfold", {"ui.res"}, dir.path(),
                         e2e::with_faults({{"KIT_FAULT_KILL_AT", moment}}));
      if (r.signal != SIGKILL) {
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(read_file(dir / "ui.res"), fonts.inserted_image());
        continue;
      }
      ++killed;
      EXPECT_EQ(r.out.find("Inserted"), std::string::npos);
      if (fonts_removed) fs::remove_all(dir / "ui");
      const auto again = run("brimfold", {"ui.res"}, dir.path());
      EXPECT_EQ(again.exit_code, 0);
      EXPECT_EQ(read_file(dir / "ui.res"),
                fonts_removed ? fonts.image.bytes : fonts.inserted_image());
      // A journal the killed run had completed is rolled back first, and the run says so.
      const std::string lines = fonts_removed ? "" : fonts.inserted_lines();
      const std::string rolled_back =
          "ui.res - Rolled back an interrupted run from ui.res-journal" + e2e::nl();
      // Killed while its journal was being written: the file was never touched.
      const std::string unfinished =
          "ui.res - Deleted the unfinished journal of an interrupted run; ui.res was not changed" +
          e2e::nl();
      EXPECT_TRUE(again.out == banner() + lines || again.out == banner() + rolled_back + lines ||
                  again.out == banner() + unfinished + lines)
          << again.out;
      rolled_back_runs += again.out.find(rolled_back) != std::string::npos;
      EXPECT_FALSE(fs::exists(dir / "ui.res-journal"));
    }
  }
  // The run has that many moments at least, and some fall after the journal is complete.
  EXPECT_GE(killed, 8);
  EXPECT_GE(rolled_back_runs, 2);
}

// Links on the way to an output below the base folder are never written through: the entry is
// refused with a message naming the link, nothing outside the base folder changes, the walk
// goes on, and the run ends with 22.
TEST(BrimfoldWrites, ExtractRefusesLinksOnTheWayToAnOutput) {
  if (e2e::windows_build()) GTEST_SKIP() << "the links are made with POSIX calls";
  ScratchDir dir;
  const ResourceImage image = build_resource_image(
      {TestEntry{.name = "ui\\fonts\\big", .fill = '\x11'},
       TestEntry{.name = "ui2\\a", .fill = '\x22'}, TestEntry{.name = "plain", .fill = '\x33'}});
  write_file(dir / "s.res", image.bytes);
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "outside");
  write_file(dir / "outside" / "victim.txt", "keep me");
  fs::create_directories(dir / "s" / "ui2");
  fs::create_directory_symlink("../elsewhere", dir / "s" / "ui");
  fs::create_symlink("../../outside/victim.txt", dir / "s" / "ui2" / "a.font");

  const auto r = run("brimfold-extract", {"s.res"}, dir.path());
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, "s" + sep() + "plain.font - Extracted" + e2e::nl());
  expect_messages(r,
                  "Error: Entry 0 \"ui\\fonts\\big\" - Link on the way: s/ui!\n"
                  "Error: Entry 1 \"ui2\\a\" - Link on the way: s/ui2/a.font!\n");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_EQ(read_file(dir / "outside" / "victim.txt"), "keep me");
  EXPECT_TRUE(fs::is_symlink(dir / "s" / "ui2" / "a.font"));
  EXPECT_EQ(read_file(dir / "s" / "plain.font"),
            std::string("\x40\x00\x00\x00", 4) + std::string(0x40, '\x33'));
}

}  // namespace
