// Where two runs of bytes first differ, eight bytes at a time: the walks that compare a file's
// bytes with what a change makes of them go over hundreds of MB of mostly equal bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kit {

// The first position in [from, to) where `a` and `b` differ, or `to`.
inline std::size_t first_difference(const std::uint8_t* a, const std::uint8_t* b, std::size_t from,
                                    std::size_t to) {
  for (; from + 8 <= to; from += 8) {
    std::uint64_t x = 0, y = 0;
    std::memcpy(&x, a + from, 8);
    std::memcpy(&y, b + from, 8);
    if (x == y) continue;
    // The first byte in memory is the lowest of a little-endian word, the highest otherwise.
    const std::uint64_t d = x ^ y;
    const int bit =
        std::endian::native == std::endian::little ? std::countr_zero(d) : std::countl_zero(d);
    return from + static_cast<std::size_t>(bit / 8);
  }
  while (from < to && a[from] == b[from]) ++from;
  return from;
}

}  // namespace kit
