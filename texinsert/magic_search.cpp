#include "texinsert/magic_search.h"

#include <bit>
#include <cstring>

#if defined(KIT_X86_TARGETS)
#include <immintrin.h>
#elif defined(TEXINSERT_HAVE_SSE2)
#include <emmintrin.h>
#endif

namespace texinsert {
namespace {

bool magic_at(const std::uint8_t* p) {
  return std::memcmp(p, "mtib", 4) == 0;
}

bool first_and_last_at(const std::uint8_t* p) {
  return p[0] == 'm' && p[3] == 'b';
}

// The bits of `count` positions (at most 64) tested one by one.
std::uint64_t bits_bytewise(const std::uint8_t* s, std::uint64_t count) {
  std::uint64_t bits = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (first_and_last_at(s + i)) bits |= std::uint64_t{1} << i;
  }
  return bits;
}

}  // namespace

// A lane of `x` is zero where the position holds 'm' and the position three further holds 'b'.
// The zero-lane test may also flag a lane above a real zero lane, never miss one; a flagged word
// is then tested position by position, which keeps the bits exact whatever the byte order.
std::uint64_t block_mask_words(const std::uint8_t* s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  std::uint64_t bits = 0;
  for (unsigned w = 0; w < 64; w += 8) {
    std::uint64_t first;
    std::uint64_t last;
    std::memcpy(&first, s + w, 8);
    std::memcpy(&last, s + w + 3, 8);
    const std::uint64_t x = (first ^ (kOnes * 'm')) | (last ^ (kOnes * 'b'));
    if (((x - kOnes) & ~x & kHighs) != 0) bits |= bits_bytewise(s + w, 8) << w;
  }
  return bits;
}

#if defined(TEXINSERT_HAVE_SSE2)
namespace {

// Lanes set where position s + i holds 'm' and s + i + 3 holds 'b' (16 positions).
inline __m128i first_and_last16(const std::uint8_t* s) {
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3));
  return _mm_and_si128(_mm_cmpeq_epi8(first, _mm_set1_epi8('m')),
                       _mm_cmpeq_epi8(last, _mm_set1_epi8('b')));
}

inline std::uint64_t lane_bits(__m128i lanes) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(lanes));
}

}  // namespace

std::uint64_t block_mask_sse2(const std::uint8_t* s) {
  const __m128i e0 = first_and_last16(s);
  const __m128i e1 = first_and_last16(s + 16);
  const __m128i e2 = first_and_last16(s + 32);
  const __m128i e3 = first_and_last16(s + 48);
  // Almost every block of real or random data has no candidate: one test for all 64.
  if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(e0, e1), _mm_or_si128(e2, e3))) == 0) return 0;
  return lane_bits(e0) | lane_bits(e1) << 16 | lane_bits(e2) << 32 | lane_bits(e3) << 48;
}
#endif

#if defined(KIT_X86_TARGETS)
// The compare gives the 64 bits themselves.
[[gnu::target("avx512f,avx512bw")]] std::uint64_t block_mask_avx512(const std::uint8_t* s) {
  const __m512i first = _mm512_loadu_si512(s);
  const __m512i last = _mm512_loadu_si512(s + 3);
  return _mm512_cmpeq_epi8_mask(first, _mm512_set1_epi8('m')) &
         _mm512_cmpeq_epi8_mask(last, _mm512_set1_epi8('b'));
}
#endif

namespace {

// The bits of the block at `block`; the last block may be short.
template <BlockKernel kKernel>
[[gnu::always_inline]] inline std::uint64_t block_bits(const MagicSearch& search,
                                                       std::uint64_t block) {
  if (block >= search.end) return 0;
  if (search.end - block >= 64) return kKernel(search.view + block);
  return bits_bytewise(search.view + block, search.end - block);
}

constexpr std::uint64_t kPrefetchAhead = 4096;

// The walk of next_magic, written once and compiled inline into each caller, so that a caller
// built for wider vectors takes its kernel inline.
template <BlockKernel kKernel>
[[gnu::always_inline]] inline std::uint64_t walk(MagicSearch& search) {
  for (;;) {
    while (search.bits != 0) {
      const std::uint64_t position =
          search.block + static_cast<unsigned>(std::countr_zero(search.bits));
      search.bits &= search.bits - 1;
      if (magic_at(search.view + position)) return position;
    }
    if (search.block >= search.end || search.end - search.block <= 64) return search.end;
    search.block += 64;
    // A page ahead: the pages of a file's image lie anywhere in memory, where the processor
    // does not follow on its own.
    if (search.end - search.block > kPrefetchAhead) {
      __builtin_prefetch(search.view + search.block + kPrefetchAhead);
    }
    search.bits = block_bits<kKernel>(search, search.block);
  }
}

#if defined(KIT_X86_TARGETS)
[[gnu::target("avx512f,avx512bw")]] std::uint64_t walk_avx512(MagicSearch& search) {
  return walk<block_mask_avx512>(search);
}
#endif

}  // namespace

template <BlockKernel kKernel>
MagicSearch magic_search_from(const std::uint8_t* view, std::uint64_t from, std::uint64_t end) {
  MagicSearch search{view, end, from, 0};
  search.bits = block_bits<kKernel>(search, from);
  return search;
}

template <BlockKernel kKernel>
std::uint64_t next_magic(MagicSearch& search) {
  return walk<kKernel>(search);
}

MagicSearch magic_search_from(const std::uint8_t* view, std::uint64_t from, std::uint64_t end) {
  return magic_search_from<kBaselineKernel>(view, from, end);
}

std::uint64_t next_magic(MagicSearch& search) {
#if defined(KIT_X86_TARGETS)
  if (kit::cpu_has_avx512bw()) return walk_avx512(search);
#endif
  return walk<kBaselineKernel>(search);
}

std::uint64_t find_magic(const std::uint8_t* view, std::uint64_t from, std::uint64_t end) {
  MagicSearch search = magic_search_from(view, from, end);
  return next_magic(search);
}

template <BlockKernel kKernel>
std::uint64_t find_magic(const std::uint8_t* view, std::uint64_t from, std::uint64_t end) {
  MagicSearch search = magic_search_from<kKernel>(view, from, end);
  return next_magic<kKernel>(search);
}

TEXINSERT_KERNEL_SEARCHES(template, block_mask_words);
#if defined(KIT_X86_TARGETS)
TEXINSERT_KERNEL_SEARCHES(template, block_mask_avx512);
#endif
#if defined(TEXINSERT_HAVE_SSE2)
TEXINSERT_KERNEL_SEARCHES(template, block_mask_sse2);
#endif

std::uint64_t find_magic_bytewise(const std::uint8_t* view, std::uint64_t from, std::uint64_t end) {
  for (std::uint64_t p = from; p < end; ++p) {
    if (magic_at(view + p)) return p;
  }
  return end;
}

}  // namespace texinsert
