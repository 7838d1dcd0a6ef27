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

// Reads piece `k` of the `size` bytes of `file` from `position` on.
std::error_code read_piece(const File& file, std::uint64_t position, std::uint64_t size,
                           std::size_t k, SumPiece& piece) {
  const std::uint64_t at = k * kSumPiece;
  piece.size = at < size ? static_cast<std::size_t>(std::min(kSumPiece, size - at)) : 0;
  if (piece.size == 0) return {};
  piece.bytes.resize(static_cast<std::size_t>(kSumPiece));
  if (file.read_at(position + at, piece.bytes.data(), piece.size) != piece.size) {
    return std::make_error_code(std::errc::io_error);
  }
  return {};
}

}  // namespace

std::error_code sum_range_ahead(const File& file, std::uint64_t position, std::uint64_t size,
                                Sha256& hash) {
  const auto read = [&file, position, size](std::size_t k, SumPiece& piece) {
    return read_piece(file, position, size, k, piece);
  };
  const auto sum = [&hash](const SumPiece& piece) -> std::error_code {
    hash.update({piece.bytes.data(), piece.size});
    return {};
  };
  return run_ahead<SumPiece>(read, sum);
}

namespace {

// The whole file's digest as it stands (`now`); with `change`, in the same reading, its digest as
// the change leaves it (`changed`).
std::error_code sum_file_ahead(const File& file, const ChangeOfBytes* change, Sha256Digest& now,
                               Sha256Digest* changed) {
  if (!file) return std::make_error_code(std::errc::bad_file_descriptor);
  const std::uint64_t size = file.size();
  Sha256 as_read;
  Sha256 as_changed;
  // The reading thread takes the pieces in order, so the changed copies reach their sum in order.
  std::vector<std::uint8_t> copy;
  const auto read = [&](std::size_t k, SumPiece& piece) -> std::error_code {
    if (auto why = read_piece(file, 0, size, k, piece)) return why;
    if (change == nullptr || piece.size == 0) return {};
    copy.assign(piece.bytes.begin(), piece.bytes.begin() + static_cast<std::ptrdiff_t>(piece.size));
    if (auto why = (*change)(std::uint64_t{k} * kSumPiece, copy)) return why;
    as_changed.update(copy);
    return {};
  };
  const auto sum = [&as_read](const SumPiece& piece) -> std::error_code {
    as_read.update({piece.bytes.data(), piece.size});
    return {};
  };
  if (auto why = run_ahead<SumPiece>(read, sum)) return why;
  if (auto why = finish_file_sum(file, size, as_read, now)) return why;
  if (change == nullptr) return {};
  const Sha256Digest result = as_changed.finish();
  if (as_changed.failed()) return std::make_error_code(std::errc::not_supported);
  *changed = result;
  return {};
}

}  // namespace

std::error_code sha256_file_ahead(const File& file, Sha256Digest& digest) {
  return sum_file_ahead(file, nullptr, digest, nullptr);
}

std::error_code sha256_file_and_change_ahead(const File& file, const ChangeOfBytes& change,
                                             Sha256Digest& now, Sha256Digest& changed) {
  return sum_file_ahead(file, &change, now, &changed);
}

}  // namespace kit
