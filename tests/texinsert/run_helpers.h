// What the end-to-end tests of texinsert and texinsert-extract check a finished run against.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records.h"
#include "support/e2e.h"

namespace texinsert_test {

// A message box as the POSIX build shows it: one line on standard error.
inline std::string box(const std::string& text) {
  return "Error: " + text + "\n";
}

// The message boxes of a run, checked where they are lines on standard error (POSIX); the
// Windows build shows real boxes.
inline void expect_boxes(const e2e::RunResult& result, const std::string& expected) {
  if (e2e::windows_build()) return;
  EXPECT_EQ(result.err, expected);
}

inline std::string line(const std::string& text) {
  return text + e2e::nl();
}

// The printed path of the DDS file of texture folder `base` for `data_offset`.
inline std::string printed_dds(const std::string& base, std::uint32_t data_offset) {
  return base + e2e::sep() + "DXT3" + e2e::sep() + dds_name(data_offset);
}

// The console line of an inserted DDS file of texture folder `base`.
inline std::string inserted(const std::string& base, std::uint32_t data_offset) {
  return line(printed_dds(base, data_offset) + " - Inserted");
}

inline std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Every path below the folder, relative and with '/', sorted.
inline std::vector<std::string> listing(const e2e::ScratchDir& dir) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    paths.push_back(std::filesystem::relative(entry.path(), dir.path()).generic_string());
  }
  return sorted(paths);
}

// The texture folders of `base` as `listing` shows them.
inline std::vector<std::string> folders_of(const std::string& base) {
  return {base, base + "/DXT1", base + "/DXT3", base + "/DXT5", base + "/TGA32"};
}

// A sparse data file of 4 GiB + 0x1000 bytes with a 16 x 16 record just past the 4 GiB mark
// (at 4 GiB + 0x10, pixel data at 0x400) and one at the last position examined (size - 48,
// pixel data at 0x800). Returns its size.
inline std::uint64_t write_file_past_4GiB(const std::filesystem::path& path) {
  constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
  constexpr std::uint64_t size = k4GiB + 0x1000;
  std::ofstream out(path, std::ios::binary);
  out.seekp(static_cast<std::streamoff>(k4GiB + 0x10));
  const std::string first = record_bytes({.data_offset = 0x400});
  out.write(first.data(), static_cast<std::streamsize>(first.size()));
  out.seekp(static_cast<std::streamoff>(size - 48));
  const std::string last = record_bytes({.data_offset = 0x800}) + std::string(16, '\0');
  out.write(last.data(), static_cast<std::streamsize>(last.size()));
  EXPECT_TRUE(out) << path;
  return size;
}

}  // namespace texinsert_test
