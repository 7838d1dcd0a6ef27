// SHA-256 digests of byte runs and of whole files, from the system's own hashing service
// (libcrypto on POSIX, CNG on Windows); sha256_posix.cpp and sha256_win32.cpp implement it and
// the build picks one, as it does for the platform layer.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "common/platform/platform.h"

namespace kit {

using Sha256Digest = std::array<std::uint8_t, 32>;

// An incremental SHA-256 hash. Move-only.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) {
    update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  // The digest of every byte given since the hash was made or last finished; the hash then
  // starts over. All zero when `failed()`.
  Sha256Digest finish();
  // True once the system's hashing service has refused a step (it could not be loaded, or ran
  // out of memory). It stays true: nothing this object computes afterwards counts.
  bool failed() const { return failed_; }

 private:
  struct State;
  static void destroy(State* state);  // per system, where State is complete
  void start();
  State* state_ = nullptr;
  bool failed_ = false;
};

// The digest of `file`'s whole content, read in pieces of 1 MiB from its start to the size it
// has when the call begins. Errors: std::errc::bad_file_descriptor for a file that is not open,
// std::errc::io_error when a read brings fewer bytes than asked (the file failed or ended early)
// or the file holds bytes past that size (it grew meanwhile), std::errc::not_enough_memory when the
// read buffer cannot be had, std::errc::not_supported when the hashing service fails; `digest` is
// then left as it was.
std::error_code sha256_file(const File& file, Sha256Digest& digest);

// The end of a sum of `file`'s `size` bytes read into `hash`: the checks of sha256_file (the
// hashing service did not fail, the file holds nothing past `size`), then its digest into
// `digest`.
std::error_code finish_file_sum(const File& file, std::uint64_t size, Sha256& hash,
                                Sha256Digest& digest);

// 64 lower-case hex digits.
std::string to_hex(const Sha256Digest& digest);
// Reads exactly 64 hex digits (either case, nothing around them); `digest` is left as it was
// when `text` is anything else.
bool from_hex(std::string_view text, Sha256Digest& digest);

}  // namespace kit
