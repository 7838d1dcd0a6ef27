// Writing one whole output file, as the extractors do for every DDS and font data file.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "common/platform.h"

namespace kit {

// Creates (or truncates) the file at `path` and writes `parts` into it one after the other. On
// failure shows "PATH - Cannot create!" or "PATH - Cannot write!" (caption "Error") and returns
// false. `identity` receives the identity of the file written, where the system tells it.
bool write_output_file(const std::string& path,
                       std::initializer_list<std::span<const std::uint8_t>> parts,
                       std::optional<FileIdentity>& identity);

}  // namespace kit
