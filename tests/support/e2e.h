// Running the built programs as processes against real files in a scratch folder.
//
// The programs are found in the build tree. Setting KIT_EXE_DIR runs the Windows build instead
// (NAME.exe from that folder) through the command in KIT_RUNNER (for instance "wine"), so the
// same cases can run against either build; `windows_build()` tells the tests which it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

struct RunResult {
  int exit_code = -1000;  // as the system passed it on (POSIX keeps the low 8 bits)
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
// `count` bytes of a fixed pseudo-random pattern, different for each seed.
std::string pattern_bytes(std::size_t count, std::uint32_t seed);

// The path separator and console line end the build under test prints.
std::string sep();
std::string nl();

}  // namespace e2e
