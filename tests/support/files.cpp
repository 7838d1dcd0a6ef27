#include "support/files.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace e2e {

namespace {

// Where scratch folders go: TMPDIR or /tmp on POSIX; the system's temporary folder on Windows
// (TMPDIR there, when Wine passes it on from the Linux environment, is a Linux path).
fs::path scratch_base() {
#ifdef _WIN32
  return fs::temp_directory_path();
#else
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
#endif
}

}  // namespace

ScratchDir::ScratchDir() {
  const fs::path base = scratch_base();
  // A name nobody else has: create_directory says whether this call made the folder.
  std::random_device entropy;
  std::mt19937_64 names(entropy());
  const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = "kit-e2e-";
    for (int i = 0; i < 6; ++i) name += digits[names() % (sizeof digits - 1)];
    std::error_code why;
    if (fs::create_directory(base / name, why)) {
      // The programs run with the scratch folder as their current folder; their console output
      // is captured beside it, so the folder holds only what the programs made.
      path_ = base / name / "work";
      fs::create_directory(path_);
      return;
    }
    if (why)
      throw std::runtime_error("cannot make a folder in " + base.string() + ": " + why.message());
  }
  throw std::runtime_error("no free scratch folder name in " + base.string());
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_.parent_path(), ignored);
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> differing(const std::map<std::string, std::string>& a,
                                   const std::map<std::string, std::string>& b) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : a) {
    if (!b.contains(name) || b.at(name) != bytes) names.push_back(name);
  }
  for (const auto& [name, bytes] : b) {
    if (!a.contains(name)) names.push_back(name);
  }
  return names;
}

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(item.path(), root).generic_string();
    if (item.is_directory()) name += '/';
    found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string utf16le(std::u16string_view units) {
  std::string bytes;
  for (const char16_t unit : units) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

std::string pattern_bytes(std::size_t count, std::uint32_t seed) {
  std::string bytes(count, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace e2e
