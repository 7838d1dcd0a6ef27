// Running the built programs as processes against real files in a scratch folder.
//
// The programs are found in the build tree. Setting KIT_EXE_DIR runs the Windows build instead
// (NAME.exe from that folder) through the command in KIT_RUNNER (for instance "wine"), so the
// same cases can run against either build; `windows_build()` tells the tests which it is. Wine
// passes on only the low 8 bits of an exit code; a runner that knows the whole 32-bit code writes
// it in decimal to the file named by KIT_EXIT_CODE_FILE, which `run` sets for the Windows build
// (tools/test-windows.sh runs the programs through tests/support/wine_launch.cpp for that).
//
// Every run has a time-out (RunOptions::timeout; 60 s, or KIT_E2E_TIMEOUT seconds, unless set): a
// program still running then is killed with its whole process group and the test fails, saying so.
//
// Making things go wrong on purpose (native POSIX build only; see fault_injection_available):
// RunOptions::fault loads the fault library (tests/support/fault_inject.c, libkit_fault.so) into
// the program with LD_PRELOAD, and RunOptions::env sets its controls:
//   KIT_FAULT_PATH=SUBSTRING      only calls on files whose path contains SUBSTRING count
//                                 (unset: every regular file; never standard output or error)
//   KIT_FAULT_FAIL_WRITE=N[:ERR]  the Nth data-changing call (write, pwrite, writev, ftruncate,
//                                 fallocate, ...) and every later one fail with ERR (ENOSPC)
//   KIT_FAULT_SHORT_WRITE=N       the Nth data-changing call, a write, writes half its bytes
//   KIT_FAULT_FAIL_SYNC=N[:ERR]   the Nth fsync/fdatasync fails with ERR (EIO)
//   KIT_FAULT_KILL_AT=N           SIGKILL just before the Nth data-changing call (N-1 done);
//                                 sync:N, rename:N, unlink:N before the Nth call of that kind
//   KIT_FAULT_FAIL_AT=KIND:N[:ERR] the Nth rename, folder-sync, close, mkdir or create (an open
//                                 with O_CREAT) fails with ERR (EIO)
//   KIT_FAULT_RUN_AT=[KIND:]N, KIT_FAULT_RUN=COMMAND
//                                 runs COMMAND (sh -c, no fault library) just before the Nth call
//                                 of KIND and waits for it: a second run while this one holds
//                                 its locks mid-way
//   KIT_FAULT_SLOW_OPEN=SUFFIX:MS  every open of a path ending in SUFFIX first waits MS ms
//   KIT_FAULT_TRUNCATE_ON_OPEN=SUFFIX:PATH:SIZE
//                                 when the program first opens a path ending in SUFFIX, the file
//                                 PATH is cut to SIZE bytes first
//   KIT_FAULT_LOG=FILE            one line per counted call ("pwrite /path/x 4096 @0", "fsync
//                                 /path/x", "rename a b", ...; " -> ENOSPC" where a control acted),
//                                 to see how many calls a run makes and pick N
//   KIT_FAULT_RECORD=FILE         records every call that changes a file or a name, with the bytes
//                                 written (FILE.bytes), for support/power_cut.h to build the
//                                 states a power cut can leave
// ERR is a name (ENOSPC, EIO, EDQUOT, EFBIG, EROFS, EACCES, EPERM, ENOMEM, EINTR, EAGAIN) or a
// number; each kind of call is numbered from 1 per process. For example:
//   if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
//   const auto r = e2e::run("sorvane", {"table.txt", "ui.bin"}, dir.path(),
//                           e2e::with_faults({{"KIT_FAULT_PATH", "ui.bin"},
//                                             {"KIT_FAULT_KILL_AT", "2"}}));
//   EXPECT_EQ(r.signal, SIGKILL);
//
// SmallDisk mounts a small tmpfs for real disk-full runs (root with the mount capability only;
// it works for the Windows build under Wine too).
//
// The scratch folder and the file helpers (ScratchDir, read_file, write_file, pattern_bytes, ...)
// are in support/files.h, which this header includes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/files.h"

namespace e2e {

namespace fs = std::filesystem;

struct RunResult {
  int exit_code = -1000;   // as the system passed it on (POSIX keeps the low 8 bits; Windows
                           // passes all 32, so -1 stays -1)
  std::string out;         // standard output, bytes as written
  std::string err;         // standard error
  int signal = 0;          // the signal that ended the program (exit_code is then -1000 - signal)
  bool timed_out = false;  // killed for overstaying RunOptions::timeout (the test has failed)
};

struct RunOptions {
  // Added to the program's environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // Loads the fault library into the program (only where fault_injection_available()).
  bool fault = false;
  // How long the program may run before it is killed and the test fails; zero: the default,
  // 60 s or the number of seconds in KIT_E2E_TIMEOUT (for slow runners).
  std::chrono::seconds timeout{0};
  // Runs the program as this machine runs it, never through the Windows suite's runner: a tool
  // of this machine such as xdelta3. Started through wine, a program of this machine is not
  // waited for: its output was read before it had been written whole.
  bool host = false;
};

// Options for a run with the fault library loaded and `controls` (KIT_FAULT_...) set.
RunOptions with_faults(std::vector<std::pair<std::string, std::string>> controls);

// True when the programs under test are the Windows build.
bool windows_build();

// Runs program `name` (sorvane, texinsert, brimfold, ...) with `args` in folder `cwd`. A name
// holding a '/' is the path of a test tool, run as it is.
RunResult run(const std::string& name, const std::vector<std::string>& args, const fs::path& cwd);
RunResult run(const std::string& name, const std::vector<std::string>& args, const fs::path& cwd,
              const RunOptions& options);

// The path `run` starts program `name` from.
std::string program_path(const std::string& name);
// True when RunOptions::fault can be used: the native Linux build, not the Windows build under
// Wine. A test that needs it skips otherwise: GTEST_SKIP() << kNoFaultInjection.
bool fault_injection_available();
inline constexpr const char* kNoFaultInjection =
    "fault injection (LD_PRELOAD of libkit_fault.so) works only for the native Linux build";

// A tmpfs of `size` bytes (rounded up to whole pages) mounted on `folder` (made if missing) while
// the object lives; unmounted, lazily if still busy, when it goes. Mounting needs root with the
// mount capability: without it available() is false and why_unavailable() says why, for
//   if (!disk.available()) GTEST_SKIP() << disk.why_unavailable();
// Declare it after the ScratchDir that holds `folder`, so it goes first.
class SmallDisk {
 public:
  SmallDisk(const fs::path& folder, std::uint64_t size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool available() const { return mounted_; }
  const std::string& why_unavailable() const { return reason_; }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& relative) const { return path_ / relative; }

  // Fills the disk with a filler file (".filler"; replaced on each call) until only about
  // `bytes_left` bytes stay free (rounded down to whole pages).
  void fill(std::uint64_t bytes_left);
  // Bytes free on the disk now.
  std::uint64_t free_bytes() const;

 private:
  fs::path path_;
  bool mounted_ = false;
  std::string reason_;
};

// The path separator and console line end the build under test prints.
std::string sep();
std::string nl();
// A program's exit code (a signed 32-bit value on Windows) as `run` reports it for the build
// under test: whole for the Windows build, its low 8 bits on POSIX (-1 gives 255).
int exit_code(int code);

}  // namespace e2e
