// SHA-256 on Windows: the CNG hashing primitives of bcrypt.dll.
#include <windows.h>
// bcrypt.h needs the types windows.h declares.
#include <bcrypt.h>

#include <memory>
#include <new>

#include "common/platform/sha256.h"

namespace kit {

// State owns the algorithm provider, the hash made from it and the memory that hash lives in; the
// destructor destroys the hash before closing its provider.
struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::unique_ptr<UCHAR[]> hash_object;  // the memory CNG keeps the running hash in
  ULONG hash_object_size = 0;

  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

namespace {
bool succeeded(NTSTATUS status) {
  return status >= 0;
}
}  // namespace

// Each failing step sets failed_ and returns before start is reached, and start itself returns at
// once once failed_ is set.
Sha256::Sha256() : state_(new (std::nothrow) State) {
  if (state_ == nullptr || !succeeded(BCryptOpenAlgorithmProvider(
                               &state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    failed_ = true;
    return;
  }
  DWORD size = 0;
  ULONG written = 0;
  // A property read that writes anything but a full DWORD counts as a failure.
  if (!succeeded(BCryptGetProperty(state_->algorithm, BCRYPT_OBJECT_LENGTH,
                                   reinterpret_cast<PUCHAR>(&size), sizeof size, &written, 0)) ||
      written != sizeof size) {
    failed_ = true;
    return;
  }
  // A reported length of 0 still gets a one-byte buffer, so a null pointer here can only mean the
  // allocation failed; the recorded size stays 0.
  state_->hash_object.reset(new (std::nothrow) UCHAR[size == 0 ? 1 : size]);
  state_->hash_object_size = size;
  if (!state_->hash_object) {
    failed_ = true;
    return;
  }
  start();
}

void Sha256::destroy(State* state) {
  delete state;
}

// The object memory and provider are reused; any previous hash is destroyed first, since the new
// one is built in the same memory.
void Sha256::start() {
  if (failed_) return;
  if (state_->hash != nullptr) {
    BCryptDestroyHash(state_->hash);
    state_->hash = nullptr;
  }
  if (!succeeded(BCryptCreateHash(state_->algorithm, &state_->hash, state_->hash_object.get(),
                                  state_->hash_object_size, nullptr, 0, 0))) {
    state_->hash = nullptr;
    failed_ = true;
  }
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // BCryptHashData takes a 32-bit count.
  constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
  while (!failed_ && !bytes.empty()) {
    // For example, 3 GiB of input goes as three pieces of 1 GiB, each fitting the ULONG count.
    const std::size_t piece = bytes.size() < kMaxPiece ? bytes.size() : kMaxPiece;
    if (!succeeded(BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data()),
                                  static_cast<ULONG>(piece), 0))) {
      // The loop then ends on failed_, and the remaining bytes are dropped.
      failed_ = true;
    }
    bytes = bytes.subspan(piece);
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  if (!failed_ && !succeeded(BCryptFinishHash(state_->hash, digest.data(),
                                              static_cast<ULONG>(digest.size()), 0))) {
    failed_ = true;
  }
  if (failed_) return {};
  // On success a new hash is created so that the next update starts over.
  start();
  return digest;
}

}  // namespace kit
