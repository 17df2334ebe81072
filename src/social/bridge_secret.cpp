#include "social/bridge_secret.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

#include "platform/private_file.h"

namespace pelko::social {

std::optional<std::filesystem::path> bridge_secret_file() {
  auto folder = platform::program_config_folder();
  if (!folder) return std::nullopt;
  return *folder / "social-bridge.key";
}

std::variant<BridgeSecret, std::string> BridgeSecret::load_or_create(const std::filesystem::path& file) {
  if (auto stored = platform::read_private_file(file)) {
    if (stored->size() != kBridgeSecretSize) return "The social bridge key " + file.string() + " is damaged.";
    return BridgeSecret(std::move(*stored));
  }
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return "The social bridge key " + file.string() + " cannot be read.";
  std::string key(kBridgeSecretSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return std::string("No random bytes for the social bridge key.");
  }
  if (auto error = platform::write_private_file(file, key)) {
    return "Failed storing the social bridge key: " + *error;
  }
  return BridgeSecret(std::move(key));
}

std::string BridgeSecret::password_for(std::string_view discord_id) const {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(discord_id.data()),
       discord_id.size(), digest.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace pelko::social
