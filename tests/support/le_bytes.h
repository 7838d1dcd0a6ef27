// Little-endian integers put into and read from the bytes of a file the tests build or inspect.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/util/le.h"

namespace test_bytes {

// Puts `value` at `position`, growing `bytes` with zeros as far as it needs.
template <class T>
void put_le(std::string& bytes, std::uint64_t position, T value) {
  if (bytes.size() < position + sizeof(T)) bytes.resize(position + sizeof(T), '\0');
  const kit::LittleEndian<T> field = value;
  std::memcpy(bytes.data() + position, &field, sizeof field);
}

template <class T>
T get_le(const std::string& bytes, std::uint64_t position) {
  if (bytes.size() < position + sizeof(T)) throw std::out_of_range("get_le past the end");
  kit::LittleEndian<T> field;
  std::memcpy(&field, bytes.data() + position, sizeof field);
  return field;
}

}  // namespace test_bytes
