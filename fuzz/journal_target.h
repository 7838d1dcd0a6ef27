// The file the journal harness's journals lie beside, which its seeds save bytes of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace journal_fuzz {

constexpr std::size_t kTargetSize = 12288;

// UTF-16 text of one script with spaces: frames of it are stored as pairs.
inline std::vector<std::uint8_t> target_bytes() {
  std::vector<std::uint8_t> bytes(kTargetSize);
  for (std::size_t i = 0; i < kTargetSize; i += 2) {
    bytes[i] = static_cast<std::uint8_t>(i % 14 == 0 ? ' ' : 0x30 + i % 23);
    bytes[i + 1] = i % 14 == 0 ? 0 : 0x04;
  }
  return bytes;
}

}  // namespace journal_fuzz
