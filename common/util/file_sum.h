// A whole file's SHA-256 for a run that sums files of gigabytes: the reads go on a thread of
// their own, a piece ahead of the sum, so that copying the bytes out of the system's cache takes
// none of the sum's time.
#pragma once

#include <cstdint>
#include <system_error>

#include "common/platform/platform.h"
#include "common/platform/sha256.h"

namespace kit {

// As sha256_file (the same content, the same errors), its reads ahead of the sum.
[[nodiscard]] std::error_code sha256_file_ahead(const File& file, Sha256Digest& digest);

// Adds the `size` bytes of `file` from `position` on to `hash`, read ahead in the same way.
// std::errc::io_error when a read brings fewer bytes than asked.
[[nodiscard]] std::error_code sum_range_ahead(const File& file, std::uint64_t position,
                                              std::uint64_t size, Sha256& hash);

}  // namespace kit
