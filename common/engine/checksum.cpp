#include "common/engine/checksum.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kit {
namespace {

std::uint64_t load64(const std::uint8_t* at) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
  } else {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
    return value;
  }
}

}  // namespace

// Four words at a time, the same sums as one by one: over words w0..w3 the first sum grows by
// w0 + w1 + w2 + w3 and the second by 4a + 4w0 + 3w1 + 2w2 + w3 (a before the four). The two
// chains of additions stay short, so the sum keeps up with memory.
void Checksum::add_words(const std::uint8_t* data, std::size_t words) {
  for (; words >= 4; data += 32, words -= 4) {
    const std::uint64_t w0 = load64(data), w1 = load64(data + 8), w2 = load64(data + 16),
                        w3 = load64(data + 24);
    b_ += (a_ << 2) + (w0 << 2) + 3 * w1 + (w2 << 1) + w3;
    a_ += (w0 + w1) + (w2 + w3);
  }
  for (; words > 0; data += 8, --words) {
    a_ += load64(data);
    b_ += a_;
  }
}

void Checksum::update(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;  // `data` may then be null
  length_ += size;
  if (carried_ > 0) {
    // Complete the word a previous call began.
    const std::size_t n = std::min(size, sizeof carry_ - carried_);
    std::memcpy(carry_ + carried_, data, n);
    carried_ += n;
    data += n;
    size -= n;
    if (carried_ < sizeof carry_) return;
    add_words(carry_, 1);
    carried_ = 0;
  }
  add_words(data, size / 8);
  data += size / 8 * 8;
  size %= 8;
  std::memcpy(carry_, data, size);
  carried_ = size;
}

std::uint64_t Checksum::value() const {
  std::uint64_t a = a_, b = b_;
  if (carried_ > 0) {
    std::uint8_t last[8] = {};
    std::memcpy(last, carry_, carried_);
    a += load64(last);
    b += a;
  }
  // Mix in the length, so trailing zero bytes count.
  return (b * 0x9E3779B97F4A7C15ull) ^ a ^ (length_ * 0xC2B2AE3D27D4EB4Full);
}

std::uint64_t checksum_of(const std::uint8_t* data, std::size_t size) {
  Checksum sum;
  sum.update(data, size);
  return sum.value();
}

}  // namespace kit
