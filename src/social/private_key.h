#pragma once
// Keys of this installation that only its user can read (the Discord bridge's secret, the local
// social backend's request key): random bytes made the first time a key is asked for and kept in a
// file of mode 0600 from then on. A file that holds something else is never replaced, as whatever
// the key opened would be lost with it.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace pelko::social {

struct PrivateKey {
  // How the key's random bytes are kept and handed out: as they are, or as lower-case hex text
  // (for readers that take text).
  enum class Form { Bytes, Hex };

  std::string value;

  // Reads the key of `size` random bytes in `form` from `file`, or makes and stores one when the
  // file is missing. The error text, beginning with `name` ("The social bridge key"), when the
  // file cannot be read or holds something else, or when a new key cannot be stored.
  static std::variant<PrivateKey, std::string> load_or_create(const std::filesystem::path& file, std::size_t size,
                                                              Form form, std::string_view name);
};

// `bytes` as lower-case hex text.
std::string hex_text(std::string_view bytes);

}  // namespace pelko::social
