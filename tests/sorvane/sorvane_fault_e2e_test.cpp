// sorvane when things go wrong: a full disk, a run killed half-way, a journal that cannot be made,
// and slots that overlap across the windows the run plans in.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/e2e.h"

namespace {

using e2e::nl;
using e2e::read_file;
using e2e::run;
using e2e::ScratchDir;
using e2e::utf16le;
using e2e::write_file;
namespace fs = std::filesystem;

std::string not_found_lines() {
  return "Error - Not find file(s)!" + nl() +
         "Using Quelt <NAME OF THE STRING TABLE> <NAME OF THE FILE>" + nl();
}

// An input path that names the error log (which the run itself creates) is not found, as on
// Windows, where the log is not shared.
TEST(SorvaneInputs, InputNamingTheNewErrorLogIsNotFound) {
  ScratchDir dir;
  write_file(dir / "ui.bin", "....");
  auto r = run("sorvane", {"ui.err", "ui.bin"}, dir.path());
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, not_found_lines());
  EXPECT_EQ(read_file(dir / "ui.bin"), "....");

  write_file(dir / "table.txt", "0$2 \"ok\"\r\n");
  r = run("sorvane", {"table.txt", "new.err"}, dir.path());
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, not_found_lines());
  EXPECT_EQ(read_file(dir / "new.err"), "");
}

// A target that cannot be read cannot be journalled: it is not found, as one not there.
TEST(SorvaneInputs, TargetThatCannotBeReadIsNotFound) {
  if (e2e::windows_build()) GTEST_SKIP() << "permission bits are POSIX";
  ScratchDir dir;
  write_file(dir / "table.txt", "0$2 \"ok\"\r\n");
  write_file(dir / "ui.bin", "....");
  fs::permissions(dir / "ui.bin", fs::perms::owner_write);
  const auto r = run("sorvane", {"table.txt", "ui.bin"}, dir.path());
  fs::permissions(dir / "ui.bin", fs::perms::owner_read | fs::perms::owner_write);
  if (r.exit_code == 1) GTEST_SKIP() << "running as a user that reads any file";
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, not_found_lines());
  EXPECT_EQ(read_file(dir / "ui.bin"), "....");
}

// Slots overlapping across a 1 MiB window boundary: the later line wins, whatever order the
// other lines come in. Each case: the table's lines, and the 8 bytes expected at 0xFFFFC.
TEST(SorvaneWindows, LaterLineWinsAcrossWindowsInAnyOrder) {
  const std::string filler_lines = "10$2 \"aa\"\r\n200000$2 \"bb\"\r\n";
  struct Case {
    std::string lines;
    std::string at_boundary;
  };
  const Case cases[] = {
      {"FFFFC$4 \"ABCD\"\r\n100000$1 \"x\"\r\n", utf16le(u"ABxD")},
      {"100000$1 \"x\"\r\nFFFFC$4 \"ABCD\"\r\n", utf16le(u"ABCD")},
      {"FFFFE$2 \"yz\"\r\nFFFFC$4 \"ABCD\"\r\n100002$1 \"q\"\r\n", utf16le(u"ABCq")},
      {"FFFFC$1 \"P\"\r\nFFFFC$4 \"AB\"\r\n", utf16le(u"AB  ")},
  };
  for (const Case& c : cases) {
    for (const bool lines_first : {true, false}) {
      ScratchDir dir;
      write_file(dir / "t.txt", lines_first ? c.lines + filler_lines : filler_lines + c.lines);
      write_file(dir / "ui.bin", std::string(0x300000, '.'));
      const auto r = run("sorvane", {"t.txt", "ui.bin"}, dir.path());
      EXPECT_EQ(r.exit_code, 1);
      const std::string bytes = read_file(dir / "ui.bin");
      ASSERT_EQ(bytes.size(), 0x300000u);
      EXPECT_EQ(bytes.substr(0xFFFFC, 8), c.at_boundary) << c.lines;
      EXPECT_EQ(bytes.substr(0x10, 4), utf16le(u"aa"));
      EXPECT_EQ(bytes.substr(0x200000, 4), utf16le(u"bb"));
      EXPECT_EQ(bytes.substr(0xFFFF0, 12), std::string(12, '.'));
      EXPECT_EQ(bytes.substr(0x100004, 12), std::string(12, '.'));
      EXPECT_FALSE(fs::exists(dir / "ui.bin-journal"));
    }
  }
}

// Many slots over several windows: a shuffled table writes the same file as the sorted one.
TEST(SorvaneWindows, ShuffledTableWritesWhatTheSortedOneDoes) {
  ScratchDir dir;
  std::string expected(0x280000, '.');
  std::vector<std::string> lines;
  for (std::uint32_t i = 0; i < 2000; ++i) {
    const std::uint32_t offset = i * 0x518 + 6;  // reaches past the 4th window's start
    char line[64];
    std::snprintf(line, sizeof line, "%X$3 \"%c%c\"\r\n", offset, 'a' + i % 26, 'A' + i % 23);
    lines.emplace_back(line);
    const std::u16string units = {static_cast<char16_t>('a' + i % 26),
                                  static_cast<char16_t>('A' + i % 23), u' '};
    expected.replace(offset, 6, utf16le(units));
  }
  std::string sorted;
  for (const auto& line : lines) sorted += line;
  std::string shuffled;
  for (std::size_t i = 0; i < lines.size(); ++i) shuffled += lines[(i * 787) % lines.size()];
  for (const std::string& table : {sorted, shuffled}) {
    write_file(dir / "t.txt", table);
    write_file(dir / "ui.bin", std::string(0x280000, '.'));
    EXPECT_EQ(run("sorvane", {"t.txt", "ui.bin"}, dir.path()).exit_code, 1);
    EXPECT_TRUE(read_file(dir / "ui.bin") == expected);
  }
}

// How a test's table is laid out: its own few lines; the same after lines that fill most of the
// target with slots and a table large beside the target (the run saves the whole target into its
// journal while it plans, and commits with that journal); the few lines after a table as large
// but of lines that write nothing (the journal begun early is given up for one of the ranges
// written).
enum class Shape { few_slots, dense, large_table };
constexpr Shape kShapes[] = {Shape::few_slots, Shape::dense, Shape::large_table};
const char* name_of(Shape shape) {
  return shape == Shape::few_slots ? "few slots" : shape == Shape::dense ? "dense" : "large table";
}

// `units` written into `bytes` at `at` as UTF-16LE, growing them where they reach past the end.
void put_units(std::string& bytes, std::size_t at, std::u16string_view units) {
  const std::string written = utf16le(units);
  if (bytes.size() < at + written.size()) bytes.resize(at + written.size());
  bytes.replace(at, written.size(), written);
}

// A table of `shape` ending with `own_lines`, and the target `original` as a run of it leaves
// it, the table's own lines writing `own_slots` (as much of each text as fits its slot) and
// winning over the slots the shape adds.
struct ShapedRun {
  std::string table;
  std::string whole;
};
ShapedRun shaped(Shape shape, const std::string& own_lines, const std::string& original,
                 std::initializer_list<std::pair<std::size_t, std::u16string_view>> own_slots) {
  ShapedRun out{"", original};
  if (shape == Shape::dense) {
    // Slots of 0x2000 units from 1 MiB on, to 2.5 MiB.
    for (std::size_t at = 0x100000; at + 0x4000 <= 0x280000; at += 0x4000) {
      char line[32];
      std::snprintf(line, sizeof line, "%zX$2000 \"D\"\r\n", at);
      out.table += line;
      put_units(out.whole, at, u"D" + std::u16string(0x1FFF, u' '));
    }
  }
  if (shape != Shape::few_slots) {
    while (out.table.size() < original.size() / 2) out.table += "no slot here\r\n";
  }
  out.table += own_lines;
  for (const auto& [at, units] : own_slots) put_units(out.whole, at, units);
  return out;
}

// The data-changing calls a run makes on the target and its journal, in order, from the fault
// library's log of a whole run in `dir` (which it then puts back as it was), and which of its
// removals is the journal's.
std::vector<std::string> calls_of_a_run(const fs::path& dir, const std::string& table,
                                        const std::string& target,
                                        std::size_t* journal_removal = nullptr,
                                        std::size_t* commit_start = nullptr) {
  write_file(dir / "t.txt", table);
  write_file(dir / "ui.bin", target);
  fs::remove(dir / "calls.log");
  const auto r = run("sorvane", {"t.txt", "ui.bin"}, dir,
                     e2e::with_faults({{"KIT_FAULT_PATH", "ui.bin"},
                                       {"KIT_FAULT_LOG", (dir / "calls.log").string()}}));
  EXPECT_EQ(r.exit_code, 1);
  std::vector<std::string> calls;
  std::size_t unlinks = 0;
  for (const std::string& line : e2e::read_lines(dir / "calls.log")) {
    // Which removal is the journal's (a journal begun early and given up goes before it).
    if (line.starts_with("unlink")) ++unlinks;
    if (line == "unlink ui.bin-journal" && journal_removal != nullptr) *journal_removal = unlinks;
    // The journal in place: the commit's calls follow.
    if (line.starts_with("rename ") && line.ends_with(" ui.bin-journal") &&
        commit_start != nullptr) {
      *commit_start = calls.size() + 1;
    }
    if (!line.starts_with("fsync") && !line.starts_with("fdatasync") &&
        !line.starts_with("unlink") && !line.starts_with("rename")) {
      calls.push_back(line);
    }
  }
  write_file(dir / "ui.bin", target);
  return calls;
}

std::size_t first_call(const std::vector<std::string>& calls, const std::string& start,
                       bool journal) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const bool on_journal = calls[i].find("ui.bin-journal") != std::string::npos;
    if (calls[i].starts_with(start) && on_journal == journal) return i + 1;
  }
  ADD_FAILURE() << "no " << start << " call on the " << (journal ? "journal" : "target");
  return 1;
}

// Kills a run of `table` over `original` at each moment of its change, and checks that the next
// run (of the same table, or of none) mends the target: `whole` or `original`.
void kill_and_mend(const fs::path& dir, const std::string& table, const std::string& original,
                   const std::string& whole) {
  std::size_t journal_removal = 0;
  const auto calls = calls_of_a_run(dir, table, original, &journal_removal);
  ASSERT_GT(journal_removal, 0u);
  const std::size_t first_journal_write = first_call(calls, "pwrite", true);
  const std::size_t first_target_write = first_call(calls, "pwrite", false);
  const std::map<std::string, std::string> moments = {
      {"the first journal write", std::to_string(first_journal_write)},
      {"the journal complete", std::to_string(first_target_write)},
      {"the commit half-way", std::to_string(first_target_write + 1)},
      {"the journal's removal", "unlink:" + std::to_string(journal_removal)},
  };
  const std::string rolled_back =
      "ui.bin - Rolled back an interrupted run from ui.bin-journal" + nl();
  const std::string unfinished =
      "ui.bin - Deleted the unfinished journal of an interrupted run; ui.bin was not changed" +
      nl();
  for (const auto& [moment, kill_at] : moments) {
    for (const bool same_run_again : {true, false}) {
      SCOPED_TRACE(moment);
      write_file(dir / "t.txt", table);
      write_file(dir / "ui.bin", original);
      auto r =
          run("sorvane", {"t.txt", "ui.bin"}, dir,
              e2e::with_faults({{"KIT_FAULT_PATH", "ui.bin"}, {"KIT_FAULT_KILL_AT", kill_at}}));
      ASSERT_EQ(r.signal, SIGKILL);
      // A kill before the journal was complete leaves the target as it was.
      const bool journal_complete = moment != "the first journal write";
      if (!journal_complete) {
        EXPECT_TRUE(read_file(dir / "ui.bin") == original);
      }

      if (!same_run_again) write_file(dir / "t.txt", "");
      r = run("sorvane", {"t.txt", "ui.bin"}, dir);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, journal_complete ? rolled_back : unfinished);
      EXPECT_TRUE(read_file(dir / "ui.bin") == (same_run_again ? whole : original));
      EXPECT_FALSE(fs::exists(dir / "ui.bin-journal"));
      EXPECT_FALSE(fs::exists(dir / "ui.bin-journal-new"));
      // Mended once: the run after says nothing more.
      EXPECT_EQ(run("sorvane", {"t.txt", "ui.bin"}, dir).out, "");
    }
  }
}

// Killed at any moment, the next run mends the target and does its own run: the target ends as
// one whole run leaves it, and the rollback is reported once. A table of any shape.
TEST(SorvaneKilled, NextRunMendsTheTargetAndRunsWhole) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  ScratchDir dir;
  const std::string own_lines =
      "10$4 \"Menu\"\r\nFFFFE$3 \"abc\"\r\n200000$2 \"zz\"\r\n3FFFFC$4 \"grow\"\r\n";
  const std::string original = e2e::pattern_bytes(0x400000, 7);
  for (const Shape shape : kShapes) {
    SCOPED_TRACE(name_of(shape));
    const ShapedRun run_of =
        shaped(shape, own_lines, original,
               {{0x10, u"Menu"}, {0xFFFFE, u"abc"}, {0x200000, u"zz"}, {0x3FFFFC, u"grow"}});
    kill_and_mend(dir.path(), run_of.table, original, run_of.whole);
  }
}

// Fails the data-changing calls of a run of `table` over `original` from each one on, and checks
// what the run says and leaves, and what the next run makes of it. The commit's two threads each
// write a piece's sums into the journal and then the piece: from the commit's first call on, the
// calls before the failing one may or may not hold a write of the target, and the run says
// which (nothing changed, or a rollback that failed too and the journal left for the next run).
void fail_every_write_from(const fs::path& dir, const std::string& table,
                           const std::string& original, const std::string& whole) {
  std::size_t commit = 0;
  const auto calls = calls_of_a_run(dir, table, original, nullptr, &commit);
  ASSERT_GT(commit, 0u);
  ASSERT_LE(commit, first_call(calls, "pwrite", false));
  ASSERT_GT(calls.size(), commit);
  const std::string nothing_changed =
      "Error - ui.bin - No space left on device - nothing changed!" + nl();
  for (std::size_t n = 1; n <= calls.size(); ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + ": " + calls[n - 1]);
    write_file(dir / "ui.bin", original);
    auto r = run("sorvane", {"t.txt", "ui.bin"}, dir,
                 e2e::with_faults(
                     {{"KIT_FAULT_PATH", "ui.bin"}, {"KIT_FAULT_FAIL_WRITE", std::to_string(n)}}));
    EXPECT_EQ(r.exit_code, 22);
    EXPECT_FALSE(fs::exists(dir / "ui.bin-journal-new"));
    if (n < commit || r.out == nothing_changed) {
      EXPECT_EQ(r.out, nothing_changed);
      EXPECT_TRUE(read_file(dir / "ui.bin") == original);
      EXPECT_FALSE(fs::exists(dir / "ui.bin-journal"));
      continue;
    }
    EXPECT_EQ(r.out,
              "Error - ui.bin - No space left on device - not rolled back: ui.bin-journal holds "
              "its original bytes for the next run!" +
                  nl());
    r = run("sorvane", {"t.txt", "ui.bin"}, dir);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "ui.bin - Rolled back an interrupted run from ui.bin-journal" + nl());
    EXPECT_TRUE(read_file(dir / "ui.bin") == whole);
    EXPECT_FALSE(fs::exists(dir / "ui.bin-journal"));
  }
}

// A disk that fills up at any write before the commit: exit 22, the target and the reason named,
// the target as it was, no journal left. Once the commit has begun the fault library fails the
// rollback's writes too: the journal stays, and the next run rolls the target back and runs.
TEST(SorvaneFullDisk, AnyFailedWriteLeavesTheTargetAsItWasOrToTheNextRun) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  ScratchDir dir;
  const std::string own_lines = "10$4 \"Menu\"\r\n1FFFFE$3 \"abc\"\r\n2FFFFC$4 \"grow\"\r\n";
  const std::string original = e2e::pattern_bytes(0x300000, 3);
  for (const Shape shape : kShapes) {
    SCOPED_TRACE(name_of(shape));
    const ShapedRun run_of = shaped(shape, own_lines, original,
                                    {{0x10, u"Menu"}, {0x1FFFFE, u"abc"}, {0x2FFFFC, u"grow"}});
    write_file(dir / "t.txt", run_of.table);
    fail_every_write_from(dir.path(), run_of.table, original, run_of.whole);
  }
}

// A real full disk: growing a target, and writing into a sparse one whose journal cannot fit.
TEST(SorvaneFullDisk, SmallDiskRefusesGrowthAndSparseTargets) {
  ScratchDir dir;
  e2e::SmallDisk disk(dir / "disk", 2 << 20);
  if (!disk.available()) GTEST_SKIP() << disk.why_unavailable();
  // 3 MiB of slots past the end of a 4 KiB target.
  std::string growth;
  for (std::uint32_t i = 0; i < 192; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "%X$2000 \"x\"\r\n", 0x10000 + i * 0x4000);
    growth += line;
  }
  write_file(disk / "t.txt", growth);
  write_file(disk / "grow.bin", std::string(4096, '.'));
  auto r = run("sorvane", {"t.txt", "grow.bin"}, disk.path());
  EXPECT_EQ(r.exit_code, 22) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Error - grow.bin - ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("!" + nl())) << r.out;
  EXPECT_TRUE(read_file(disk / "grow.bin") == std::string(4096, '.'));
  EXPECT_FALSE(fs::exists(disk / "grow.bin-journal"));

  // 16 MiB that take no room yet; every window gets a slot, so the journal needs 16 MiB.
  std::string table;
  for (const char* offset : {"0", "FFFFE", "100000", "1FFFFE", "200000", "2FFFFE", "300000",
                             "3FFFFE", "400000", "4FFFFE", "500000", "5FFFFE"}) {
    table += std::string(offset) + "$1 \"s\"\r\n";
  }
  write_file(disk / "t.txt", table);
  { std::ofstream sparse(disk / "sparse.bin", std::ios::binary); }
  fs::resize_file(disk / "sparse.bin", 16 << 20);
  r = run("sorvane", {"t.txt", "sparse.bin"}, disk.path());
  EXPECT_EQ(r.exit_code, 22) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Error - sparse.bin - ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("!" + nl())) << r.out;
  EXPECT_TRUE(read_file(disk / "sparse.bin") == std::string(16 << 20, '\0'));
  EXPECT_FALSE(fs::exists(disk / "sparse.bin-journal"));
}

// The error log that cannot be written whole: 22, the log named with the reason, the target
// untouched.
TEST(SorvaneFullDisk, ErrorLogThatCannotBeWrittenStopsBeforeTheCommit) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  ScratchDir dir;
  write_file(dir / "t.txt", "0$2 \"too long\"\r\n");
  write_file(dir / "ui.bin", "........");
  const auto r =
      run("sorvane", {"t.txt", "ui.bin"}, dir.path(),
          e2e::with_faults({{"KIT_FAULT_PATH", "ui.err"}, {"KIT_FAULT_FAIL_WRITE", "1"}}));
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, "Error - ui.err - No space left on device!" + nl());
  EXPECT_EQ(read_file(dir / "ui.bin"), "........");
  EXPECT_FALSE(fs::exists(dir / "ui.bin-journal"));
}

// A folder under the journal's name: the run cannot be made safe, so it changes nothing.
TEST(SorvaneJournal, JournalNameTakenByAFolderStopsTheRun) {
  ScratchDir dir;
  write_file(dir / "t.txt", "0$2 \"ok\"\r\n");
  write_file(dir / "ui.bin", "........");
  fs::create_directory(dir / "ui.bin-journal");
  const auto r = run("sorvane", {"t.txt", "ui.bin"}, dir.path());
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_TRUE(r.out.starts_with("Error - ui.bin")) << r.out;
  EXPECT_TRUE(r.out.ends_with("!" + nl())) << r.out;
  EXPECT_EQ(read_file(dir / "ui.bin"), "........");
  EXPECT_TRUE(fs::is_directory(dir / "ui.bin-journal"));
}

}  // namespace
