// SHA-256 on POSIX: libcrypto's message digest interface.
#include <openssl/evp.h>

#include <new>

#include "common/platform/sha256.h"

namespace kit {

// State owns the libcrypto digest context, which is released when the State is deleted through
// destroy.
struct Sha256::State {
  EVP_MD_CTX* context = nullptr;

  ~State() { EVP_MD_CTX_free(context); }
};

// If State or its context cannot be allocated, start sets failed_, so update and finish never
// dereference a null state_ or context.
Sha256::Sha256() : state_(new (std::nothrow) State) {
  if (state_ != nullptr) state_->context = EVP_MD_CTX_new();
  start();
}

void Sha256::destroy(State* state) {
  delete state;
}

void Sha256::start() {
  if (state_ == nullptr || state_->context == nullptr ||
      EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    failed_ = true;
  }
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (failed_ || bytes.empty()) return;
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) failed_ = true;
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  // A digest of any length other than 32 bytes also counts as a failure.
  if (!failed_ && (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 ||
                   length != digest.size())) {
    failed_ = true;
  }
  if (failed_) return {};
  // The same context is initialized again so the next update starts a new hash; if that fails,
  // later calls are void but this digest is still returned.
  start();
  return digest;
}

}  // namespace kit
