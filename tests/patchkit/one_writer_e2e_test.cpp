// One writer per file, for every program that changes one: a second run on a file another run is
// changing stops at once and touches nothing, and the first ends whole; readers and writers beside
// a journal that a killed run left, or that is not the kit's, or does not fit.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../texinsert/records.h"
#include "common/engine/engine.h"
#include "common/platform/platform.h"
#include "support/e2e.h"

namespace {

using e2e::read_file;
using e2e::run;
using e2e::ScratchDir;
using e2e::write_file;
namespace fs = std::filesystem;

constexpr const char* kBusy = "ui.bin is being changed by another run";

// A program's run on ui.bin in a folder its inputs were put in.
struct Program {
  std::string name;
  std::vector<std::string> args;  // after the program's name
  int refused_exit;               // when another run holds ui.bin
  void (*prepare)(const fs::path& dir);
};

// ui.bin: UTF-16 text, a texture record at 0x40 with its pixel data at 0x400, and the inputs of
// each program that changes it (a string table, the record's DDS file).
void put_inputs(const fs::path& dir) {
  std::string target = e2e::utf16le(std::u16string(0x2000, u'A'));
  // The table's two slots each over a text of their own (NUL units around it), as the slot check
  // of patchkit's insert and check asks.
  for (const std::size_t slot : {std::size_t{0x1000}, std::size_t{0x2000}}) {
    target.replace(slot - 2, 2, 2, '\0');
    target.replace(slot + 8, 2, 2, '\0');
  }
  texinsert_test::place(target, 0x40, texinsert_test::record_bytes({.data_offset = 0x400}));
  write_file(dir / "ui.bin", target);
  write_file(dir / "t.txt", "1000$4 \"ok\"\r\n2000$4 \"yes\"\r\n");
  fs::create_directories(dir / "ui" / "DXT3");
  write_file(dir / "ui" / "DXT3" / texinsert_test::dds_name(0x400),
             texinsert_test::dds_bytes(std::string(256, 'P')));
}

const std::vector<Program>& programs() {
  static const std::vector<Program> all = {
      {"sorvane", {"t.txt", "ui.bin"}, 22, put_inputs},
      {"texinsert", {"ui.bin"}, 22, put_inputs},
      {"brimfold", {"ui.bin"}, 22, put_inputs},
      {"patchkit", {"insert", "strings", "t.txt", "ui.bin"}, 2, put_inputs},
  };
  return all;
}

std::string quoted(const std::string& word) {
  return "'" + word + "'";
}

// Every pairing: the first run stands still with its journal complete and in place, just before
// it flushes the new bytes it has written (its second flush on ui.bin or its journal; the first
// is the journal's), while the second runs.
TEST(OneWriter, ASecondRunIsRefusedAtOnceAndTheFirstEndsWhole) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  for (const Program& first : programs()) {
    if (first.name == "brimfold") continue;  // its inputs are a resource file: see below
    // What the first run makes of ui.bin alone.
    ScratchDir alone;
    first.prepare(alone.path());
    const auto reference = run(first.name, first.args, alone.path());
    ASSERT_LE(reference.exit_code, 1) << first.name << reference.out << reference.err;
    const std::string whole = read_file(alone / "ui.bin");
    ASSERT_NE(whole, read_file(alone / "t.txt"));
    for (const Program& second : programs()) {
      SCOPED_TRACE(first.name + " then " + second.name);
      ScratchDir dir;
      first.prepare(dir.path());
      std::string command =
          "test -e ui.bin-journal && echo live > seen; " + quoted(e2e::program_path(second.name));
      for (const std::string& a : second.args) command += " " + quoted(a);
      command += " > second.out 2>&1; echo $? > second.exit";
      const auto r = run(first.name, first.args, dir.path(),
                         e2e::with_faults({{"KIT_FAULT_PATH", "ui.bin"},
                                           {"KIT_FAULT_RUN_AT", "sync:2"},
                                           {"KIT_FAULT_RUN", command}}));
      EXPECT_EQ(read_file(dir / "seen"), "live\n") << "the first run's journal was not live";
      EXPECT_EQ(read_file(dir / "second.exit"), std::to_string(second.refused_exit) + "\n");
      EXPECT_NE(read_file(dir / "second.out").find(kBusy), std::string::npos)
          << read_file(dir / "second.out");
      EXPECT_EQ(r.exit_code, reference.exit_code) << r.out << r.err;
      EXPECT_EQ(read_file(dir / "ui.bin"), whole);
      EXPECT_FALSE(fs::exists(dir / "ui.bin-journal"));
    }
  }
}

// Every program that changes or reads a file stops at once while another run holds its lock,
// before any change: a writer's exclusive lock stops readers too, a reader's shared one writers.
TEST(OneWriter, EveryProgramStopsWhileAnotherRunHoldsTheFile) {
  if (e2e::windows_build()) GTEST_SKIP() << "the lock is held by this (native) process";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    kit::LockKind held;
    int exit_code;
  };
  std::vector<Case> cases;
  for (const Program& p : programs()) {
    cases.push_back({p.name, p.args, kit::LockKind::exclusive, p.refused_exit});
    cases.push_back({p.name, p.args, kit::LockKind::shared, p.refused_exit});
  }
  cases.push_back(
      {"sorvane-extract", {"t.txt", "ui.bin", "out.txt"}, kit::LockKind::exclusive, 22});
  cases.push_back({"patchkit", {"check", "t.txt", "ui.bin"}, kit::LockKind::exclusive, 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args[0]);
    ScratchDir dir;
    put_inputs(dir.path());
    const std::string before = read_file(dir / "ui.bin");
    const auto files = e2e::tree(dir.path());
    std::error_code why;
    kit::File other = kit::File::open_for_lock((dir / "ui.bin").string(), why);
    ASSERT_FALSE(other.lock(c.held));
    const auto r = run(c.name, c.args, dir.path());
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_NE((r.out + r.err).find(kBusy), std::string::npos) << r.out << r.err;
    EXPECT_EQ(read_file(dir / "ui.bin"), before);
    // sorvane creates its (empty) error log before anything else, as it always has.
    if (c.name == "sorvane") {
      EXPECT_EQ(read_file(dir / "ui.err"), "");
    }
    fs::remove(dir / "ui.err");
    EXPECT_EQ(e2e::tree(dir.path()), files) << "no journal, no output";
  }
}

// A journal a killed run left beside ui.bin: rolled back first, in one line, by a reader as by a
// writer, when it fits; left as it is, with a message naming both files, when it does not.
TEST(OneWriter, AJournalIsAppliedOnlyToTheFileItWasWrittenFor) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  enum class After { nothing, newer_version, foreign };
  struct Case {
    const char* what;
    After after;
    std::string program;
    std::vector<std::string> args;
    int exit_code;
    const char* says;
  };
  const Case cases[] = {
      {"extractor beside a pending journal",
       After::nothing,
       "sorvane-extract",
       {"t.txt", "ui.bin", "out.txt"},
       0,
       "ui.bin - Rolled back an interrupted run from ui.bin-journal"},
      {"check beside a pending journal",
       After::nothing,
       "patchkit",
       {"check", "t.txt", "ui.bin"},
       0,
       "ui.bin - Rolled back an interrupted run from ui.bin-journal"},
      {"stale journal after the game's new version",
       After::newer_version,
       "sorvane",
       {"t.txt", "ui.bin"},
       22,
       "ui.bin-journal does not fit ui.bin"},
      {"another file's journal",
       After::foreign,
       "patchkit",
       {"undo", "ui.bin"},
       2,
       "ui.bin-journal does not fit ui.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    put_inputs(dir.path());
    const std::string original = read_file(dir / "ui.bin");
    // Killed after its commit, before the journal's removal.
    const auto killed = run("sorvane", {"t.txt", "ui.bin"}, dir.path(),
                            e2e::with_faults({{"KIT_FAULT_PATH", "ui.bin-journal"},
                                              {"KIT_FAULT_KILL_AT", "unlink:1"}}));
    ASSERT_TRUE(fs::exists(dir / "ui.bin-journal")) << killed.out;
    if (c.after == After::newer_version) {
      write_file(dir / "newer.bin", std::string(original.size() + 10, 'N'));
      fs::rename(dir / "newer.bin", dir / "ui.bin");
    } else if (c.after == After::foreign) {
      fs::rename(dir / "ui.bin-journal", dir / "level.bin.undo");
      write_file(dir / "ui.bin", std::string(80, 'u'));
      fs::rename(dir / "level.bin.undo", dir / "ui.bin-journal");
    }
    const std::string file_before = read_file(dir / "ui.bin");
    const std::string journal_before = read_file(dir / "ui.bin-journal");
    const auto r = run(c.program, c.args, dir.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    if (c.after == After::nothing) {
      EXPECT_EQ(read_file(dir / "ui.bin"), original);
      EXPECT_FALSE(fs::exists(dir / "ui.bin-journal"));
    } else {
      EXPECT_EQ(read_file(dir / "ui.bin"), file_before);
      EXPECT_EQ(read_file(dir / "ui.bin-journal"), journal_before);
      EXPECT_FALSE(fs::exists(dir / "out.txt"));
    }
  }
}

// A user's own file under the journal's name is never deleted; a kill during a recovery is
// mended by the next one; a journal removed whose folder flush failed is said to be so.
TEST(OneWriter, UsersFilesKillsInRecoveryAndAFailedFolderFlushAreHandledTruthfully) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  {
    SCOPED_TRACE("a user's file under the journal's name");
    for (const std::string& mine : {std::string(), std::string("my notes")}) {
      ScratchDir dir;
      put_inputs(dir.path());
      const std::string original = read_file(dir / "ui.bin");
      write_file(dir / "ui.bin-journal", mine);
      const auto r = run("sorvane", {"t.txt", "ui.bin"}, dir.path());
      EXPECT_EQ(r.exit_code, 22);
      EXPECT_NE(r.out.find("ui.bin-journal - the file is not a journal of this kit"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(read_file(dir / "ui.bin-journal"), mine);
      EXPECT_EQ(read_file(dir / "ui.bin"), original);
    }
  }
  {
    SCOPED_TRACE("a kill during the recovery");
    ScratchDir dir;
    put_inputs(dir.path());
    const std::string original = read_file(dir / "ui.bin");
    run("sorvane", {"t.txt", "ui.bin"}, dir.path(),
        e2e::with_faults(
            {{"KIT_FAULT_PATH", "ui.bin-journal"}, {"KIT_FAULT_KILL_AT", "unlink:1"}}));
    // The recovery killed once it wrote the original bytes back, before they were flushed.
    const auto killed =
        run("sorvane-extract", {"t.txt", "ui.bin", "out.txt"}, dir.path(),
            e2e::with_faults({{"KIT_FAULT_PATH", "ui.bin"}, {"KIT_FAULT_KILL_AT", "sync:1"}}));
    EXPECT_NE(killed.signal, 0);
    ASSERT_TRUE(fs::exists(dir / "ui.bin-journal"));
    const auto r = run("sorvane-extract", {"t.txt", "ui.bin", "out.txt"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_file(dir / "ui.bin"), original);
    EXPECT_FALSE(fs::exists(dir / "ui.bin-journal"));
  }
  {
    SCOPED_TRACE("the folder flush after the journal's removal fails");
    ScratchDir dir;
    put_inputs(dir.path());
    ScratchDir alone;
    put_inputs(alone.path());
    const std::string original = read_file(dir / "ui.bin");
    run("sorvane", {"t.txt", "ui.bin"}, alone.path());
    // A run's first folder flush makes the journal's name last, before the file is touched: when
    // it fails, nothing has changed and the journal goes.
    const auto before = run("sorvane", {"t.txt", "ui.bin"}, dir.path(),
                            e2e::with_faults({{"KIT_FAULT_FAIL_AT", "folder-sync:1"}}));
    EXPECT_EQ(before.exit_code, 22);
    EXPECT_NE(before.out.find("ui.bin - Input/output error - nothing changed"), std::string::npos)
        << before.out;
    EXPECT_TRUE(read_file(dir / "ui.bin") == original);
    EXPECT_FALSE(fs::exists(dir / "ui.bin-journal"));
    // Its second one comes after the journal's removal.
    const auto r = run("sorvane", {"t.txt", "ui.bin"}, dir.path(),
                       e2e::with_faults({{"KIT_FAULT_FAIL_AT", "folder-sync:2"}}));
    EXPECT_EQ(r.exit_code, 22);
    EXPECT_NE(r.out.find("the journal is removed; the removal may not survive a crash"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(read_file(dir / "ui.bin") == read_file(alone / "ui.bin"));
    EXPECT_FALSE(fs::exists(dir / "ui.bin-journal"));
  }
}

}  // namespace
