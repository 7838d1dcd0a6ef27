#include "common/util/file_sum.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/util/run_ahead.h"

namespace kit {
namespace {

// Large enough that a read costs few calls, small enough that two in flight cost little memory.
constexpr std::uint64_t kSumPiece = std::uint64_t{4} << 20;

struct SumPiece {
  std::vector<std::uint8_t> bytes;
  std::size_t size = 0;
  bool empty() const { return size == 0; }
};

}  // namespace

std::error_code sum_range_ahead(const File& file, std::uint64_t position, std::uint64_t size,
                                Sha256& hash) {
  const auto read = [&file, position, size](std::size_t k, SumPiece& piece) -> std::error_code {
    const std::uint64_t at = k * kSumPiece;
    piece.size = at < size ? static_cast<std::size_t>(std::min(kSumPiece, size - at)) : 0;
    if (piece.size == 0) return {};
    piece.bytes.resize(static_cast<std::size_t>(kSumPiece));
    if (file.read_at(position + at, piece.bytes.data(), piece.size) != piece.size) {
      return std::make_error_code(std::errc::io_error);
    }
    return {};
  };
  const auto sum = [&hash](const SumPiece& piece) -> std::error_code {
    hash.update({piece.bytes.data(), piece.size});
    return {};
  };
  return run_ahead<SumPiece>(read, sum);
}

std::error_code sha256_file_ahead(const File& file, Sha256Digest& digest) {
  if (!file) return std::make_error_code(std::errc::bad_file_descriptor);
  const std::uint64_t size = file.size();
  Sha256 hash;
  if (auto why = sum_range_ahead(file, 0, size, hash)) return why;
  return finish_file_sum(file, size, hash, digest);
}

}  // namespace kit
