// Little-endian on-disk integers and four-character class codes.
//
// Records in the data files are described as plain structs of these types laid over mapped
// bytes: every field is a byte array, so a record may sit at any alignment, and reading a field
// is correct whatever the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kit {

template <typename T>
class LittleEndian {
  static_assert(std::is_unsigned_v<T>);

 public:
  LittleEndian() = default;
  // Implicit both ways, so a field reads and assigns like the T it holds.
  LittleEndian(T value) { *this = value; }  // NOLINT(google-explicit-constructor)

  operator T() const {  // NOLINT(google-explicit-constructor)
    T value = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | bytes_[i]);
    return value;
  }

  LittleEndian& operator=(T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      bytes_[i] = static_cast<std::uint8_t>(value);
      value = static_cast<T>(value >> 8);
    }
    return *this;
  }

 private:
  std::uint8_t bytes_[sizeof(T)];
};

using ul16 = LittleEndian<std::uint16_t>;
using ul32 = LittleEndian<std::uint32_t>;
using ul64 = LittleEndian<std::uint64_t>;

// A class code as the file stores it: the four characters of a little-endian 32-bit value, so the
// code "bitm" is stored as the bytes "mtib".
struct ClassCode {
  std::uint8_t bytes[4];

  // `stored` is the code as it appears in the file, e.g. "tnof" for font.
  bool is(const char (&stored)[5]) const { return std::memcmp(bytes, stored, 4) == 0; }
};

// The record of type R laid over `base` at byte position `pos`. Records are built from byte
// arrays only, so any position is properly aligned.
template <typename R>
const R& record_at(const std::uint8_t* base, std::uint64_t pos) {
  static_assert(alignof(R) == 1 && std::is_trivially_copyable_v<R>);
  return *reinterpret_cast<const R*>(base + pos);
}

}  // namespace kit
