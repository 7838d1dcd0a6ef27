// A whole file's SHA-256 for a run that sums files of gigabytes: the reads go on a thread of
// their own, a piece ahead of the sum, so that copying the bytes out of the system's cache takes
// none of the sum's time.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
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

// Turns the bytes of a file from `position` on, as it holds them, into what a change makes of
// them, in place; bytes the change leaves alone stay as they come.
using ChangeOfBytes =
    std::function<std::error_code(std::uint64_t position, std::span<std::uint8_t> bytes)>;

// As sha256_file_ahead (`now`), and in the same reading the digest of the file as `change` would
// leave it (`changed`, its size the same): each piece read is copied, changed and summed on the
// reading thread, while the piece as read is summed on the other. A failure of `change` is
// returned as it comes.
[[nodiscard]] std::error_code sha256_file_and_change_ahead(const File& file,
                                                           const ChangeOfBytes& change,
                                                           Sha256Digest& now,
                                                           Sha256Digest& changed);

}  // namespace kit
