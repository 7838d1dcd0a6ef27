// The magic search: every implementation gives what the plain byte loop gives, for every start
// and end, and reads nothing at or past end + 3.
#include "texinsert/magic_search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/kernels.h"

namespace {

using Search = std::uint64_t (*)(const std::uint8_t*, std::uint64_t, std::uint64_t);

struct Implementation {
  const char* name;
  Search search;
};

// The search the programs use (the widest kernel the processor has) and each kernel this
// processor can run.
std::vector<Implementation> implementations() {
  // The cast picks, among the functions named find_magic, the one that fits Search's
  // three-argument signature; the two kernel entries name template instances directly.
  std::vector<Implementation> all = {{"widest", static_cast<Search>(&texinsert::find_magic)},
                                     {"words", texinsert::find_magic<texinsert::block_mask_words>}};
#if defined(TEXINSERT_HAVE_SSE2)
  all.push_back({"sse2", texinsert::find_magic<texinsert::block_mask_sse2>});
#endif
#if defined(KIT_X86_TARGETS)
  // Unlike sse2, which the build alone decides, the avx512 kernel is added only when the processor
  // running the tests reports AVX-512 BW.
  if (kit::cpu_has_avx512bw()) {
    all.push_back({"avx512", texinsert::find_magic<texinsert::block_mask_avx512>});
  }
#endif
  return all;
}

const std::uint8_t* bytes_of(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Compares every implementation with the byte loop for every from <= end <= size - 3.
void expect_same_as_bytewise(const std::string& buffer, std::size_t step = 1) {
  // A search up to end reads nothing at or past end + 3, so size - 3 is the largest end this
  // buffer allows; a buffer shorter than 3 bytes would wrap this unsigned value.
  const std::uint64_t last_end = buffer.size() - 3;
  for (const Implementation& impl : implementations()) {
    // step thins out only the starts; every end from the start up to last_end is still tried. With
    // 260 bytes and step 7, the starts are 0, 7, …, 252.
    for (std::uint64_t from = 0; from <= last_end; from += step) {
      for (std::uint64_t end = from; end <= last_end; ++end) {
        const std::uint64_t expected = texinsert::find_magic_bytewise(bytes_of(buffer), from, end);
        const std::uint64_t got = impl.search(bytes_of(buffer), from, end);
        if (got != expected) {
          ADD_FAILURE() << impl.name << " from " << from << " end " << end << ": " << got
                        << " instead of " << expected;
          // This leaves the whole check at the first mismatch, so a broken kernel gives one
          // failure, not one per pair, and the later implementations go unchecked.
          return;
        }
      }
    }
  }
}

// The kernels the tests of this file check against the byte loop, as implementations() and
// walks() take them.
TEST(MagicSearch, SaysWhichKernelsAreChecked) {
#if defined(TEXINSERT_HAVE_SSE2)
  constexpr bool sse2 = true;
#else
  constexpr bool sse2 = false;
#endif
#if defined(KIT_X86_TARGETS)
  const bool avx512 = kit::cpu_has_avx512bw();
#else
  constexpr bool avx512 = false;
#endif
  const std::string skipped =
      kernels::report("magic search", {{"words", true, ""},
                                       {"sse2", sse2, "an x86-64 build"},
                                       {"avx512", avx512, "an x86-64 build and AVX-512 BW"}});
  // An empty report passes; anything else marks the test skipped with that text.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(FindMagic, BytewiseFindsTheFirstMagicInRange) {
  const std::string buffer = "xxmtibmtibyy";
  // A miss returns end itself: the search from 7 to 9 gives 9, and the empty range from 4 to 4
  // gives 4.
  EXPECT_EQ(texinsert::find_magic_bytewise(bytes_of(buffer), 0, 9), 2u);
  EXPECT_EQ(texinsert::find_magic_bytewise(bytes_of(buffer), 3, 9), 6u);
  EXPECT_EQ(texinsert::find_magic_bytewise(bytes_of(buffer), 3, 6), 6u);  // none below 6
  EXPECT_EQ(texinsert::find_magic_bytewise(bytes_of(buffer), 7, 9), 9u);
  EXPECT_EQ(texinsert::find_magic_bytewise(bytes_of(buffer), 4, 4), 4u);
}

TEST(FindMagic, MagicsAtEveryPositionOfRandomBytes) {
  std::string buffer = e2e::pattern_bytes(300, 1);
  // The starts lie on either side of multiples of 64, and 296 is the last start a 4-byte magic
  // fits at in 300 bytes.
  for (std::size_t p : {0, 5, 63, 64, 65, 70, 127, 128, 129, 200, 250, 296}) {
    buffer.replace(p, 4, "mtib");
  }
  expect_same_as_bytewise(buffer);
}

TEST(FindMagic, NearMissesAndDenseMagics) {
  // Only first and last byte right, first three right, the last three right, overlapping
  // candidates, then dense real magics.
  std::string buffer;
  for (int i = 0; i < 20; ++i) buffer += "mxxbmtimtibbmmtibbb";
  // Long runs of the first and last bytes surround three magics that touch.
  buffer += std::string(70, 'm') + "mtibmtibmtib" + std::string(70, 'b');
  expect_same_as_bytewise(buffer);
}

TEST(FindMagic, AdversarialBuffers) {
  for (const std::string& unit : {std::string("m"), std::string("mb"), std::string("mxxb"),
                                  std::string("mtib"), std::string("mtim"), std::string("tib")}) {
    std::string buffer;
    while (buffer.size() < 260) buffer += unit;
    // Each unit repeats to at least 260 bytes; the starts go in steps of 7 to keep the time down.
    expect_same_as_bytewise(buffer, 7);
  }
}

TEST(FindMagic, LargeRandomBufferWithSparseMagics) {
  std::string buffer = e2e::pattern_bytes(1 << 20, 2);
  std::vector<std::uint64_t> planted;
  // p + 4 < size keeps each planted magic whole; in 1 MiB this plants 14, at 1000, 78777 and so
  // on.
  for (std::uint64_t p = 1000; p + 4 < buffer.size(); p += 77777) {
    buffer.replace(p, 4, "mtib");
    planted.push_back(p);
  }
  for (const Implementation& impl : implementations()) {
    std::vector<std::uint64_t> found;
    const std::uint64_t end = buffer.size() - 3;
    // After each hit the walk restarts one byte on; a result of end means none is left.
    for (std::uint64_t p = impl.search(bytes_of(buffer), 0, end); p < end;
         p = impl.search(bytes_of(buffer), p + 1, end)) {
      found.push_back(p);
    }
    // The expected list comes from a memcmp scan, because random bytes may hold magics by chance,
    // which is why found may outnumber planted.
    std::vector<std::uint64_t> expected;
    for (std::uint64_t p = 0; p < end; ++p) {
      if (std::memcmp(buffer.data() + p, "mtib", 4) == 0) expected.push_back(p);
    }
    EXPECT_EQ(found, expected) << impl.name;
    EXPECT_GE(found.size(), planted.size()) << impl.name;
  }
}

// The reference list for the walks: every start below end where the 4 bytes are a magic.
std::vector<std::uint64_t> every_magic(const std::string& buffer, std::uint64_t end) {
  std::vector<std::uint64_t> positions;
  for (std::uint64_t p = 0; p < end; ++p) {
    if (std::memcmp(buffer.data() + p, "mtib", 4) == 0) positions.push_back(p);
  }
  return positions;
}

// One search walked with next_magic alone, for every end.
struct Walk {
  const char* name;
  texinsert::MagicSearch (*from)(const std::uint8_t*, std::uint64_t, std::uint64_t);
  std::uint64_t (*next)(texinsert::MagicSearch&);
};
// Both templates are instantiated with the one kernel.
template <texinsert::BlockKernel kKernel>
Walk walk_with(const char* name) {
  return {name, texinsert::magic_search_from<kKernel>, texinsert::next_magic<kKernel>};
}
std::vector<Walk> walks() {
  std::vector<Walk> all = {
      {"widest", &texinsert::magic_search_from, &texinsert::next_magic},
      walk_with<texinsert::block_mask_words>("words"),
  };
#if defined(TEXINSERT_HAVE_SSE2)
  all.push_back(walk_with<texinsert::block_mask_sse2>("sse2"));
#endif
#if defined(KIT_X86_TARGETS)
  if (kit::cpu_has_avx512bw()) all.push_back(walk_with<texinsert::block_mask_avx512>("avx512"));
#endif
  return all;
}

void expect_walk_finds_every_magic(const std::string& buffer, const Walk& walk) {
  // Every end below 200 is tried, then every 61st, so the small edges are covered densely and the
  // rest thinly.
  for (std::uint64_t end = 0; end <= buffer.size() - 3; end += (end < 200 ? 1 : 61)) {
    auto search = walk.from(bytes_of(buffer), 0, end);
    std::vector<std::uint64_t> found;
    for (std::uint64_t p = walk.next(search); p < end; p = walk.next(search)) found.push_back(p);
    EXPECT_EQ(found, every_magic(buffer, end)) << walk.name << " end " << end;
    // A walk that has run out keeps giving end.
    EXPECT_EQ(walk.next(search), end) << walk.name;  // and stays at the end
  }
}

TEST(MagicSearch, NextVisitsEveryCandidateInOrder) {
  std::string buffer = e2e::pattern_bytes(5000, 3);
  // Later writes overwrite earlier ones: after 0, 1 and 4, only the magic at 4 stays whole, and of
  // 60–65 only 65, of 127–128 only 128, and of 1000–1001 only 1001; the expected list comes from
  // every_magic, so this needs no bookkeeping.
  for (std::size_t p : {0, 1, 4, 60, 61, 62, 63, 64, 65, 127, 128, 1000, 1001, 1005, 4990}) {
    buffer.replace(p, 4, "mtib");
  }
  // Seventy-five magics end to end.
  for (std::size_t p = 2000; p < 2300; p += 4) buffer.replace(p, 4, "mtib");  // dense
  for (std::size_t p = 3000; p < 3300; p += 4) buffer.replace(p, 4, "mxxb");  // near misses
  for (const Walk& walk : walks()) expect_walk_finds_every_magic(buffer, walk);
}

TEST(MagicSearch, ANewSearchReadsTheBytesAsTheyAreNow) {
  std::string buffer(256, 'x');
  buffer.replace(10, 4, "mtib");
  auto search = texinsert::magic_search_from(bytes_of(buffer), 0, 200);
  EXPECT_EQ(texinsert::next_magic(search), 10u);
  // Changes in the same block, ahead of the search and behind it.
  buffer.replace(20, 4, "mtib");
  buffer.replace(5, 4, "mtib");
  buffer.replace(150, 4, "mtib");
  // Starting at 11 passes over the magics at 5 and 10 and finds the three now ahead of it.
  search = texinsert::magic_search_from(bytes_of(buffer), 11, 200);
  EXPECT_EQ(texinsert::next_magic(search), 20u);
  EXPECT_EQ(texinsert::next_magic(search), 150u);
  EXPECT_EQ(texinsert::next_magic(search), 200u);
  search = texinsert::magic_search_from(bytes_of(buffer), 0, 200);
  EXPECT_EQ(texinsert::next_magic(search), 5u);
  // A start past end gives end straight away.
  search = texinsert::magic_search_from(bytes_of(buffer), 500, 200);  // past the end
  EXPECT_EQ(texinsert::next_magic(search), 200u);
}

// Searches that end exactly 3 bytes before the end of a heap block of just that size: the
// sanitizer build of the tests reports any read past it.
TEST(FindMagic, ReadsNothingAtOrPastEndPlusThree) {
  // Length 3 makes end 0, an empty search; 67 and 68 lie just past 64.
  for (std::size_t length : {3, 4, 5, 19, 67, 68, 200, 1000}) {
    // The block is exactly length bytes long, so the sanitizer flags any read past it.
    auto bytes = std::make_unique<std::uint8_t[]>(length);
    // All 'm' matches a magic's first byte everywhere but is never a magic, so each search tests
    // every candidate and returns end.
    std::memset(bytes.get(), 'm', length);
    const std::uint64_t end = length - 3;
    for (const Implementation& impl : implementations()) {
      for (std::uint64_t from = 0; from <= end; ++from) {
        EXPECT_EQ(impl.search(bytes.get(), from, end), end) << impl.name << " length " << length;
      }
    }
    // Three bytes cannot hold a magic.
    if (length < 4) continue;
    // The magic starts at end - 1, the last start below end, and its final byte is the block's
    // last.
    std::memcpy(bytes.get() + length - 4, "mtib", 4);
    for (const Implementation& impl : implementations()) {
      EXPECT_EQ(impl.search(bytes.get(), 0, end), length - 4) << impl.name;
    }
  }
}

}  // namespace
