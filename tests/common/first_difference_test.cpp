#include "common/util/first_difference.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Against the plain byte-by-byte answer: one differing byte at every place of three words, from
// any start (inside a word, at the differing byte, past it), and runs with no difference, of
// any length below a word too.
TEST(FirstDifference, FindsTheFirstDifferingByteFromAnyStart) {
  constexpr std::size_t kSize = 24;
  std::vector<std::uint8_t> a(kSize);
  for (std::size_t i = 0; i < kSize; ++i) a[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t at = 0; at <= kSize; ++at) {
    std::vector<std::uint8_t> b = a;
    if (at < kSize) b[at] ^= 0x80;
    for (std::size_t from = 0; from <= kSize; ++from) {
      for (std::size_t to = from; to <= kSize; ++to) {
        std::size_t expected = from;
        while (expected < to && a[expected] == b[expected]) ++expected;
        ASSERT_EQ(kit::first_difference(a.data(), b.data(), from, to), expected)
            << "difference at " << at << ", from " << from << " to " << to;
      }
    }
  }
}

}  // namespace
