// Numbers as people read them in the programs' messages.
#pragma once

#include <cstdint>
#include <string>

namespace kit {

// 1204 as "1,204".
std::string with_thousands(std::uint64_t value);

}  // namespace kit
