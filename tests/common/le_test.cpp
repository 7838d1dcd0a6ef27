/*
 * Checks that the little-endian field types read low byte first inside a record placed at an odd
 * offset, and that assigning to one stores the low byte first.
 */
#include "common/util/le.h"

#include <gtest/gtest.h>

namespace {

struct Sample {
  kit::ClassCode code;
  kit::ul16 small;
  kit::ul32 large;
  kit::ul64 huge;
};

TEST(LittleEndian, FieldsReadAndWriteLowByteFirstAtAnyAlignment) {
  static_assert(sizeof(Sample) == 18 && alignof(Sample) == 1);
  // Byte 0 only shifts the record to offset 1. After it come the four code bytes, then 34 12 for
  // small, 78 56 34 12 for large, and 01 to 07 then 88 for huge.
  std::uint8_t bytes[1 + sizeof(Sample)] = {0xEE, 'm', 't', 'i', 'b', 0x34, 0x12, 0x78, 0x56, 0x34,
                                            0x12, 1,   2,   3,   4,   5,    6,    7,    0x88};
  const auto& s = kit::record_at<Sample>(bytes, 1);  // deliberately unaligned
  EXPECT_TRUE(s.code.is("mtib"));
  EXPECT_FALSE(s.code.is("bitm"));
  EXPECT_EQ(s.small, 0x1234u);
  EXPECT_EQ(s.large, 0x12345678u);
  EXPECT_EQ(s.huge, 0x8807060504030201ull);

  kit::ul32 field;
  field = 0xA1B2C3D4u;
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&field);
  EXPECT_EQ(raw[0], 0xD4);
  EXPECT_EQ(raw[3], 0xA1);
}

}  // namespace
