// The patch file: what PatchWriter writes, read_patch reads back and patch_filler gives byte for
// byte; anything damaged, cut or crafted to lead out of the application folder is refused.
#include "patchkit/project/patch_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/patch_bytes.h"

namespace {

using patchkit::Patch;

using Range = e2e::PatchRange;
using Target = e2e::PatchTargetText;

// Every patch in these tests carries the same notes, which the read-back test checks; the name,
// version and digests that test expects come from write_test_patch.
std::string write_patch(const std::vector<Target>& targets) {
  return e2e::write_test_patch(targets, "notes\nfor players");
}

// The returned reader keeps a reference to bytes, so the string must outlive every call. The
// bounds test subtracts rather than adding position and size, so the sum cannot overflow. For
// example, with 10 bytes, a read of 3 at position 8 fails (3 > 2), while a read of 0 at position
// 10 succeeds.
patchkit::PatchRead reader(const std::string& bytes) {
  return [&bytes](std::uint64_t position, std::span<std::uint8_t> into) {
    if (position > bytes.size() || into.size() > bytes.size() - position) {
      return std::make_error_code(std::errc::io_error);
    }
    std::memcpy(into.data(), bytes.data() + position, into.size());
    return std::error_code{};
  };
}

// The result is an empty string when the patch reads cleanly, and otherwise the reader's message;
// bytes stays alive for the whole call, as the reader requires.
std::string read_problem(const std::string& bytes, Patch& patch) {
  return patchkit::read_patch(bytes.size(), reader(bytes), patch);
}

TEST(PatchFile, WhatIsWrittenReadsBackAndFillsTheSameBytes) {
  // A range of several chunks between small ones.
  const std::string big = e2e::pattern_bytes(3 * (1 << 20) + 5, 9);
  // The 8 MiB target has a range at its first bytes, a range of more than 3 MiB, and a range on
  // its very last byte, (8 << 20) - 1.
  const std::vector<Target> targets = {
      {"data/level.bin", 8 << 20, {{10, "ab"}, {100, big}, {(8 << 20) - 1, "z"}}},
      {"ui.bin", 80, {{0, "Datei"}}},
  };
  const std::string bytes = write_patch(targets);
  Patch patch;
  ASSERT_EQ(read_problem(bytes, patch), "");
  EXPECT_EQ(patch.name, "Sample");
  EXPECT_EQ(patch.version, "2");
  EXPECT_EQ(patch.notes, "notes\nfor players");
  ASSERT_EQ(patch.targets.size(), 2u);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const patchkit::PatchTarget& t = patch.targets[i];
    EXPECT_EQ(t.path, targets[i].path);
    EXPECT_EQ(t.size, targets[i].size);
    EXPECT_EQ(t.before, kit::Sha256Digest{1});
    EXPECT_EQ(t.after, kit::Sha256Digest{2});
    ASSERT_EQ(t.ranges.size(), targets[i].ranges.size());
    // Each range's bytes, asked for in windows that cut ranges and chunks anywhere; the bytes
    // around them stay as they came.
    const kit::PieceFiller fill = patchkit::patch_filler(t, reader(bytes));
    for (std::size_t k = 0; k < t.ranges.size(); ++k) {
      const Range& r = targets[i].ranges[k];
      EXPECT_EQ(t.ranges[k], (kit::ByteRange{r.position, r.bytes.size()}));
      // Each window reaches 3 bytes to either side, clamped to the file. For range {10, "ab"} that
      // is 7 to 15, so the expected text is "...ab...". For the last byte it is (8 << 20) - 4 to 8
      // << 20.
      const std::uint64_t from = r.position > 3 ? r.position - 3 : 0;
      const std::uint64_t to = std::min<std::uint64_t>(t.size, r.position + r.bytes.size() + 3);
      // The dots must survive outside the ranges, which shows that the filler writes only the
      // bytes a range covers.
      std::string window(static_cast<std::size_t>(to - from), '.');
      // Steps of 700001 bytes line up with no chunk, so calls begin and end mid-range. The big
      // range's 3145739-byte window takes 5 calls.
      for (std::uint64_t at = from; at < to; at += 700001) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(700001, to - at));
        ASSERT_FALSE(fill(at, {reinterpret_cast<std::uint8_t*>(window.data()) + (at - from), n}));
      }
      std::string expected(static_cast<std::size_t>(to - from), '.');
      expected.replace(static_cast<std::size_t>(r.position - from), r.bytes.size(), r.bytes);
      EXPECT_TRUE(window == expected) << t.path << " range " << k;
    }
  }
}

// Two passes over the same bytes: every proper prefix, including the empty one, and every
// single-bit change must each yield a non-empty problem. The same Patch is reused between reads.
TEST(PatchFile, EveryCutAndEveryChangedByteIsRefused) {
  const std::string bytes = write_patch({{"ui.bin", 80, {{0, "Datei"}, {64, "Ende"}}}});
  Patch patch;
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_NE(read_problem(bytes.substr(0, size), patch), "") << size;
  }
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::string changed = bytes;
    // XOR with 0x10 always alters the byte, so each copy differs from the original in exactly one
    // bit.
    changed[at] = static_cast<char>(changed[at] ^ 0x10);
    EXPECT_NE(read_problem(changed, patch), "") << at;
  }
}

// Patches made with the writer, which takes any path and any order: the reader refuses them.
TEST(PatchFile, PathsAndRangesThatCouldHarmAreRefused) {
  // The writer accepts each of these target lists; the reader must refuse each with exactly the
  // listed message, whether the fault is an escaping or malformed path, a name repeated in another
  // case, or a bad range.
  const struct {
    std::vector<Target> targets;
    const char* problem;
  } cases[] = {
      {{{"../ui.bin", 80, {{0, "x"}}}}, "a target's path is not one inside the application folder"},
      {{{"data/../../ui.bin", 80, {{0, "x"}}}},
       "a target's path is not one inside the application folder"},
      {{{"/etc/ui.bin", 80, {{0, "x"}}}},
       "a target's path is not one inside the application folder"},
      {{{"C:/ui.bin", 80, {{0, "x"}}}}, "a target's path is not one inside the application folder"},
      {{{"data\\ui.bin", 80, {{0, "x"}}}},
       "a target's path is not one inside the application folder"},
      {{{"./ui.bin", 80, {{0, "x"}}}}, "a target's path is not one inside the application folder"},
      {{{"data//ui.bin", 80, {{0, "x"}}}},
       "a target's path is not one inside the application folder"},
      {{{"data/nul.bin", 80, {{0, "x"}}}},
       "a target's path is not one inside the application folder"},
      {{{"ui.bin\n", 80, {{0, "x"}}}}, "a target's path is not one inside the application folder"},
      {{{"ui.bin", 80, {{0, "x"}}}, {"UI.bin", 80, {{0, "x"}}}},
       "UI.bin: named twice (as ui.bin too)"},
      {{{"ui.bin", 80, {{79, "xy"}}}}, "ui.bin: a range lies outside the file or out of order"},
      {{{"ui.bin", 80, {}}}, "ui.bin: its number of ranges is out of range"},
  };
  for (const auto& c : cases) {
    Patch patch;
    // The failure names only the first target's path, which is enough to tell the cases apart.
    EXPECT_EQ(read_problem(write_patch(c.targets), patch), c.problem) << c.targets[0].path;
  }
}

}  // namespace
