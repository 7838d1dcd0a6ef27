// kit::Checksum: the journal's sums, whose values stand in journals already written.
#include "common/engine/checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return {text.begin(), text.end()};
}

// Values worked out word by word from the definition (a += w; b += a, a partial last word padded
// with zeros, the length mixed in): a change to any of them breaks every journal on disk.
TEST(Checksum, KeepsTheValuesJournalsHold) {
  std::string pattern;
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 256; ++c) pattern += static_cast<char>(c);
  }
  pattern += "xyz";
  std::string stepped;
  for (int i = 0; i < 4096; ++i) stepped += static_cast<char>((i * 7 + 3) & 255);
  const struct {
    std::string bytes;
    std::uint64_t value;
  } cases[] = {
      {"", 0x1},
      {"a", 0x538e373f9d576b27},
      {pattern, 0xc75c869bcd114ff9},
      {std::string(4096, '\0'), 0x4410a083da4cda01},
      {stepped, 0xb297c8fce7712f01},
  };
  for (const auto& c : cases) {
    const auto bytes = bytes_of(c.bytes);
    EXPECT_EQ(kit::checksum_of(bytes.data(), bytes.size()), c.value) << c.bytes.size();
  }
}

// The sum over any bytes, fed in any pieces, is the sum over the whole: at every length around
// the loop's four words and with pieces that leave a word begun.
TEST(Checksum, AnyPiecesGiveTheSumOfTheWhole) {
  std::mt19937_64 random(7);
  std::vector<std::uint8_t> data(3000);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  for (std::size_t size = 0; size <= 700; size += size < 140 ? 1 : 37) {
    const std::uint64_t whole = kit::checksum_of(data.data(), size);
    for (const std::size_t first : {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{61},
                                    std::size_t{64}, std::size_t{129}}) {
      if (first > size) continue;
      kit::Checksum pieces;
      pieces.update(data.data(), first);
      pieces.update(data.data() + first, (size - first) / 2);
      pieces.update(data.data() + first + (size - first) / 2, size - first - (size - first) / 2);
      ASSERT_EQ(pieces.value(), whole) << "size " << size << " first " << first;
    }
  }
}

}  // namespace
