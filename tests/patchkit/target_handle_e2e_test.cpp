// Every program holds its data file through one handle: a file moved aside with a copy put at its
// path while a run works is never written, and the run says so; a lock that fails for any reason
// but another run stops readers and writers before they read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace {

using e2e::read_file;
using e2e::run;
using e2e::ScratchDir;
namespace fs = std::filesystem;

const fs::path kSample = KIT_SAMPLE_DIR;

// A program's run on the sample (copied whole), and the data file it opens first; `setup`, runs
// of patchkit that make what it needs first (a patch, an install).
struct Program {
  std::string name;
  std::vector<std::string> args;
  std::string file;
  int failed_exit;
  std::vector<std::vector<std::string>> setup = {};
};

const std::vector<std::string> kPack = {"project", "pack", "sample.kpatch", "project"};

const std::vector<Program>& writers() {
  static const std::vector<Program> all = {
      {"sorvane", {"strings.txt", "ui.bin"}, "ui.bin", 22},
      {"texinsert", {"level.bin"}, "level.bin", 22},
      {"brimfold", {"fonts.res"}, "fonts.res", 22},
      {"patchkit", {"insert", "strings", "strings.txt", "ui.bin"}, "ui.bin", 2},
      {"patchkit", {"insert", "textures", "level.bin"}, "level.bin", 2},
      {"patchkit", {"insert", "fonts", "fonts.res"}, "fonts.res", 2},
      {"patchkit", {"project", "apply", "project"}, "ui.bin", 2},
      {"patchkit", {"install", "sample.kpatch", "."}, "ui.bin", 2, {kPack}},
      {"patchkit", {"uninstall", "."}, "ui.bin", 2, {kPack, {"install", "sample.kpatch", "."}}},
  };
  return all;
}

const std::vector<Program>& readers() {
  static const std::vector<Program> all = {
      {"sorvane-extract", {"strings.txt", "ui.bin", "out.txt"}, "ui.bin", 22},
      {"texinsert-extract", {"level.bin"}, "level.bin", 22},
      {"brimfold-extract", {"fonts.res"}, "fonts.res", 22},
      {"patchkit", {"check", "strings.txt", "ui.bin"}, "ui.bin", 2},
      {"patchkit", {"extract", "strings", "ui.bin", "out.txt"}, "ui.bin", 2},
      {"patchkit", {"extract", "textures", "level.bin"}, "level.bin", 2},
      {"patchkit", {"extract", "fonts", "fonts.res"}, "fonts.res", 2},
      // A report of every target: one it cannot read is named in it, a warning.
      {"patchkit", {"project", "status", "project"}, "ui.bin", 1},
      {"patchkit", {"insert", "strings", "--dry-run", "strings.txt", "ui.bin"}, "ui.bin", 2},
  };
  return all;
}

std::string label(const Program& p) {
  std::string text = p.name;
  for (const std::string& a : p.args) text += " " + a;
  return text;
}

// The sample in `dir`, and what `p` needs there first.
void put_sample(const fs::path& dir, const Program& p) {
  fs::copy(kSample, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  for (const auto& args : p.setup) ASSERT_NE(run("patchkit", args, dir).exit_code, 2);
}

// The data file moved aside (to FILE.moved) and a copy of it put at its path, by the fault
// library at a chosen call of the run: just after the run's lock call opened the file (the
// check at the start finds the lock on the file moved away), or just before its first journal is
// created, once the run has planned (the check before the commit).
TEST(TargetHandle, AFileMovedWhileTheRunWorksIsNeverWritten) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  struct Moment {
    const char* what;
    std::string path;  // KIT_FAULT_PATH; empty: the data file
    const char* run_at;
  };
  const Moment moments[] = {{"at the lock", "", "lock:1"},
                            {"before the journal", "journal-new", "create:1"}};
  for (const Program& p : writers()) {
    // What the run makes of the file alone: it changes it.
    ScratchDir alone;
    put_sample(alone.path(), p);
    const std::string prepared = read_file(alone / p.file);
    const auto reference = run(p.name, p.args, alone.path());
    ASSERT_NE(reference.exit_code, p.failed_exit) << label(p) << reference.out << reference.err;
    ASSERT_NE(read_file(alone / p.file), prepared) << label(p);
    for (const Moment& m : moments) {
      SCOPED_TRACE(label(p) + ", moved " + m.what);
      ScratchDir dir;
      put_sample(dir.path(), p);
      const fs::path file = dir / p.file;
      const std::string original = read_file(file);
      const auto r = run(
          p.name, p.args, dir.path(),
          e2e::with_faults({{"KIT_FAULT_PATH", m.path.empty() ? p.file : m.path},
                            {"KIT_FAULT_RUN_AT", m.run_at},
                            {"KIT_FAULT_RUN", "mv '" + p.file + "' '" + p.file + ".moved' && cp '" +
                                                  p.file + ".moved' '" + p.file + "'"}}));
      EXPECT_EQ(r.exit_code, p.failed_exit) << r.out << r.err;
      EXPECT_NE((r.out + r.err).find(p.file + " - the file was moved or replaced during the run"),
                std::string::npos)
          << r.out << r.err;
      EXPECT_EQ(read_file(file.string() + ".moved"), original);
      EXPECT_EQ(read_file(file), original);
      for (const char* left : {"-journal", "-journal-new", ".undo"}) {
        EXPECT_FALSE(fs::exists(file.string() + left)) << left;
      }
      EXPECT_FALSE(fs::exists(dir / "project" / "patchkit.toml-changeset"));
      EXPECT_FALSE(fs::exists(dir / ".patchkit-install" / "changeset"));
      // A first install that stopped leaves no folder of its own.
      if (p.args[0] == "install") {
        EXPECT_FALSE(fs::exists(dir / ".patchkit-install"));
      }
    }
  }
}

// The first lock call on the data file fails as where the system has no locks left: the run
// stops naming the file and the reason, before it reads anything or writes any output.
TEST(TargetHandle, ALockErrorStopsReadersAndWritersBeforeTheyRead) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  std::vector<Program> all = writers();
  all.insert(all.end(), readers().begin(), readers().end());
  for (const Program& p : all) {
    SCOPED_TRACE(label(p));
    ScratchDir dir;
    put_sample(dir.path(), p);
    const auto before = e2e::tree(dir.path());
    const std::string original = read_file(dir / p.file);
    const auto r =
        run(p.name, p.args, dir.path(),
            e2e::with_faults({{"KIT_FAULT_PATH", p.file}, {"KIT_FAULT_FAIL_AT", "lock:1:ENOLCK"}}));
    EXPECT_EQ(r.exit_code, p.failed_exit) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(p.file + " - No locks available"), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(read_file(dir / p.file), original);
    fs::remove(dir / "ui.err");  // sorvane makes its error log before anything else
    EXPECT_EQ(e2e::tree(dir.path()), before) << "no output, journal or folder";
  }
}

// The undo file is kept, but the flush of its folder fails: the change stands and the run says so
// (no journal is left to hold anything), for each insert that keeps one.
TEST(TargetHandle, AnUndoFileWhoseFolderFlushFailsIsSaidToStand) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  for (const Program& p : writers()) {
    if (p.name != "patchkit" || p.args[0] != "insert") continue;
    SCOPED_TRACE(label(p));
    ScratchDir alone;
    put_sample(alone.path(), p);
    ASSERT_NE(run(p.name, p.args, alone.path()).exit_code, 2);
    ScratchDir dir;
    put_sample(dir.path(), p);
    // The run's first folder flush makes the journal's name last before the file is touched; the
    // second is the one after the journal took the undo file's name.
    const auto r =
        run(p.name, p.args, dir.path(), e2e::with_faults({{"KIT_FAULT_FAIL_AT", "folder-sync:2"}}));
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(
        (r.out + r.err)
            .find(p.file + " - Input/output error - the change stands; " + p.file +
                  ".undo keeps what " + p.file + " held before; its name may not survive a crash"),
        std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(read_file(dir / p.file), read_file(alone / p.file));
    EXPECT_TRUE(fs::exists(dir / (p.file + ".undo")));
    EXPECT_FALSE(fs::exists(dir / (p.file + "-journal")));
  }
}

}  // namespace
