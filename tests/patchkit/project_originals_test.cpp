// The store of original bytes a project keeps: written in pieces, read back whole, and every
// kind of damage found.
#include "patchkit/project_originals.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/platform.h"
#include "support/files.h"

namespace {

using patchkit::Originals;

// Ranges of 3 bytes, 1 MiB and a bit (more than one piece) and 1 byte of a 4 MiB file.
Originals sample_store() {
  Originals o;
  o.size = 4 << 20;
  o.sha256.fill(0xA5);
  o.ranges = {{10, 3}, {4096, (1 << 20) + 17}, {(4 << 20) - 1, 1}};
  o.index();
  const std::string bytes = e2e::pattern_bytes(3 + (1 << 20) + 17 + 1, 7);
  o.bytes.assign(bytes.begin(), bytes.end());
  return o;
}

TEST(ProjectOriginals, WrittenInPiecesAndReadBackWhole) {
  e2e::ScratchDir dir;
  const Originals written = sample_store();
  ASSERT_FALSE(patchkit::write_originals(dir.path().string(), "a/b.orig", written));
  Originals read;
  ASSERT_FALSE(patchkit::read_originals((dir / "a/b.orig").string(), read));
  EXPECT_EQ(read.size, written.size);
  EXPECT_EQ(read.sha256, written.sha256);
  EXPECT_EQ(read.ranges, written.ranges);
  EXPECT_EQ(read.bytes, written.bytes);
  // The overlay finds each range's bytes where it begins.
  std::vector<std::uint8_t> at(4);
  read.overlay(4095, at);
  EXPECT_EQ(at[1], written.bytes[3]);
  EXPECT_EQ(at[3], written.bytes[5]);
}

TEST(ProjectOriginals, EveryDamageIsFound) {
  e2e::ScratchDir dir;
  ASSERT_FALSE(patchkit::write_originals(dir.path().string(), "s.orig", sample_store()));
  const std::string good = e2e::read_file(dir / "s.orig");
  const auto flipped = [&](std::size_t at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 1);
    return bytes;
  };
  std::string huge_count = good;
  std::memset(huge_count.data() + 48, 0x7F, 8);  // a range count beyond the file
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut in the header", good.substr(0, 40)},
      {"cut in the bytes", good.substr(0, good.size() - 100)},
      {"a byte longer", good + "x"},
      {"another magic", flipped(0)},
      {"a range moved", flipped(56)},
      {"a byte of the bytes", flipped(good.size() / 2)},
      {"the digest", flipped(good.size() - 1)},
      {"a range count beyond the file", huge_count},
  };
  for (const auto& c : cases) {
    e2e::write_file(dir / "s.orig", c.bytes);
    Originals read;
    EXPECT_EQ(patchkit::read_originals((dir / "s.orig").string(), read),
              make_error_code(kit::Fault::damaged_journal))
        << c.name;
  }
  EXPECT_EQ(patchkit::read_originals((dir / "none.orig").string(), *std::make_unique<Originals>()),
            std::errc::no_such_file_or_directory);
}

}  // namespace
