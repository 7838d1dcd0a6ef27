/*
 * Packs a record's bytes into a stored frame and unpacks them again. A frame's first byte names
 * its kind. A raw frame keeps the bytes as they are after that byte. A pairs frame is possible
 * when the bytes start at an even file position and come in a nonzero even count. It also needs
 * every pair's second byte to be zero or one shared value V. It then holds the kind, V, a bit mask
 * of the pairs whose second byte is V, and the pairs' first bytes. pack_with tries pairs first and
 * falls back to raw as soon as a second value appears; an AVX-512 path can take 32 pairs at a time
 * before the byte-by-byte loop finishes the rest.
 */
#include "common/engine/saved_frames.h"

#include <bit>
#include <cstring>

#include "common/platform/cpu.h"

#if defined(KIT_X86_TARGETS)
#include <immintrin.h>
#endif

namespace kit {
namespace {

constexpr std::size_t kPairsHead = 2;  // the kind and V

std::size_t mask_bytes(std::size_t pairs) {
  return (pairs + 7) / 8;
}

// For example, 8 bytes make 4 pairs, so the frame takes 2 + 1 + 4 = 7 bytes.
std::size_t pairs_size(std::size_t size) {
  return kPairsHead + mask_bytes(size / 2) + size / 2;
}

bool may_be_pairs(std::uint64_t position, std::size_t size) {
  return position % 2 == 0 && size % 2 == 0 && size > 0;
}

// The second bytes of the pairs seen so far: zero, or one value.
struct Seconds {
  std::uint8_t value = 0;
  bool mixed = false;
  // Notes a pair's second byte; whether it is V (zero is not).
  bool take(std::uint8_t second) {
    // A zero second byte never sets V, so bytes whose second bytes are all zero leave V at 0 and
    // the mask all clear.
    if (second == 0) return false;
    if (value == 0) value = second;
    mixed |= second != value;
    return true;
  }
};

// Pairs `from` to `to` of `bytes`, the one at a time way; `from` is a multiple of eight.
void pack_pairs_from(const std::uint8_t* bytes, std::size_t from, std::size_t to,
                     std::uint8_t* mask, std::uint8_t* firsts, Seconds& seconds) {
  // Each pass fills one mask byte, with bit k standing for pair i + k. Returning on mixed leaves
  // later entries unwritten; the caller then writes a raw frame over them.
  for (std::size_t i = from; i < to; i += 8) {
    std::uint8_t bits = 0;
    const std::size_t end = to - i < 8 ? to - i : 8;
    for (std::size_t k = 0; k < end; ++k) {
      firsts[i + k] = bytes[2 * (i + k)];
      if (seconds.take(bytes[2 * (i + k) + 1])) bits |= static_cast<std::uint8_t>(1u << k);
    }
    mask[i / 8] = bits;
    if (seconds.mixed) return;
  }
}

#if defined(KIT_X86_TARGETS)
// Pairs 32 at a time, as many whole blocks of 32 as there are; returns how many pairs it took.
__attribute__((target("avx512f,avx512bw"))) std::size_t pack_pairs_avx512(const std::uint8_t* bytes,
                                                                          std::size_t pairs,
                                                                          std::uint8_t* mask,
                                                                          std::uint8_t* firsts,
                                                                          Seconds& seconds) {
  const std::size_t blocks = pairs / 32;
  __m512i v = _mm512_set1_epi16(static_cast<short>(seconds.value));
  for (std::size_t t = 0; t < blocks; ++t) {
    const __m512i words = _mm512_loadu_si512(bytes + 64 * t);
    // The words load little-endian, so each 16-bit lane's high byte, shifted down, is that pair's
    // second byte.
    const __m512i second = _mm512_srli_epi16(words, 8);
    const __mmask32 nonzero = _mm512_test_epi16_mask(second, second);
    if (nonzero != 0 && seconds.value == 0) {
      // While V is unknown, it becomes the second byte of the lowest pair in this block whose
      // second byte is nonzero.
      seconds.value = bytes[64 * t + 2 * static_cast<std::size_t>(std::countr_zero(nonzero)) + 1];
      v = _mm512_set1_epi16(static_cast<short>(seconds.value));
    }
    const __mmask32 is_v = _mm512_cmpeq_epi16_mask(second, v) & nonzero;
    // Any nonzero second byte other than V makes the whole frame raw. The return counts only the
    // blocks already stored.
    if ((nonzero & ~is_v) != 0) {
      seconds.mixed = true;  // stored raw: the rest need not be looked at
      return 32 * t;
    }
    // Truncating each 16-bit lane to its low byte gives the block's 32 first bytes.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(firsts + 32 * t),
                        _mm512_maskz_cvtepi16_epi8(~__mmask32{0}, words));
    const auto bits = static_cast<std::uint32_t>(is_v);
    // 32 pairs fill exactly four mask bytes, so the bits of block t start at mask + 4t.
    std::memcpy(mask + 4 * t, &bits, 4);  // x86 is little-endian, as the mask's bytes are
  }
  return blocks * 32;
}
#endif

void unpack_pairs(const std::uint8_t* mask, const std::uint8_t* firsts, std::uint8_t value,
                  std::size_t pairs, std::uint8_t* out) {
  for (std::size_t i = 0; i < pairs; ++i) {
    out[2 * i] = firsts[i];
    out[2 * i + 1] = (mask[i / 8] >> (i % 8)) & 1 ? value : 0;
  }
}

template <bool kWide>
std::size_t pack_with(std::uint64_t position, const std::uint8_t* bytes, std::size_t size,
                      std::uint8_t* out) {
  // Pairs are tried only when the pairs frame would come out smaller than the raw one.
  if (may_be_pairs(position, size) && pairs_size(size) < frame_bound(size)) {
    const std::size_t pairs = size / 2;
    std::uint8_t* mask = out + kPairsHead;
    std::uint8_t* firsts = mask + mask_bytes(pairs);
    Seconds seconds;
    std::size_t done = 0;
#if defined(KIT_X86_TARGETS)
    // done is a multiple of 32, which keeps pack_pairs_from's rule that it starts at a multiple of
    // eight.
    if (kWide && pairs >= 32 && cpu_has_avx512bw()) {
      done = pack_pairs_avx512(bytes, pairs, mask, firsts, seconds);
    }
#endif
    if (!seconds.mixed) pack_pairs_from(bytes, done, pairs, mask, firsts, seconds);
    if (!seconds.mixed) {
      out[0] = static_cast<std::uint8_t>(FrameKind::pairs);
      out[1] = seconds.value;
      return pairs_size(size);
    }
  }
  // The raw frame overwrites anything the pairs attempt wrote to out.
  out[0] = static_cast<std::uint8_t>(FrameKind::raw);
  std::memcpy(out + 1, bytes, size);
  return frame_bound(size);
}

}  // namespace

std::size_t pack_frame(std::uint64_t position, const std::uint8_t* bytes, std::size_t size,
                       std::uint8_t* out) {
  return pack_with<true>(position, bytes, size, out);
}

std::size_t pack_frame_portable(std::uint64_t position, const std::uint8_t* bytes, std::size_t size,
                                std::uint8_t* out) {
  return pack_with<false>(position, bytes, size, out);
}

// Returns 0 for an unknown kind. It also returns 0 for pairs at an odd position or with an odd or
// zero size, where a pairs frame cannot occur.
std::size_t stored_frame_size(std::uint64_t position, std::size_t size, std::uint8_t kind) {
  if (kind == static_cast<std::uint8_t>(FrameKind::raw)) return frame_bound(size);
  if (kind == static_cast<std::uint8_t>(FrameKind::pairs) && may_be_pairs(position, size)) {
    return pairs_size(size);
  }
  return 0;
}

// size is the unpacked length. Any first byte other than raw is read as a pairs frame.
void unpack_frame(const std::uint8_t* stored, std::size_t size, std::uint8_t* out) {
  if (stored[0] == static_cast<std::uint8_t>(FrameKind::raw)) {
    std::memcpy(out, stored + 1, size);
    return;
  }
  const std::size_t pairs = size / 2;
  const std::uint8_t* mask = stored + kPairsHead;
  unpack_pairs(mask, mask + mask_bytes(pairs), stored[1], pairs, out);
}

}  // namespace kit
