// The fast part of the texture record scan: finding the positions that hold the bytes "mtib"
// (the class code bitm as a file stores it).
//
// Positions are tested 64 at a time on the magic's first and last byte ('m' at p, 'b' at p + 3);
// the rare positions that pass are checked whole. A candidate is a position where all four bytes
// match; the other record fields are the caller's to check.
#pragma once

#include <cstdint>

#include "common/platform/cpu.h"

#if defined(__SSE2__)
#define TEXINSERT_HAVE_SSE2 1
#endif

namespace texinsert {

// A block kernel: bit i set where s[i] is 'm' and s[i + 3] is 'b', for i from 0 to 63 (it may
// also set bits where that is not so, never miss one). Reads s[0 .. 67).
using BlockKernel = std::uint64_t (*)(const std::uint8_t* s);
// Eight positions per step, word-at-a-time; for any target.
std::uint64_t block_mask_words(const std::uint8_t* s);
#if defined(TEXINSERT_HAVE_SSE2)
// Sixteen positions per step with SSE2 (always there on x86-64).
std::uint64_t block_mask_sse2(const std::uint8_t* s);
constexpr BlockKernel kBaselineKernel = block_mask_sse2;
#else
constexpr BlockKernel kBaselineKernel = block_mask_words;
#endif
#if defined(KIT_X86_TARGETS)
// Sixty-four positions per step, for processors with AVX-512 (BW): call only where
// kit::cpu_has_avx512bw says so.
std::uint64_t block_mask_avx512(const std::uint8_t* s);
#endif

// Where a walk over the candidates of view[0 .. end) stands: the block of 64 positions read last
// and its bits not yet returned. The bits stay right only while the view does not change; after a
// change, start a new search from the position to go on from, which reads the bytes afresh. A
// search reads only view[.. end + 3), so `end` may be as large as the view's size - 3.
struct MagicSearch {
  const std::uint8_t* view;
  std::uint64_t end;
  std::uint64_t block;  // position of bit 0 of `bits`
  std::uint64_t bits;   // positions of the block not yet returned that may hold the magic
};

// A search over positions `from` to end - 1, reading the view as it is now.
MagicSearch magic_search_from(const std::uint8_t* view, std::uint64_t from, std::uint64_t end);

// The search's next candidate in position order, or `end` when none is left.
std::uint64_t next_magic(MagicSearch& search);

// The first candidate p with from <= p < end, or `end` when there is none: a search of one step.
std::uint64_t find_magic(const std::uint8_t* view, std::uint64_t from, std::uint64_t end);

// The same three with the kernel given; those above take the widest one the processor has.
template <BlockKernel kKernel>
MagicSearch magic_search_from(const std::uint8_t* view, std::uint64_t from, std::uint64_t end);
template <BlockKernel kKernel>
std::uint64_t next_magic(MagicSearch& search);
template <BlockKernel kKernel>
std::uint64_t find_magic(const std::uint8_t* view, std::uint64_t from, std::uint64_t end);

// The plain byte loop, the reference of the kernels' tests and benchmarks.
std::uint64_t find_magic_bytewise(const std::uint8_t* view, std::uint64_t from, std::uint64_t end);

// The three searches of one kernel: declared here (`extern template`) for each kernel, built
// (`template`) in magic_search.cpp.
#define TEXINSERT_KERNEL_SEARCHES(how, kernel)                                                  \
  how MagicSearch magic_search_from<kernel>(const std::uint8_t*, std::uint64_t, std::uint64_t); \
  how std::uint64_t next_magic<kernel>(MagicSearch&);                                           \
  how std::uint64_t find_magic<kernel>(const std::uint8_t*, std::uint64_t, std::uint64_t)

TEXINSERT_KERNEL_SEARCHES(extern template, block_mask_words);
#if defined(KIT_X86_TARGETS)
TEXINSERT_KERNEL_SEARCHES(extern template, block_mask_avx512);
#endif
#if defined(TEXINSERT_HAVE_SSE2)
TEXINSERT_KERNEL_SEARCHES(extern template, block_mask_sse2);
#endif

}  // namespace texinsert
