#pragma once
// The password of a social account made from the program's own Discord sign-in (a "bridge"
// account, for backends without a Discord provider). It is HMAC-SHA256 of the Discord id under
// a secret of this installation: 32 random bytes in a file only the user can read, never logged
// or sent anywhere. A public id alone therefore opens nobody's account, and a bridge account
// opens only from the installation that made it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pelko::social {

inline constexpr std::size_t kBridgeSecretSize = 32;

// "{program config folder}/social-bridge.key"; none when no home folder is known.
std::optional<std::filesystem::path> bridge_secret_file();

class BridgeSecret {
 public:
  // Reads the secret, or makes and stores a new one when the file is missing. The error text
  // when it cannot be stored, or when the file holds something else (it is never replaced, as
  // that would lock the user out of the accounts it made).
  static std::variant<BridgeSecret, std::string> load_or_create(const std::filesystem::path& file);

  // Lower-case hex of HMAC-SHA256(secret, discord_id).
  std::string password_for(std::string_view discord_id) const;

 private:
  explicit BridgeSecret(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace pelko::social
