// Running the built programs as processes against real files in a scratch folder.
//
// The programs are found in the build tree. Setting KIT_EXE_DIR runs the Windows build instead
// (NAME.exe from that folder) through the command in KIT_RUNNER (for instance "wine"), so the
// same cases can run against either build; `windows_build()` tells the tests which it is. Wine
// passes on only the low 8 bits of an exit code; a runner that knows the whole 32-bit code writes
// it in decimal to the file named by KIT_EXIT_CODE_FILE, which `run` sets for the Windows build
// (tools/test-windows.sh runs the programs through tests/support/wine_launch.cpp for that).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

struct RunResult {
  int exit_code = -1000;  // as the system passed it on (POSIX keeps the low 8 bits; Windows
                          // passes all 32, so -1 stays -1)
  std::string out;        // standard output, bytes as written
  std::string err;        // standard error
};

// True when the programs under test are the Windows build.
bool windows_build();

// Runs program `name` (sorvane, texinsert, brimfold) with `args` in folder `cwd`.
RunResult run(const std::string& name, const std::vector<std::string>& args, const fs::path& cwd);

// A fresh folder, removed with everything in it when the test ends.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& relative) const { return path_ / relative; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& bytes);
std::string read_file(const fs::path& path);
// UTF-16 code units as a file holds them, low byte first.
std::string utf16le(std::u16string_view units);
// `count` bytes of a fixed pseudo-random pattern, different for each seed.
std::string pattern_bytes(std::size_t count, std::uint32_t seed);

// The path separator and console line end the build under test prints.
std::string sep();
std::string nl();
// A program's exit code (a signed 32-bit value on Windows) as `run` reports it for the build
// under test: whole for the Windows build, its low 8 bits on POSIX (-1 gives 255).
int exit_code(int code);

}  // namespace e2e
