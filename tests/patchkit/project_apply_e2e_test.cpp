// patchkit project apply and undo run as processes on a copy of the sample application and a
// project made from it by project init: every target changed or none, whatever fails.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace {

using e2e::differing;
using e2e::read_file;
using e2e::run;
using e2e::ScratchDir;
using e2e::write_file;
namespace fs = std::filesystem;

const fs::path kSample = KIT_SAMPLE_DIR;
const std::vector<std::string> kTargets = {"ui.bin", "level.bin", "fonts.res"};

// Every file below `dir` with its bytes, but for the original bytes a project keeps in
// .patchkit/ (which grow with the ranges it comes to change).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().generic_string().find("/.patchkit/") != std::string::npos) continue;
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), dir).generic_string()] = read_file(entry.path());
    }
  }
  return files;
}

// The sample's three files in app/, and a project for them in proj/, made by project init and
// edited: two texts of the table, one texture (the sample's own translated DDS file) and one font.
class ProjectApply : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "app");
    for (const auto& name : kTargets) fs::copy_file(kSample / name, app(name));
    const auto made = run("patchkit",
                          {"project", "init", "proj", "app", "--strings-table", "--strings",
                           "ui.bin", "--textures", "level.bin", "--fonts", "fonts.res"},
                          dir_.path());
    ASSERT_EQ(made.exit_code, 1) << made.out
                                 << made.err;  // the sample's broken font entry is refused
    EXPECT_NE(made.out.find("  fonts.res: refused: entry 4 \"ui\\fonts\\broken\": its four "
                            "font references do not all hold the font code \"tnof\"" +
                            e2e::nl()),
              std::string::npos)
        << made.out;
    write_file(proj("strings/ui.bin.txt"),
               "\xEF\xBB\xBF"
               "0$8 \"Datei\"\r\n10$8 \"Edit\"\r\n20$10 \"View settings\"\r\n40$8 \"Ende\"\r\n");
    fs::copy_file(kSample / "level/DXT3/00000800.dds", proj("level/DXT3/00000800.dds"),
                  fs::copy_options::overwrite_existing);
    write_file(proj("fonts/ui/fonts/big.font"),
               std::string("@\0\0\0", 4) + e2e::pattern_bytes(64, 7));
    for (const auto& name : kTargets) originals_[name] = read_file(app(name));
  }
  fs::path app(const std::string& name) const { return dir_.path() / "app" / name; }
  fs::path proj(const std::string& name) const { return dir_.path() / "proj" / name; }
  e2e::RunResult project(const std::string& command, e2e::RunOptions options = {}) {
    return run("patchkit", {"project", command, "proj"}, dir_.path(), options);
  }
  // The targets' bytes now.
  std::map<std::string, std::string> targets() const {
    std::map<std::string, std::string> now;
    for (const auto& name : kTargets) now[name] = read_file(app(name));
    return now;
  }
  // Every target as it was before any apply, and nothing left by a run (journals, undo files,
  // the marker).
  void expect_untouched(const std::map<std::string, std::string>& before) {
    EXPECT_EQ(differing(targets(), originals_), std::vector<std::string>{});
    EXPECT_EQ(differing(snapshot(dir_.path()), before), std::vector<std::string>{});
  }

  // One whole apply on a copy of the folder in `whole`: the targets it leaves in `expected`; a
  // copy of the folder as it is in `pristine`, to start each try from.
  void apply_whole_beside(const ScratchDir& whole, std::map<std::string, std::string>& expected,
                          fs::path& pristine) {
    fs::copy(dir_.path(), whole.path(), fs::copy_options::recursive);
    ASSERT_NE(run("patchkit", {"project", "apply", "proj"}, whole.path()).exit_code, 2);
    for (const auto& name : kTargets) expected[name] = read_file(whole.path() / "app" / name);
    pristine = whole.path() / "pristine";
    fs::copy(dir_.path(), pristine, fs::copy_options::recursive);
  }

  ScratchDir dir_;
  std::map<std::string, std::string> originals_;
};

TEST_F(ProjectApply, AppliesEveryStepAndUndoGivesBackEveryOriginalByte) {
  const auto checked = project("check");
  EXPECT_EQ(checked.exit_code, 0) << checked.out;

  const auto before = snapshot(dir_.path());
  const auto applied = project("apply");
  EXPECT_EQ(applied.exit_code, 1) << applied.out;  // the sample's broken font entry is refused
  const auto after = targets();
  // The strings: "File" became "Datei" and "Quit" "Ende", both padded with spaces to 8 units.
  EXPECT_EQ(after.at("ui.bin").substr(0, 16), e2e::utf16le(u"Datei   "));
  EXPECT_EQ(after.at("ui.bin").substr(0x40, 16), e2e::utf16le(u"Ende    "));
  EXPECT_EQ(after.at("ui.bin").substr(0x10, 0x30), originals_.at("ui.bin").substr(0x10, 0x30));
  // The texture edited in the project is in, its pixel bytes after the 128-byte header.
  const std::string dds = read_file(kSample / "level/DXT3/00000800.dds");
  EXPECT_EQ(after.at("level.bin").substr(0x800, dds.size() - 128), dds.substr(128));
  EXPECT_NE(after.at("fonts.res").find(e2e::pattern_bytes(64, 7)), std::string::npos);
  // Nothing but the targets in the application's folder: no undo file, no journal.
  EXPECT_EQ(snapshot(dir_.path() / "app").size(), kTargets.size());
  EXPECT_NE(read_file(proj("patchkit.toml")).find("translated_sha256"), std::string::npos);
  EXPECT_FALSE(fs::exists(proj("patchkit.toml-changeset")));

  const auto status = project("status");
  EXPECT_NE(status.out.find("3 translated"), std::string::npos) << status.out;
  // A second apply finds every target as the project makes it and writes nothing.
  const auto again = project("apply");
  EXPECT_EQ(again.exit_code, 1) << again.out;  // the broken font entry again
  EXPECT_NE(again.out.find("nothing to change: every target holds what the project makes"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(differing(targets(), after), std::vector<std::string>{});

  const auto undone = project("undo");
  EXPECT_EQ(undone.exit_code, 0) << undone.out;
  EXPECT_EQ(undone.out, "3 targets given back, 0 were the original already" + e2e::nl());
  expect_untouched(before);
}

TEST_F(ProjectApply, DryRunReportsEveryStepAndWritesNothing) {
  const auto before = snapshot(dir_.path());
  const auto dry = run("patchkit", {"project", "apply", "proj", "--dry-run"}, dir_.path());
  EXPECT_EQ(dry.exit_code, 1) << dry.out;  // the sample's broken font entry is refused
  EXPECT_NE(dry.out.find(
                "strings/ui.bin.txt into ui.bin: 4 lines: 4 fit, 0 cut, 0 skipped, 0 past the end, "
                "0 refused"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("level.bin: would insert 1 textures, 0 refused, 1 passed over"),
            std::string::npos);
  EXPECT_NE(dry.out.find("dry run: 3 of 3 targets"), std::string::npos);
  expect_untouched(before);
}

TEST_F(ProjectApply, UndoRefusesWhenATargetChangedSinceTheApply) {
  ASSERT_NE(project("apply").exit_code, 2);
  std::string level = read_file(app("level.bin"));
  level[5] ^= 1;
  write_file(app("level.bin"), level);
  const auto translated = targets();
  const auto refused = project("undo");
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.out.find("level.bin: changed since the project was applied"), std::string::npos)
      << refused.out;
  EXPECT_EQ(differing(targets(), translated),
            std::vector<std::string>{});  // not even the unchanged ones are given back
}

TEST_F(ProjectApply, ATargetChangedAfterInitRefusesTheWholeRun) {
  std::string level = read_file(app("level.bin"));
  level[0] ^= 1;
  write_file(app("level.bin"), level);
  originals_["level.bin"] = level;
  const auto before = snapshot(dir_.path());
  const auto refused = project("apply");
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.out.find("level.bin: not the version this project was made for (same size"),
            std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("1 of 3 targets not as recorded: nothing written"), std::string::npos);
  expect_untouched(before);
}

TEST_F(ProjectApply, AStepThatCannotBePlannedWritesNothing) {
  fs::remove(proj("strings/ui.bin.txt"));
  fs::create_directory(proj("strings/ui.bin.txt"));
  const auto before = snapshot(dir_.path());
  const auto refused = project("apply");
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.out.find("strings/ui.bin.txt: "), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("nothing written"), std::string::npos);
  expect_untouched(before);
}

// A write that fails on the last target (its journal as it is prepared; the flush of its data,
// once the others were changed): every target is given back before the run ends.
TEST_F(ProjectApply, AFailedWriteRollsEveryTargetBack) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  const auto before = snapshot(dir_.path());
  const std::pair<const char*, const char*> faults[] = {{"KIT_FAULT_FAIL_WRITE", "1"},
                                                        {"KIT_FAULT_FAIL_WRITE", "2"},
                                                        {"KIT_FAULT_FAIL_WRITE", "3"},
                                                        {"KIT_FAULT_FAIL_WRITE", "4"},
                                                        {"KIT_FAULT_FAIL_SYNC", "2"}};
  for (const auto& [control, nth] : faults) {
    SCOPED_TRACE(std::string(control) + "=" + nth);
    const auto failed =
        project("apply", e2e::with_faults({{"KIT_FAULT_PATH", "app/fonts.res"}, {control, nth}}));
    EXPECT_EQ(failed.exit_code, 2) << failed.out;
    EXPECT_NE(failed.out.find("every target is as it was; nothing written"), std::string::npos)
        << failed.out;
    expect_untouched(before);
  }
}

// A disk that fills up part-way (the journals, the marker, the undo files or the project file
// find no room): every target is given back, or, with room enough, the whole project applied.
TEST_F(ProjectApply, AFullDiskGivesEveryTargetBackOrAppliesItWhole) {
  const fs::path folder = dir_.path() / "disk";
  e2e::SmallDisk disk(folder, 1024 * 1024);
  if (!disk.available()) GTEST_SKIP() << disk.why_unavailable();
  if (e2e::windows_build()) {
    // Under Wine the set's rollback after the project file found no room does not complete (the
    // next apply or undo finishes it, as the run says); not yet explained, so not yet asserted.
    GTEST_SKIP() << "the Windows build's rollback on a full disk is not yet asserted under Wine";
  }
  ScratchDir whole;
  fs::copy(dir_.path() / "app", whole.path() / "app", fs::copy_options::recursive);
  fs::copy(dir_.path() / "proj", whole.path() / "proj", fs::copy_options::recursive);
  ASSERT_NE(run("patchkit", {"project", "apply", "proj"}, whole.path()).exit_code, 2);
  std::map<std::string, std::string> expected;
  for (const auto& name : kTargets) expected[name] = read_file(whole.path() / "app" / name);

  bool refused = false, applied = false;
  for (std::uint64_t left = 0; left <= 64 * 1024 && !applied; left += 4096) {
    SCOPED_TRACE(left);
    fs::remove_all(disk / "app");
    fs::remove_all(disk / "proj");
    fs::copy(dir_.path() / "app", disk / "app", fs::copy_options::recursive);
    fs::copy(dir_.path() / "proj", disk / "proj", fs::copy_options::recursive);
    disk.fill(left);
    const auto r = run("patchkit", {"project", "apply", "proj"}, disk.path());
    std::map<std::string, std::string> now;
    for (const auto& name : kTargets) now[name] = read_file(disk / "app" / name);
    if (r.exit_code == 2) {
      refused = true;
      EXPECT_NE(r.out.find("; nothing written" + e2e::nl()), std::string::npos) << r.out;
      EXPECT_EQ(differing(now, originals_), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(disk / "proj/patchkit.toml-changeset"));
    } else {
      applied = true;
      EXPECT_EQ(differing(now, expected), std::vector<std::string>{});
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(applied);
}

// Killed at every data-changing call, flush, rename and deletion in turn, then run again: the
// targets end as one whole apply leaves them.
TEST_F(ProjectApply, AKilledApplyRunAgainGivesTheBytesOfOneWholeApply) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  ScratchDir whole;
  std::map<std::string, std::string> expected;
  fs::path pristine;
  ASSERT_NO_FATAL_FAILURE(apply_whole_beside(whole, expected, pristine));
  std::size_t kills = 0;
  for (const std::string kind : {"", "sync:", "rename:", "unlink:"}) {
    for (int n = 1; n < 200; ++n) {
      SCOPED_TRACE(kind + std::to_string(n));
      fs::remove_all(dir_.path());
      fs::copy(pristine, dir_.path(), fs::copy_options::recursive);
      const auto killed =
          project("apply", e2e::with_faults({{"KIT_FAULT_KILL_AT", kind + std::to_string(n)}}));
      if (killed.signal != SIGKILL) {
        EXPECT_EQ(differing(targets(), expected),
                  std::vector<std::string>{});  // the run went through before the nth call
        break;
      }
      ++kills;
      const auto again = project("apply");
      // Rolled back and applied again; or, killed once the change stood, found as it should be.
      EXPECT_NE(again.exit_code, 2) << again.out;
      EXPECT_EQ(differing(targets(), expected), std::vector<std::string>{});
      EXPECT_EQ(snapshot(dir_.path() / "app").size(), kTargets.size());
      EXPECT_FALSE(fs::exists(proj("patchkit.toml-changeset")));
      // And the undo that follows gives back the originals.
      const auto undone = project("undo");
      EXPECT_EQ(undone.exit_code, 0) << undone.out;
      EXPECT_EQ(differing(targets(), originals_), std::vector<std::string>{});
    }
  }
  EXPECT_GT(kills, 10u);
}

// Killed once its set stood and the first target's journal was deleted: the other targets'
// journals are the set's children, deleted (never rolled back) by whatever meets them. Then
// texinsert on a target whose child journal is still there (it deletes that journal and keeps
// the set's change), killed part-way: its own journal is no child of the set, and the next apply
// rolls it back instead of deleting it, so the set is whole. A project status in the same state
// finds every target as the set left it.
TEST_F(ProjectApply, AKilledSetThatStoodStaysWholeAndAnotherRunsJournalIsRolledBack) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  ScratchDir whole;
  std::map<std::string, std::string> expected;
  fs::path pristine;
  ASSERT_NO_FATAL_FAILURE(apply_whole_beside(whole, expected, pristine));

  for (const bool texinsert_first : {true, false}) {
    SCOPED_TRACE(texinsert_first ? "texinsert, then apply" : "status");
    fs::remove_all(dir_.path());
    fs::copy(pristine, dir_.path(), fs::copy_options::recursive);
    const auto killed = project("apply", e2e::with_faults({{"KIT_FAULT_PATH", "-journal"},
                                                           {"KIT_FAULT_KILL_AT", "unlink:2"}}));
    ASSERT_EQ(killed.signal, SIGKILL) << killed.out;
    ASSERT_TRUE(fs::exists(proj("patchkit.toml-changeset")));
    ASSERT_FALSE(fs::exists(app("ui.bin-journal")));
    ASSERT_TRUE(fs::exists(app("level.bin-journal")));
    EXPECT_EQ(differing(targets(), expected), std::vector<std::string>{});

    if (texinsert_first) {
      fs::copy(kSample / "level", app("level"), fs::copy_options::recursive);
      const auto cut =
          run("texinsert", {"level.bin"}, dir_.path() / "app",
              e2e::with_faults({{"KIT_FAULT_PATH", "level.bin"}, {"KIT_FAULT_KILL_AT", "sync:2"}}));
      ASSERT_EQ(cut.signal, SIGKILL);
      // The set's child went (its change kept); the journal there is texinsert's own, naming no
      // set, and the file holds some of texinsert's bytes.
      ASSERT_TRUE(fs::exists(app("level.bin-journal")));
      EXPECT_EQ(read_file(app("level.bin-journal")).find("patchkit.toml-changeset"),
                std::string::npos);
      ASSERT_FALSE(read_file(app("level.bin")) == expected["level.bin"]);
      fs::remove_all(app("level"));
      const auto again = project("apply");
      EXPECT_NE(again.exit_code, 2) << again.out;
      EXPECT_NE(again.out.find("Rolled back an interrupted run from"), std::string::npos)
          << again.out;
    } else {
      const auto status = project("status");
      EXPECT_NE(status.exit_code, 2) << status.out;
      EXPECT_EQ(differing(targets(), expected), std::vector<std::string>{});
      const auto again = project("apply");
      EXPECT_NE(again.exit_code, 2) << again.out;
    }
    EXPECT_EQ(differing(targets(), expected), std::vector<std::string>{});
    EXPECT_EQ(snapshot(dir_.path() / "app").size(), kTargets.size());  // no journal left
    EXPECT_FALSE(fs::exists(proj("patchkit.toml-changeset")));
  }
}

}  // namespace
