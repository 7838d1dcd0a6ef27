// Building texture records, data files and DDS files for the texinsert tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "texinsert/texture_record.h"

namespace texinsert_test {

// The fields of one record; the copies and the data size follow width and height unless set.
struct Fields {
  std::string magic = "mtib";
  std::uint16_t width = 16;
  std::uint16_t height = 16;
  std::optional<std::uint16_t> width_copy = std::nullopt;
  std::optional<std::uint16_t> height_copy = std::nullopt;
  std::uint32_t data_offset = 0x400;
  std::optional<std::uint32_t> data_size = std::nullopt;
};

// The 32 bytes of a record; the bytes no rule examines are 0xEE.
inline std::string record_bytes(const Fields& f) {
  texinsert::TextureRecord r;
  std::memset(&r, 0xEE, sizeof r);
  std::memcpy(r.magic.bytes, f.magic.data(), 4);
  r.width = f.width;
  r.height = f.height;
  r.width_copy = f.width_copy.value_or(f.width);
  r.height_copy = f.height_copy.value_or(f.height);
  r.data_offset = f.data_offset;
  r.data_size = f.data_size.value_or(std::uint32_t{f.width} * f.height);
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// Overwrites `bytes` at `position` of `file`.
inline void place(std::string& file, std::size_t position, const std::string& bytes) {
  file.replace(position, bytes.size(), bytes);
}

// A DDS file: a 128-byte header that nothing reads, then the pixel data.
inline std::string dds_bytes(const std::string& pixels) {
  std::string header(texinsert::kDdsHeaderSize, 'H');
  header.replace(0, 4, "DDS ");
  return header + pixels;
}

// The DDS file name of a data offset: eight upper-case hexadecimal digits.
inline std::string dds_name(std::uint32_t data_offset) {
  char name[16];
  std::snprintf(name, sizeof name, "%08X.dds", static_cast<unsigned>(data_offset));
  return name;
}

}  // namespace texinsert_test
