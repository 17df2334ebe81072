/*
 * Derives an account password from a key file and a Discord id, storing no password: the same key
 * and id give the same result each time. Changing the key, the hash or the text form would change
 * the password of every existing bridge account.
 */
#include "social/bridge_secret.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "platform/private_file.h"
#include "social/private_key.h"

namespace pelko::social {

std::optional<std::filesystem::path> bridge_secret_file() {
  auto folder = platform::program_config_folder();
  if (!folder) return std::nullopt;
  return *folder / "social-bridge.key";
}

std::variant<BridgeSecret, std::string> BridgeSecret::load_or_create(const std::filesystem::path& file) {
  auto key = PrivateKey::load_or_create(file, kBridgeSecretSize, PrivateKey::Form::Bytes, "The social bridge key");
  if (auto* failure = std::get_if<std::string>(&key)) return std::move(*failure);
  return BridgeSecret(std::move(std::get<PrivateKey>(key).value));
}

std::string BridgeSecret::password_for(std::string_view discord_id) const {
  // The buffer fits the largest digest; SHA-256 fills 32 bytes, and length keeps the unused rest
  // out of the 64 hex characters.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(discord_id.data()),
       discord_id.size(), digest.data(), &length);
  return hex_text({reinterpret_cast<const char*>(digest.data()), length});
}

}  // namespace pelko::social
