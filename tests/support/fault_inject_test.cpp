// The fault library (fault_inject.c) and the run controls of e2e.h, tried on fault_probe, a
// program that makes exactly the file calls its arguments name and reports each result.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::ScratchDir;
using e2e::write_file;
using Env = std::vector<std::pair<std::string, std::string>>;

// Runs the probe with the scratch directory as its working directory, so relative names such as
// "a" resolve inside it, and with the fault controls in env applied through e2e::with_faults.
e2e::RunResult probe(const ScratchDir& dir, const std::vector<std::string>& args, const Env& env) {
  return e2e::run(FAULT_PROBE, args, dir.path(), e2e::with_faults(env));
}

std::string repeat(char c, std::size_t n) {
  return std::string(n, c);
}

class FaultInject : public ::testing::Test {
 protected:
  // Every test in this fixture is skipped, not failed, on a build where the fault library cannot
  // be loaded.
  void SetUp() override {
    if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  }
};

// One table row: the controls, the probe's arguments, its expected stdout and signal, and the
// files expected afterwards.
struct Case {
  std::string name;
  Env env;
  std::vector<std::string> args;
  std::string out;  // the probe's report
  int signal;       // 0: the probe ran to its end
  std::vector<std::pair<std::string, std::optional<std::string>>> files;  // nullopt: absent
};

// The exit code is checked only when no signal is expected, because a killed probe has no
// meaningful exit code; each listed file is then compared by content or required to be absent.
void check(const ScratchDir& dir, const Case& c) {
  SCOPED_TRACE(c.name);
  const auto r = probe(dir, c.args, c.env);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.signal, c.signal);
  if (c.signal == 0) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  for (const auto& [file, content] : c.files) {
    if (content) {
      EXPECT_EQ(read_file(dir / file), *content) << file;
    } else {
      EXPECT_FALSE(fs::exists(dir / file)) << file;
    }
  }
}

// With FAIL_WRITE=3 and five 100-byte pwrites, calls one and two land (100 '1's, then 100 '2's),
// and calls three to five all fail. In the third row ftruncate is the first counted change, so it
// and everything after it fail and "a" stays empty.
TEST_F(FaultInject, FailWriteFailsTheNthDataChangeAndEveryLaterOne) {
  const Case cases[] = {
      {"pwrite, ENOSPC by default",
       {{"KIT_FAULT_FAIL_WRITE", "3"}},
       {"pwrite", "a", "100", "5"},
       "pwrite 100\npwrite 100\npwrite -1 ENOSPC\npwrite -1 ENOSPC\npwrite -1 ENOSPC\n",
       0,
       {{"a", repeat('1', 100) + repeat('2', 100)}}},
      {"write with a named error",
       {{"KIT_FAULT_FAIL_WRITE", "2:EIO"}},
       {"write", "a", "10", "3"},
       "write 10\nwrite -1 EIO\nwrite -1 EIO\n",
       0,
       {{"a", repeat('1', 10)}}},
      {"size changes count too; an error by number",
       {{"KIT_FAULT_FAIL_WRITE", "1:122"}},
       {"ftruncate", "a", "50", "fallocate", "a", "4096", "pwrite", "a", "10", "1"},
       "ftruncate -1 EDQUOT\nfallocate EDQUOT\npwrite -1 EDQUOT\n",
       0,
       {{"a", ""}}},
  };
  // A fresh directory per row keeps one row's files from showing up in the next row's checks.
  for (const Case& c : cases) {
    ScratchDir dir;
    check(dir, c);
  }
}

// Calls on a.bin are not counted, so all of its writes land: three 4-byte pwrites plus a 2-byte
// write, 14 bytes in all. Only b.bin's second pwrite and every later one fail.
TEST_F(FaultInject, PathLimitsWhichCallsCount) {
  ScratchDir dir;
  check(dir,
        {"only b.bin counts",
         {{"KIT_FAULT_PATH", "b.bin"}, {"KIT_FAULT_FAIL_WRITE", "2"}},
         {"pwrite", "a.bin", "4", "3", "pwrite", "b.bin", "4", "3", "write", "a.bin", "2", "1"},
         "pwrite 4\npwrite 4\npwrite 4\npwrite 4\npwrite -1 ENOSPC\npwrite -1 ENOSPC\n"
         "write 2\n",
         0,
         {{"a.bin",
           "111122223333"
           "11"},
          {"b.bin", "1111"}}});
}

// The three pwrites go to offsets 0, 100 and 200. Only 50 bytes of the second one land, so bytes
// 150 to 199 stay as a zero-filled hole and the third write still lands at 200.
TEST_F(FaultInject, ShortWriteWritesHalfOfTheNthWriteOnly) {
  ScratchDir dir;
  check(dir, {"second pwrite short",
              {{"KIT_FAULT_SHORT_WRITE", "2"}},
              {"pwrite", "a", "100", "3"},
              "pwrite 100\npwrite 50\npwrite 100\n",
              0,
              {{"a", repeat('1', 100) + repeat('2', 50) + repeat('\0', 50) + repeat('3', 100)}}});
}

// fsync and fdatasync share one count. Unlike FAIL_WRITE, only the Nth sync fails, and later syncs
// succeed again.
TEST_F(FaultInject, FailSyncFailsOnlyTheNthSync) {
  const Case cases[] = {
      {"EIO by default",
       {{"KIT_FAULT_FAIL_SYNC", "2"}},
       {"fsync", "a", "fdatasync", "a", "fsync", "a"},
       "fsync 0\nfdatasync -1 EIO\nfsync 0\n",
       0,
       {}},
      {"a named error",
       {{"KIT_FAULT_FAIL_SYNC", "1:ENOSPC"}},
       {"fdatasync", "a", "fsync", "a"},
       "fdatasync -1 ENOSPC\nfsync 0\n",
       0,
       {}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    check(dir, c);
  }
}

// A bare number counts calls of every kind, while "kind:N" counts only that kind. The file the
// probe has already opened stays, with whatever landed before the kill: empty for write:1, and "b"
// but no "c" for rename:2.
TEST_F(FaultInject, KillAtEndsTheRunJustBeforeTheNthCall) {
  const Case cases[] = {
      {"third write: two done",
       {{"KIT_FAULT_KILL_AT", "3"}},
       {"pwrite", "a", "10", "5"},
       "pwrite 10\npwrite 10\n",
       SIGKILL,
       {{"a", repeat('1', 10) + repeat('2', 10)}}},
      {"first write",
       {{"KIT_FAULT_KILL_AT", "write:1"}},
       {"pwrite", "a", "10", "2"},
       "",
       SIGKILL,
       {{"a", ""}}},
      {"second sync",
       {{"KIT_FAULT_KILL_AT", "sync:2"}},
       {"fsync", "a", "pwrite", "a", "10", "1", "fsync", "a", "pwrite", "a", "10", "1"},
       "fsync 0\npwrite 10\n",
       SIGKILL,
       {{"a", repeat('1', 10)}}},
      {"second rename",
       {{"KIT_FAULT_KILL_AT", "rename:2"}},
       {"pwrite", "a", "3", "1", "rename", "a", "b", "rename", "b", "c"},
       "pwrite 3\nrename 0\n",
       SIGKILL,
       {{"a", std::nullopt}, {"b", "111"}, {"c", std::nullopt}}},
      {"first unlink",
       {{"KIT_FAULT_KILL_AT", "unlink:1"}},
       {"pwrite", "a", "3", "1", "unlink", "a"},
       "pwrite 3\n",
       SIGKILL,
       {{"a", "111"}}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    check(dir, c);
  }
}

// The control reads suffix:path:size. notes.txt does not match, so big.bin stays at 1000 bytes
// until pic.dds is first opened. The second open of pic.dds leaves the 100 bytes written in
// between, because the cut happens only once.
TEST_F(FaultInject, TruncateOnOpenCutsTheFileOnceBeforeTheFirstMatchingOpen) {
  ScratchDir dir;
  write_file(dir / "big.bin", repeat('x', 1000));
  write_file(dir / "notes.txt", "n");
  write_file(dir / "pic.dds", "d");
  const std::string control = ".dds:" + (dir / "big.bin").string() + ":10";
  check(dir, {"cut to 10 bytes on opening pic.dds",
              {{"KIT_FAULT_TRUNCATE_ON_OPEN", control}},
              {"open", "notes.txt", "size", "big.bin", "open", "pic.dds", "size", "big.bin",
               "pwrite", "big.bin", "100", "1", "open", "pic.dds", "size", "big.bin"},
              "open 0\nsize 1000\nopen 0\nsize 10\npwrite 100\nopen 0\nsize 100\n",
              0,
              {{"big.bin", repeat('1', 100)}}});
}

// FAIL_WRITE=6 hits the final write, since the sixth counted change follows pwrite, pwrite, write,
// ftruncate and fallocate; the fsync is not counted. Data calls are logged with absolute paths,
// while rename and unlink are logged with their names as given.
TEST_F(FaultInject, LogHasOneLinePerCountedCall) {
  ScratchDir dir;
  const fs::path log = dir.path().parent_path() / "fault.log";
  const auto r =
      probe(dir, {"pwrite",    "a", "10", "2",         "write", "a",  "5",     "1", "fsync", "a",
                  "ftruncate", "a", "4",  "fallocate", "a",     "64", "write", "a", "6",     "1",
                  "rename",    "a", "b",  "unlink",    "b"},
            {{"KIT_FAULT_LOG", log.string()},
             {"KIT_FAULT_SHORT_WRITE", "2"},
             {"KIT_FAULT_FAIL_SYNC", "1"},
             {"KIT_FAULT_FAIL_WRITE", "6"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The log records the resolved path, so the expected lines use the canonical form of the scratch
  // directory.
  const std::string a = fs::canonical(dir.path()).string() + "/a";
  const std::vector<std::string> expected = {
      "pwrite " + a + " 10 @0",
      "pwrite " + a + " 10 @10 -> short 5",
      "write " + a + " 5",
      "fsync " + a + " -> EIO",
      "ftruncate " + a + " 4",
      "fallocate " + a + " 64 @0",
      "write " + a + " 6 -> ENOSPC",
      "rename a b",
      "unlink b",
  };
  EXPECT_EQ(e2e::read_lines(log), expected);
}

// Each value is rejected before the probe's first call, so no file is created. "fsync" is not
// accepted as a kind, and ".dds:10" has no path part.
TEST_F(FaultInject, MalformedControlEndsTheRunBeforeAnyChange) {
  for (const auto& [name, value] : Env{{"KIT_FAULT_FAIL_WRITE", "three"},
                                       {"KIT_FAULT_FAIL_SYNC", "1:ENOPE"},
                                       {"KIT_FAULT_KILL_AT", "fsync:1"},
                                       {"KIT_FAULT_TRUNCATE_ON_OPEN", ".dds:10"}}) {
    SCOPED_TRACE(name + "=" + value);
    ScratchDir dir;
    const auto r = probe(dir, {"pwrite", "a", "1", "1"}, {{name, value}});
    EXPECT_EQ(r.exit_code, 97);
    EXPECT_EQ(r.err, "libkit_fault: cannot read " + name + "=" + value + "\n");
    EXPECT_FALSE(fs::exists(dir / "a"));
  }
}

TEST(RunTimeOut, AProgramThatOverstaysIsKilledAndFailsTheTest) {
  if (e2e::windows_build()) GTEST_SKIP() << "runs a POSIX program";
  ScratchDir dir;
  e2e::RunResult r;
  // run reports the overstay as a nonfatal test failure; the macro expects exactly that failure,
  // so the test passes only when the kill is reported. The assignment sits inside the macro so r
  // can be checked afterwards.
  EXPECT_NONFATAL_FAILURE(
      r = e2e::run("/bin/sleep", {"30"}, dir.path(),
                   {.env = {}, .fault = false, .timeout = std::chrono::seconds(1)}),
      "/bin/sleep was still running after 1 s and was killed");
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(SmallDisk, WritesFailWithNoSpaceOnceTheDiskIsFull) {
  ScratchDir dir;
  // A 1 MiB disk is filled until 64 KiB remain, and the probe runs without the fault library, so
  // any ENOSPC is real. 65536 / 4096 = 16 pwrites fit, the 17th and 18th fail, and the file ends
  // at exactly 16 × 4096 bytes.
  e2e::SmallDisk disk(dir / "disk", 1 << 20);
  if (!disk.available()) GTEST_SKIP() << disk.why_unavailable();
  disk.fill(64 * 1024);
  EXPECT_EQ(disk.free_bytes(), 64u * 1024);
  const auto r = e2e::run(FAULT_PROBE, {"pwrite", "disk/f", "4096", "18"}, dir.path());
  std::string expected;
  for (int i = 0; i < 16; ++i) expected += "pwrite 4096\n";
  expected += "pwrite -1 ENOSPC\npwrite -1 ENOSPC\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(fs::file_size(dir / "disk" / "f"), 16u * 4096);
}

}  // namespace
