// The parts of the SHA-256 helpers that do not depend on the system.
#include <memory>
#include <new>
#include <utility>

#include "common/platform/sha256.h"

namespace kit {

namespace {
constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr char kDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// The state is the system's own (sha256_posix.cpp, sha256_win32.cpp); owning it is the same.
Sha256::~Sha256() {
  destroy(state_);
}

Sha256::Sha256(Sha256&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), failed_(std::exchange(other.failed_, true)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    destroy(state_);
    state_ = std::exchange(other.state_, nullptr);
    failed_ = std::exchange(other.failed_, true);
  }
  return *this;
}

std::error_code sha256_file(const File& file, Sha256Digest& digest) {
  if (!file) return std::make_error_code(std::errc::bad_file_descriptor);
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kChunk]);
  if (!buffer) return std::make_error_code(std::errc::not_enough_memory);
  Sha256 hash;
  const std::uint64_t size = file.size();
  for (std::uint64_t position = 0; position < size && !hash.failed();) {
    const std::size_t want =
        size - position < kChunk ? static_cast<std::size_t>(size - position) : kChunk;
    if (file.read_at(position, buffer.get(), want) != want) {
      return std::make_error_code(std::errc::io_error);
    }
    hash.update({buffer.get(), want});
    position += want;
  }
  return finish_file_sum(file, size, hash, digest);
}

std::error_code finish_file_sum(const File& file, std::uint64_t size, Sha256& hash,
                                Sha256Digest& digest) {
  if (hash.failed()) return std::make_error_code(std::errc::not_supported);
  // A byte past the size means the file grew while it was read, or its size could not be had
  // (a failed size query reads as 0): the digest would not be the file's.
  std::uint8_t beyond;
  if (file.read_at(size, &beyond, 1) != 0) return std::make_error_code(std::errc::io_error);
  const Sha256Digest result = hash.finish();
  if (hash.failed()) return std::make_error_code(std::errc::not_supported);
  digest = result;
  return {};
}

std::string to_hex(const Sha256Digest& digest) {
  std::string text;
  text.reserve(2 * digest.size());
  for (std::uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

bool from_hex(std::string_view text, Sha256Digest& digest) {
  if (text.size() != 2 * digest.size()) return false;
  Sha256Digest result;
  for (std::size_t i = 0; i < result.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    result[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  digest = result;
  return true;
}

}  // namespace kit
