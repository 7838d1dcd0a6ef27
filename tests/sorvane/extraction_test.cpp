/*
 * Checks sorvane's text-run scanning and slot reading against byte strings built by hand. The scan
 * helper turns a string into a byte span, calls scan_text_runs with 4 as its length argument and
 * the odd flag, and reduces each run to a pair of byte offset and unit count, so tests compare
 * plain pairs. read_slot is called directly through a small lambda.
 */
#include "sorvane/extraction.h"

#include <gtest/gtest.h>

#include "support/e2e.h"

namespace {

using sorvane::TextEncoding;
using sorvane::TextRun;

std::vector<std::pair<std::uint64_t, std::uint32_t>> scan(const std::string& bytes,
                                                          TextEncoding encoding, bool odd) {
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  std::vector<std::pair<std::uint64_t, std::uint32_t>> runs;
  // With 4 here, the three-unit "abc" in the first test is passed over as too short.
  for (const TextRun& run : sorvane::scan_text_runs(view, encoding, 4, odd)) {
    runs.emplace_back(run.offset, run.units);
  }
  return runs;
}

TEST(ScanTextRuns, FindsRunsOfPrintableUnits) {
  // Byte offsets: "Menu" at 2, "abc" at 12, four spaces at 20, "Файл  " at 30 (6 units, to 42),
  // then the single 0x05 byte puts "Odd!" at the odd offset 43.
  const std::string bytes = std::string("\x01\x02", 2) + e2e::utf16le(u"Menu") +
                            std::string(2, '\0') + e2e::utf16le(u"abc") + std::string(2, '\0') +
                            e2e::utf16le(u"    ") + std::string(2, '\0') + e2e::utf16le(u"Файл  ") +
                            std::string("\x05", 1) + e2e::utf16le(u"Odd!") + std::string(1, '\0');
  using Runs = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
  // Too short, spaces only and odd offsets are passed over by default.
  EXPECT_EQ(scan(bytes, TextEncoding::cyrillic, false), (Runs{{2, 4}, {30, 6}}));
  EXPECT_EQ(scan(bytes, TextEncoding::cyrillic, true), (Runs{{2, 4}, {30, 6}, {43, 4}}));
  // Without the mapping Cyrillic letters are not text of the table.
  EXPECT_EQ(scan(bytes, TextEncoding::single_byte, false), (Runs{{2, 4}}));
}

TEST(ScanTextRuns, SplitsRunsAtTheLargestSlotAndAcrossReadChunks) {
  // Text at an odd offset past 1 MiB, longer than any slot.
  const std::size_t units = 3 * 8192 + 10;
  // The text starts at an odd offset and holds 24586 units. Expected runs are capped at 8192 units
  // each, so each starts 2 * 8192 bytes after the last, and the fourth holds the remaining 10.
  const std::string bytes =
      std::string((1 << 20) - 3, '\0') + e2e::utf16le(std::u16string(units, u'x'));
  const auto runs = scan(bytes, TextEncoding::cyrillic, true);
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> expected = {
      {(1 << 20) - 3, 8192},
      {(1 << 20) - 3 + 2 * 8192, 8192},
      {(1 << 20) - 3 + 4 * 8192, 8192},
      {(1 << 20) - 3 + 6 * 8192, 10}};
  EXPECT_EQ(runs, expected);
}

TEST(ReadSlot, ReadsSlotsInsideTheBytesOnly) {
  const std::string bytes = e2e::pattern_bytes(3 << 20, 7);
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  const auto read = [&](std::uint64_t offset, std::size_t count, std::u16string& units) {
    return sorvane::read_slot(view, offset, count, units);
  };
  std::u16string units;
  for (std::uint64_t offset :
       {0ull, 5ull, (1ull << 20) - 1, 2ull << 20, 100ull, (3ull << 20) - 8}) {
    // Four units are 8 bytes, read at odd offsets, across the 1 MiB mark and ending exactly at the
    // 3 MiB end.
    ASSERT_TRUE(read(offset, 4, units)) << offset;
    EXPECT_EQ(e2e::utf16le(units), bytes.substr(offset, 8)) << offset;
  }
  // Ends one byte past the buffer.
  EXPECT_FALSE(read((3ull << 20) - 7, 4, units));
  // The offset plus 8 bytes would overflow 64 bits.
  EXPECT_FALSE(read(UINT64_MAX - 1, 4, units));
  EXPECT_TRUE(read(3ull << 20, 0, units));
}

}  // namespace
