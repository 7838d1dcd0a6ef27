// The journal's checksum: two sums over little-endian 64-bit words (the second makes the sum
// depend on where a word stands). It is there to tell a journal that was cut off or torn from a
// whole one, not to resist anyone; it runs at memory speed, so the journal costs little more
// than its writes. Its values are stored in journals: they never change.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kit {

class Checksum {
 public:
  // Adds `size` bytes; a run of calls gives what one call over their bytes gives.
  void update(const std::uint8_t* data, std::size_t size);
  std::uint64_t value() const;

 private:
  void add_words(const std::uint8_t* data, std::size_t words);

  std::uint64_t a_ = 1, b_ = 0, length_ = 0;
  std::uint8_t carry_[8] = {};
  std::size_t carried_ = 0;
};

std::uint64_t checksum_of(const std::uint8_t* data, std::size_t size);

}  // namespace kit
