// SHA-256 on OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <stdexcept>

#include "platform/sha256.h"

namespace pelko::platform {

struct Sha256::Impl {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  Impl() {
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
      // The destructor does not run when the constructor throws, so the context is freed here;
      // freeing a null context does nothing.
      EVP_MD_CTX_free(context);
      throw std::runtime_error("SHA-256 is not available");
    }
  }
  ~Impl() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  // An empty span may hold a null pointer, so it is kept from OpenSSL; adding no bytes leaves the
  // digest as it was.
  if (!data.empty()) EVP_DigestUpdate(impl_->context, data.data(), data.size());
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(impl_->context, digest.data(), &length);
  // Starts a new digest on the same context, so the object can take the next message right after
  // finish.
  EVP_DigestInit_ex(impl_->context, EVP_sha256(), nullptr);
  return digest;
}

std::string Sha256::finish_hex() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (const std::uint8_t byte : finish()) {
    // High half first: the byte 0xA7 becomes "a7", so 32 bytes give 64 characters.
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0f];
  }
  return hex;
}

}  // namespace pelko::platform
