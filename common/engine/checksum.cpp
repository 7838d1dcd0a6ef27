#include "common/engine/checksum.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/platform/cpu.h"

#if defined(KIT_X86_TARGETS)
#include <immintrin.h>
#endif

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

#if defined(KIT_X86_TARGETS)
// The sums over `blocks` blocks of eight words, eight lanes at once. Word j of block t goes into
// lane j: `s` sums each lane's words, and `u` adds `s` after every block, so that it counts the
// word of block t (T - t) times. Over n = 8T words, word i = 8t + j counts n - i = 8(T - t) - j
// times in the second sum, which is thus 8 sum(u) - sum(j s_j); the first grows by sum(s).
__attribute__((target("avx512f"))) void add_blocks_avx512(const std::uint8_t* data,
                                                          std::size_t blocks, std::uint64_t& a,
                                                          std::uint64_t& b) {
  __m512i s = _mm512_setzero_si512();
  __m512i u = _mm512_setzero_si512();
  for (std::size_t t = 0; t < blocks; ++t) {
    s = _mm512_add_epi64(s, _mm512_loadu_si512(data + 64 * t));
    u = _mm512_add_epi64(u, s);
  }
  alignas(64) std::uint64_t lanes_s[8];
  alignas(64) std::uint64_t lanes_u[8];
  _mm512_store_si512(lanes_s, s);
  _mm512_store_si512(lanes_u, u);
  std::uint64_t sum_s = 0, sum_u = 0, weighted = 0;
  for (std::uint64_t j = 0; j < 8; ++j) {
    sum_s += lanes_s[j];
    sum_u += lanes_u[j];
    weighted += j * lanes_s[j];
  }
  b += 8 * blocks * a + 8 * sum_u - weighted;
  a += sum_s;
}
#endif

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

template <bool kWide>
void Checksum::update_with(const std::uint8_t* data, std::size_t size) {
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
#if defined(KIT_X86_TARGETS)
  if constexpr (kWide && std::endian::native == std::endian::little) {
    if (size >= 64 && cpu_has_avx512bw()) {
      const std::size_t blocks = size / 64;
      add_blocks_avx512(data, blocks, a_, b_);
      data += 64 * blocks;
      size -= 64 * blocks;
    }
  }
#endif
  add_words(data, size / 8);
  data += size / 8 * 8;
  size %= 8;
  std::memcpy(carry_, data, size);
  carried_ = size;
}

void Checksum::update(const std::uint8_t* data, std::size_t size) {
  update_with<true>(data, size);
}

void Checksum::update_portable(const std::uint8_t* data, std::size_t size) {
  update_with<false>(data, size);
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
