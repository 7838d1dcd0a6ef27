// texinsert and texinsert-extract when things go wrong: a full disk, files that shrink under the
// run, a kill at any moment, links on an output's path, and names that look like patterns.
#include <gtest/gtest.h>

#include <csignal>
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
using e2e::write_file;
using texinsert_test::box;
using texinsert_test::dds_bytes;
using texinsert_test::dds_name;
using texinsert_test::expect_boxes;
using texinsert_test::inserted;
using texinsert_test::line;
using texinsert_test::place;
using texinsert_test::printed_dds;
using texinsert_test::record_bytes;

// A data file with two 16 x 16 records, at 0x40 (pixel data at 0x400) and at 0x2000 (pixel data
// at 0x2800), and the DDS files of both in the texture folder "level".
struct Level {
  explicit Level(const ScratchDir& dir) : dir_(dir) {
    original = e2e::pattern_bytes(0x3000, 7);
    place(original, 0x40, record_bytes({.data_offset = 0x400}));
    place(original, 0x2000, record_bytes({.data_offset = 0x2800}));
    write_file(dir / "level.bin", original);
    fs::create_directories(dir / "level" / "DXT3");
    write_file(dir / "level" / "DXT3" / dds_name(0x400), dds_bytes(std::string(256, 'a')));
    write_file(dir / "level" / "DXT3" / dds_name(0x2800), dds_bytes(std::string(256, 'b')));
    whole = original;
    place(whole, 0x400, std::string(256, 'a'));
    place(whole, 0x2800, std::string(256, 'b'));
  }
  std::string now() const { return read_file(dir_ / "level.bin"); }
  bool journal_left() const { return fs::exists(dir_ / "level.bin-journal"); }
  void remove_dds() const { fs::remove_all(dir_ / "level" / "DXT3"); }

  const ScratchDir& dir_;
  std::string original;
  std::string whole;  // after a whole run
};

const std::string kInsertedBoth = inserted("level", 0x400) + inserted("level", 0x2800);

e2e::RunResult texinsert(const std::vector<std::string>& args, const ScratchDir& dir,
                         const e2e::RunOptions& options = {}) {
  return e2e::run("texinsert", args, dir.path(), options);
}

// ---- texinsert ---------------------------------------------------------------------------------

// The disk fills at each write the run makes in turn, and stays full: each such run ends with 22
// and a message naming the file and the reason, and prints no Inserted line. The file is as it
// was and no journal is left, or, where the rollback could not write either, the journal is left
// and says so, and the next run rolls the file back. The first N at which nothing fails is a
// whole run.
TEST(TexinsertFaults, ADiskFullAtAnyWriteLeavesTheFileAsItWas) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  int failing_runs = 0;
  for (int n = 1; n <= 40; ++n) {
    ScratchDir dir;
    const Level level(dir);
    const auto result = texinsert({"level.bin"}, dir,
                                  e2e::with_faults({{"KIT_FAULT_PATH", "level.bin"},
                                                    {"KIT_FAULT_FAIL_WRITE", std::to_string(n)}}));
    if (result.exit_code == 0) {
      EXPECT_EQ(result.out, line("level.bin") + kInsertedBoth);
      EXPECT_TRUE(level.now() == level.whole);
      break;
    }
    ++failing_runs;
    EXPECT_EQ(result.exit_code, 22) << "write " << n;
    EXPECT_EQ(result.out, line("level.bin")) << "write " << n;
    EXPECT_TRUE(result.err.starts_with("Error: level.bin - No space left on device - "))
        << "write " << n << ": " << result.err;
    if (result.err.find(" - not rolled back: level.bin-journal holds") != std::string::npos) {
      EXPECT_TRUE(level.journal_left()) << "write " << n;
      level.remove_dds();
      const auto rerun = texinsert({"level.bin"}, dir);
      EXPECT_EQ(rerun.exit_code, 0) << "write " << n;
      EXPECT_EQ(rerun.out, line("level.bin") + line("level.bin - Rolled back an interrupted run "
                                                    "from level.bin-journal"));
    }
    EXPECT_TRUE(level.now() == level.original) << "write " << n;
    EXPECT_FALSE(level.journal_left()) << "write " << n;
  }
  // The journal's writes and the commit's two ranges at the least.
  EXPECT_GE(failing_runs, 3);
}

// A real full disk with no room left for the journal, under a dense data file and under a sparse
// one (its record and pixel range written, the rest holes). Nothing is written, the file reads
// as before, no journal is left, and the message names the data file: for the dense file the
// lack of space; a sparse file on a full tmpfs cannot even be read whole through its view (a
// hole read there needs a page the disk does not have), and the run says the file changed.
TEST(TexinsertFaults, AFullDiskChangesNothing) {
  for (const bool sparse : {false, true}) {
    // How a full tmpfs meets a hole read through a view is the Linux build's to say.
    if (sparse && e2e::windows_build()) continue;
    ScratchDir dir;
    e2e::SmallDisk disk(dir / "disk", 8 << 20);
    if (!disk.available()) GTEST_SKIP() << disk.why_unavailable();
    const fs::path data = disk / "level.bin";
    {
      std::ofstream out(data, std::ios::binary);
      const std::string background = e2e::pattern_bytes(0x200000, 5);
      if (!sparse) out.write(background.data(), static_cast<std::streamsize>(background.size()));
      const std::string record =
          record_bytes({.width = 256, .height = 256, .data_offset = 0x100000});
      out.seekp(0);
      out.write(record.data(), static_cast<std::streamsize>(record.size()));
      const std::string pixels = e2e::pattern_bytes(0x10000, 3);
      out.seekp(0x100000);
      out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
      out.seekp(0x200000 - 1);
      out.put('\0');
    }
    fs::create_directories(disk / "level" / "DXT3");
    write_file(disk / "level" / "DXT3" / dds_name(0x100000), dds_bytes(std::string(0x10000, 'p')));
    const std::string original = read_file(data);
    disk.fill(0);
    const auto result = e2e::run("texinsert", {"level.bin"}, disk.path());
    EXPECT_EQ(result.exit_code, 22) << sparse;
    EXPECT_EQ(result.out, line("level.bin")) << sparse;
    // A hole of the sparse file has no page on the full disk: the scan cannot read it.
    expect_boxes(result,
                 box(sparse ? "level.bin - a part of the file could not be read into memory (is "
                              "its disk full?)"
                            : "level.bin - No space left on device - nothing changed"));
    EXPECT_TRUE(read_file(data) == original) << sparse;
    EXPECT_FALSE(fs::exists(disk / "level.bin-journal")) << sparse;
  }
}

// The data file is cut short under its mapping when the run opens the first DDS file: at 4096,
// before the scan reaches the second record; at 256, before the first record's pixel data, so
// the read of the DDS file into the image meets no file there. No crash, 22, the data file named
// as changed, nothing written by the run.
TEST(TexinsertFaults, ADataFileCutShortUnderTheScanIsNotWritten) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  for (const std::size_t size : {4096, 256}) {
    ScratchDir dir;
    const Level level(dir);
    const std::string cut = (dir / "level.bin").string() + ":" + std::to_string(size);
    const auto result =
        texinsert({"level.bin"}, dir,
                  e2e::with_faults({{"KIT_FAULT_TRUNCATE_ON_OPEN", dds_name(0x400) + ":" + cut}}));
    EXPECT_EQ(result.exit_code, 22) << size;
    EXPECT_EQ(result.out, line("level.bin")) << size;
    expect_boxes(result, box("level.bin - the file changed during the run"));
    EXPECT_TRUE(level.now() == level.original.substr(0, size)) << size;
    EXPECT_FALSE(level.journal_left()) << size;
  }
}

// A DDS file cut short when the run opens it is one that is too short: "Error in DDS!", the scan
// goes on, and the other record is inserted.
TEST(TexinsertFaults, ADdsFileCutShortWhenOpenedIsTooShort) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  ScratchDir dir;
  const Level level(dir);
  const std::string dds = (dir / "level" / "DXT3" / dds_name(0x400)).string();
  const auto result = texinsert(
      {"level.bin"}, dir,
      e2e::with_faults({{"KIT_FAULT_TRUNCATE_ON_OPEN", dds_name(0x400) + ":" + dds + ":200"}}));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, line("level.bin") + inserted("level", 0x2800));
  expect_boxes(result, box("Error in DDS!"));
  std::string expected = level.original;
  place(expected, 0x2800, std::string(256, 'b'));
  EXPECT_TRUE(level.now() == expected);
}

// A kill before any write, sync or rename the run makes, then a rerun: with the DDS files the
// file becomes a whole run's; without them it is the original again.
TEST(TexinsertFaults, AKilledRunIsRolledBackByTheNext) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  int kills = 0;
  for (const std::string kind : {"", "sync:", "unlink:"}) {
    for (int n = 1; n <= 30; ++n) {
      const std::string at = kind + std::to_string(n);
      for (const bool with_dds : {true, false}) {
        ScratchDir dir;
        const Level level(dir);
        const auto killed = texinsert(
            {"level.bin"}, dir,
            e2e::with_faults({{"KIT_FAULT_PATH", "level.bin"}, {"KIT_FAULT_KILL_AT", at}}));
        if (killed.signal != SIGKILL) {
          ASSERT_EQ(killed.exit_code, 0) << at;
          EXPECT_TRUE(level.now() == level.whole) << at;
          n = 1000;  // no more calls of this kind
          break;
        }
        ++kills;
        EXPECT_EQ(killed.out.find("Inserted"), std::string::npos) << at;
        if (!with_dds) level.remove_dds();
        const auto rerun = texinsert({"level.bin"}, dir);
        EXPECT_EQ(rerun.exit_code, 0) << at;
        EXPECT_TRUE(level.now() == (with_dds ? level.whole : level.original)) << at;
        EXPECT_FALSE(level.journal_left()) << at;
        const std::string rolled_back =
            line("level.bin - Rolled back an interrupted run from level.bin-journal");
        // Killed while its journal was being written: the file was never touched.
        const std::string unfinished = line(
            "level.bin - Deleted the unfinished journal of an interrupted run; level.bin was not "
            "changed");
        const std::string done = with_dds ? kInsertedBoth : "";
        EXPECT_TRUE(rerun.out == line("level.bin") + done ||
                    rerun.out == line("level.bin") + rolled_back + done ||
                    rerun.out == line("level.bin") + unfinished + done)
            << at << ": " << rerun.out;
      }
    }
  }
  EXPECT_GE(kills, 6);
}

// A DDS file that is the data file itself (a link to it) is passed over without a word.
TEST(TexinsertFaults, ADdsFileThatIsTheDataFileIsPassedOver) {
  if (e2e::windows_build()) GTEST_SKIP() << "a symbolic link made by the tests is a POSIX case";
  ScratchDir dir;
  const Level level(dir);
  fs::remove(dir / "level" / "DXT3" / dds_name(0x400));
  fs::create_symlink("../../level.bin", dir / "level" / "DXT3" / dds_name(0x400));
  const auto result = texinsert({"level.bin"}, dir);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, line("level.bin") + inserted("level", 0x2800));
  expect_boxes(result, "");
  std::string expected = level.original;
  place(expected, 0x2800, std::string(256, 'b'));
  EXPECT_TRUE(level.now() == expected);
}

// An argument that names an existing file is that file alone, even with pattern characters; the
// one that names nothing is a pattern.
TEST(TexinsertFaults, AnExistingNameIsThatFileAlone) {
  if (e2e::windows_build()) GTEST_SKIP() << "the Windows build takes the first mask only";
  ScratchDir dir;
  write_file(dir / "a.bin", "a");
  write_file(dir / "[a].bin", "b");
  auto result = texinsert({"[a].bin", "a.bin"}, dir);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, line("[a].bin") + line("a.bin"));
  fs::remove(dir / "[a].bin");
  result = texinsert({"[a].bin"}, dir);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, line("a.bin"));
}

// ---- texinsert-extract -------------------------------------------------------------------------

e2e::RunResult extract(const std::vector<std::string>& args, const ScratchDir& dir,
                       const e2e::RunOptions& options = {}) {
  return e2e::run("texinsert-extract", args, dir.path(), options);
}

// Every file below `folder`, relative, sorted.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), folder).generic_string());
  }
  return texinsert_test::sorted(files);
}

// The disk is full when the DDS files are written: no DDS file and no temporary file is left,
// the failure is named, and the run ends with 22.
TEST(TexinsertExtractFaults, AFullDiskLeavesNoPartialDdsFile) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  ScratchDir dir;
  const Level level(dir);
  level.remove_dds();
  const auto result =
      extract({"level.bin"}, dir,
              e2e::with_faults({{"KIT_FAULT_PATH", "DXT3"}, {"KIT_FAULT_FAIL_WRITE", "1:ENOSPC"}}));
  EXPECT_EQ(result.exit_code, 22);
  EXPECT_EQ(result.out, line("level.bin"));
  EXPECT_NE(result.err.find(printed_dds("level", 0x400)), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << result.err;
  EXPECT_EQ(files_below(dir / "level"), std::vector<std::string>{});
  EXPECT_TRUE(level.now() == level.original);
}

// A linked DXT3 folder: nothing is written through it, every record is refused by name, 22.
TEST(TexinsertExtractFaults, ALinkedFolderOnTheWayIsRefused) {
  if (e2e::windows_build()) GTEST_SKIP() << "a symbolic link made by the tests is a POSIX case";
  ScratchDir dir;
  const Level level(dir);
  level.remove_dds();
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink("../elsewhere", dir / "level" / "DXT3");
  const auto result = extract({"level.bin"}, dir);
  EXPECT_EQ(result.exit_code, 22);
  EXPECT_EQ(result.out, line("level.bin"));
  const std::string link = "level" + e2e::sep() + "DXT3";
  expect_boxes(result, box(printed_dds("level", 0x400) + " - Link in the way: " + link + "!") +
                           box(printed_dds("level", 0x2800) + " - Link in the way: " + link + "!"));
  EXPECT_EQ(files_below(dir / "elsewhere"), std::vector<std::string>{});
}

// A DDS name that is a link to the other input: refused, the other input intact, the rest of
// the run done.
TEST(TexinsertExtractFaults, ADdsNameLinkedToAnotherInputIsRefused) {
  if (e2e::windows_build()) GTEST_SKIP() << "a symbolic link made by the tests is a POSIX case";
  ScratchDir dir;
  std::string a = e2e::pattern_bytes(0x800, 1);
  place(a, 0x40, record_bytes({.data_offset = 0x400}));
  place(a, 0x80, record_bytes({.data_offset = 0x500}));
  const std::string b = e2e::pattern_bytes(0x900, 2);
  write_file(dir / "a.bin", a);
  write_file(dir / "b.bin", b);
  fs::create_directories(dir / "a" / "DXT3");
  fs::create_symlink("../../b.bin", dir / "a" / "DXT3" / dds_name(0x400));
  const auto result = extract({"a.bin", "b.bin"}, dir);
  EXPECT_EQ(result.exit_code, 22);
  EXPECT_EQ(result.out,
            line("a.bin") + line(printed_dds("a", 0x500) + " - Extracted") + line("b.bin"));
  expect_boxes(result, box(printed_dds("a", 0x400) +
                           " - Link in the way: " + printed_dds("a", 0x400) + "!"));
  EXPECT_TRUE(read_file(dir / "b.bin") == b);
  EXPECT_TRUE(fs::is_symlink(dir / "a" / "DXT3" / dds_name(0x400)));
}

}  // namespace
