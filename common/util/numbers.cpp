/*
 * Comma-groups a number's decimal digits in threes from the right.
 */
#include "common/util/numbers.h"

namespace kit {

std::string with_thousands(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes wherever the digits left are a multiple of three, never first.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(digits[i]);
  }
  return grouped;
}

}  // namespace kit
