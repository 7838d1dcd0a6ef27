#include "sorvane/insertion.h"

#include <algorithm>

#include "common/platform/cpu.h"

#if defined(KIT_X86_TARGETS)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/platform/platform.h"
#include "common/util/path_names.h"

namespace sorvane {
namespace {

// Writes `count` copies of `unit`, low byte first.
void fill_units(std::uint8_t* out, std::size_t count, char16_t unit) {
  const auto low = static_cast<std::uint8_t>(unit);
  const auto high = static_cast<std::uint8_t>(unit >> 8);
  std::size_t m = 0;
#if defined(__SSE2__)
  const __m128i pattern = _mm_set1_epi16(static_cast<short>(unit));
  for (; count - m >= 8; m += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * m), pattern);
  }
#endif
  for (; m < count; ++m) {
    out[2 * m] = low;
    out[2 * m + 1] = high;
  }
}

#if defined(KIT_X86_TARGETS)
// The lanes below `count` (at most 32).
__attribute__((target("avx512f,avx512bw,avx512vl"))) __mmask32 lanes_below(std::size_t count) {
  return _cvtu32_mask32(static_cast<unsigned>((std::uint64_t{1} << count) - 1));
}

// With AVX-512 a slot takes no scalar tail: a masked load takes what is left of the text (the
// bytes past it are neither read nor faulted on), the lanes past it get the pad, and a masked
// store ends at the slot's end, 32 units at a time.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void build_slot_image_avx512(
    const std::uint8_t* in, std::size_t length, std::size_t units, bool cyrillic_mapping,
    std::uint8_t* out, char16_t pad) {
  const __m512i pads = _mm512_set1_epi16(static_cast<short>(pad));
  const __m512i letters = _mm512_set1_epi16(0xC0);
  const __m512i step = _mm512_set1_epi16(cyrillic_mapping ? 0x350 : 0);
  for (std::size_t m = 0; m < units; m += 32) {
    const __mmask32 text_lanes =
        lanes_below(length > m ? std::min<std::size_t>(length - m, 32) : 0);
    __m512i unit =
        _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(text_lanes, in + std::min(m, length)));
    unit = _mm512_mask_add_epi16(unit, _mm512_cmpge_epu16_mask(unit, letters), unit, step);
    unit = _mm512_mask_blend_epi16(text_lanes, pads, unit);
    _mm512_mask_storeu_epi16(out + 2 * m, lanes_below(std::min<std::size_t>(units - m, 32)), unit);
  }
}
#endif

}  // namespace

bool accept_slot_length(std::uint32_t offset, std::int16_t slot_length) {
  if (slot_length_in_range(slot_length)) return true;
  kit::console_print("Error - Slot length %X at offset %08X out of range!\n",
                     static_cast<unsigned>(static_cast<std::uint16_t>(slot_length)),
                     static_cast<unsigned>(offset));
  return false;
}

std::string error_log_path(std::string_view target_path) {
  return kit::path_stem(target_path, kit::StemRule::last_dot_not_first_byte) + ".err";
}

void build_slot_image(std::string_view text, int slot_length, bool cyrillic_mapping,
                      std::uint8_t* out, char16_t pad) {
#if defined(KIT_X86_TARGETS)
  if (kit::cpu_has_avx512bw()) {
    const std::size_t units = slot_length > 0 ? static_cast<std::size_t>(slot_length) : 0;
    build_slot_image_avx512(reinterpret_cast<const std::uint8_t*>(text.data()),
                            std::min(text.size(), units), units, cyrillic_mapping, out, pad);
    return;
  }
#endif
  build_slot_image_portable(text, slot_length, cyrillic_mapping, out, pad);
}

void build_slot_image_portable(std::string_view text, int slot_length, bool cyrillic_mapping,
                               std::uint8_t* out, char16_t pad) {
  const std::size_t units = slot_length > 0 ? static_cast<std::size_t>(slot_length) : 0;
  const std::size_t length = std::min(text.size(), units);
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  // map_code_unit without branches, so the loop runs on whole vectors: a mapped byte b becomes
  // b + 0x350, whose low byte is b + 0x50 and whose high byte is 0x04.
  const std::uint8_t mapping = cyrillic_mapping ? 0xFF : 0x00;
  std::size_t m = 0;
#if defined(__SSE2__)
  const __m128i letters = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i mapped_mask = _mm_set1_epi8(static_cast<char>(mapping));
  const __m128i low_step = _mm_set1_epi8(0x50);
  const __m128i high_byte = _mm_set1_epi8(0x04);
  for (; length - m >= 16; m += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + m));
    // b >= 0xC0 exactly where max(b, 0xC0) is b.
    const __m128i mapped = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(b, letters), b), mapped_mask);
    const __m128i low = _mm_add_epi8(b, _mm_and_si128(mapped, low_step));
    const __m128i high = _mm_and_si128(mapped, high_byte);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * m), _mm_unpacklo_epi8(low, high));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * m + 16), _mm_unpackhi_epi8(low, high));
  }
#endif
  for (; m < length; ++m) {
    const std::uint8_t b = in[m];
    const auto mapped = static_cast<std::uint8_t>(-static_cast<int>(b >= 0xC0) & mapping);
    out[2 * m] = static_cast<std::uint8_t>(b + (0x50 & mapped));
    out[2 * m + 1] = static_cast<std::uint8_t>(0x04 & mapped);
  }
  fill_units(out + 2 * length, units - length, pad);
}

void build_slot_image(std::u16string_view units, int slot_length, std::uint8_t* out, char16_t pad) {
  const std::size_t count = slot_length > 0 ? static_cast<std::size_t>(slot_length) : 0;
  const std::size_t length = std::min(units.size(), count);
  for (std::size_t m = 0; m < length; ++m) {
    out[2 * m] = static_cast<std::uint8_t>(units[m]);
    out[2 * m + 1] = static_cast<std::uint8_t>(units[m] >> 8);
  }
  fill_units(out + 2 * length, count - length, pad);
}

}  // namespace sorvane
