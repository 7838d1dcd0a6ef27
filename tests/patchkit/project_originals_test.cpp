// The store of original bytes a project keeps: written in pieces, read back whole, and every
// kind of damage found.
#include "patchkit/project/project_originals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform/platform.h"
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

// Every kept byte as `o` gives it, through its overlay over a zeroed file image.
std::vector<std::uint8_t> kept_bytes(const Originals& o) {
  std::vector<std::uint8_t> image(static_cast<std::size_t>(o.size)), out;
  EXPECT_FALSE(o.overlay(0, image));
  for (const kit::ByteRange& r : o.ranges) {
    out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(r.position),
               image.begin() + static_cast<std::ptrdiff_t>(r.end()));
  }
  return out;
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
  EXPECT_EQ(read.kept(), written.bytes.size());
  // The bytes stay in the store until asked for, and come back in their ranges.
  EXPECT_TRUE(read.bytes.empty());
  EXPECT_EQ(kept_bytes(read), written.bytes);
  // The overlay finds each range's bytes where it begins.
  std::vector<std::uint8_t> at(4);
  ASSERT_FALSE(read.overlay(4095, at));
  EXPECT_EQ(at[1], written.bytes[3]);
  EXPECT_EQ(at[3], written.bytes[5]);
}

// An overlay copies only the 4 KiB blocks of the file where the original bytes differ from what
// the image holds, and says which: a private image keeps no copy of a page it did not change.
TEST(ProjectOriginals, TheOverlayCopiesOnlyTheBlocksThatDiffer) {
  e2e::ScratchDir dir;
  const Originals written = sample_store();
  ASSERT_FALSE(patchkit::write_originals(dir.path().string(), "s.orig", written));
  Originals read;
  ASSERT_FALSE(patchkit::read_originals((dir / "s.orig").string(), read));
  for (const Originals* o : {&written, static_cast<const Originals*>(&read)}) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(o->size));
    ASSERT_FALSE(o->overlay(0, image));  // the image holds the originals everywhere now
    image[4096 + 5000] ^= 1;             // a byte of the second block of the long range
    image[(4 << 20) - 1] ^= 1;           // the last range's byte
    std::vector<kit::ByteRange> copied;
    ASSERT_FALSE(o->overlay(0, image, [&](const kit::ByteRange& r) { copied.push_back(r); }));
    EXPECT_EQ(copied, (std::vector<kit::ByteRange>{{8192, 4096}, {(4 << 20) - 1, 1}}));
    EXPECT_EQ(kept_bytes(*o), written.bytes);
  }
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

// A working image of a file of 20 MiB and a bit, written in a few places, some of them behind
// where a pass has let go already: every byte written stays, every other byte is the file's.
TEST(ProjectOriginals, AWorkingImageLetsGoOfNoPageItWrote) {
  e2e::ScratchDir dir;
  const std::uint64_t size = (std::uint64_t{20} << 20) + 1000;
  const std::string bytes = e2e::pattern_bytes(static_cast<std::size_t>(size), 11);
  e2e::write_file(dir / "data.bin", bytes);
  std::error_code why;
  const kit::File file = kit::File::open((dir / "data.bin").string(), kit::FileAccess::read, why);
  ASSERT_TRUE(file) << why.message();
  patchkit::WorkingImage image(kit::FileView::map(file, kit::ViewMode::private_copy, why));
  ASSERT_FALSE(why) << why.message();
  std::string expected = bytes;
  const auto write = [&](std::uint64_t at, std::size_t n) {
    image.pages().wrote(at, n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = static_cast<std::uint8_t>(~image.view().data()[at + i]);
      image.view().data()[at + i] = v;
      expected[static_cast<std::size_t>(at + i)] = static_cast<char>(v);
    }
  };
  write(10, 5);                            // the first page
  write((std::uint64_t{8} << 20) - 3, 6);  // across the first 8 MiB, and a block's edge
  write((std::uint64_t{12} << 20) + 70000, 100);
  image.pages().reached(std::uint64_t{16} << 20);
  write(4096 * 3 + 1, 1);           // behind what was let go: a page taken fresh, then written
  write(size - 2, 2);               // the file's last, partial page
  image.pages().reached(size / 2);  // a pass that comes back lets go of nothing twice
  image.pages().reached(size);
  const auto* const held = reinterpret_cast<const char*>(image.view().data());
  const auto differs = std::mismatch(expected.begin(), expected.end(), held).first;
  EXPECT_EQ(differs - expected.begin(), expected.end() - expected.begin());
}

// The bytes a filler makes differ from the file's in runs: runs less than a 4 KiB block apart come
// back as one range, the count of differing bytes stays exact, and the filler is asked once per
// piece window however many ranges lie there.
TEST(ProjectOriginals, DifferingRangesJoinNearRunsAndAskOncePerWindow) {
  e2e::ScratchDir dir;
  const std::uint64_t size = (std::uint64_t{2} << 20) + 100;
  e2e::write_file(dir / "f.bin", std::string(static_cast<std::size_t>(size), 'a'));
  std::error_code why;
  const kit::File file = kit::File::open((dir / "f.bin").string(), kit::FileAccess::read, why);
  ASSERT_TRUE(file) << why.message();
  // Slots of 8 bytes every 100 in the first window, one across the windows' edge, one past the
  // end; the filler writes 'b' over the first 2 bytes of each.
  std::vector<kit::ByteRange> ranges;
  for (std::uint64_t at = 0; at < 3000; at += 100) ranges.push_back({at, 8});
  ranges.push_back({10000, 8});                         // 7,000 bytes after the last: apart
  ranges.push_back({(std::uint64_t{1} << 20) - 1, 8});  // across the first window's end
  ranges.push_back({size + 50, 8});                     // past the end, where the file reads 0
  std::size_t calls = 0;
  const kit::PieceFiller fill = [&](std::uint64_t position, std::span<std::uint8_t> bytes) {
    ++calls;
    for (const kit::ByteRange& r : ranges) {
      for (std::uint64_t b = r.position; b < r.position + 2; ++b) {
        if (b >= position && b < position + bytes.size()) bytes[b - position] = 'b';
      }
    }
    return std::error_code{};
  };
  std::vector<kit::ByteRange> out;
  std::uint64_t differing = 0;
  ASSERT_FALSE(patchkit::differing_ranges(file, size, ranges, fill, out, differing));
  EXPECT_EQ(calls, 3u);  // one per window: the first, the second, the one past the end
  EXPECT_EQ(out, (std::vector<kit::ByteRange>{
                     {0, 2902}, {10000, 2}, {(std::uint64_t{1} << 20) - 1, 2}, {size + 50, 2}}));
  EXPECT_EQ(differing, 2u * 33);
}

}  // namespace
