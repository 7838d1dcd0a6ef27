// Files for the tests: a scratch folder and whole-file reads and writes, through the standard
// library only, so the Windows test build links them as well as the native one (support/e2e.h,
// which runs the programs as processes, is POSIX).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

// A fresh folder ("work" in a new folder under TMPDIR or /tmp; on Windows the temporary folder),
// removed with everything in it when the test ends.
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
// The lines of a text file without their line ends (for a fault log); none when it is missing.
std::vector<std::string> read_lines(const fs::path& path);
// Everything below `root`, folders with a trailing '/', sorted: a recursive listing to compare.
std::vector<std::string> tree(const fs::path& root);
// The names whose bytes differ between two snapshots of a folder (name: bytes), or that are in
// only one, in order: empty when both hold the same.
std::vector<std::string> differing(const std::map<std::string, std::string>& a,
                                   const std::map<std::string, std::string>& b);
// UTF-16 code units as a file holds them, low byte first.
std::string utf16le(std::u16string_view units);
// `count` bytes of a fixed pseudo-random pattern, different for each seed.
std::string pattern_bytes(std::size_t count, std::uint32_t seed);

}  // namespace e2e
