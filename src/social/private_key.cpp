/*
 * Hands out a random key that is kept in a file, making and storing it when the file is missing. A
 * stored key is checked for its exact form before use, and a failure comes back as text in place
 * of the key.
 */
#include "social/private_key.h"

#include <openssl/rand.h>

#include <algorithm>
#include <system_error>

#include "platform/private_file.h"

namespace pelko::social {
namespace {

bool well_formed(const std::string& stored, std::size_t size, PrivateKey::Form form) {
  if (form == PrivateKey::Form::Bytes) return stored.size() == size;
  // `size` counts random bytes, so a 32-byte key must be 64 hex characters; upper-case digits or a
  // trailing newline make it damaged.
  return stored.size() == 2 * size &&
         std::all_of(stored.begin(), stored.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string hex_text(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from giving a negative index: 0xAF becomes "af".
  for (const unsigned char byte : bytes) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xF];
  }
  return hex;
}

std::variant<PrivateKey, std::string> PrivateKey::load_or_create(const std::filesystem::path& file, std::size_t size,
                                                                 Form form, std::string_view name) {
  const std::string what = std::string(name) + " " + file.string();
  const auto stored = [&]() -> std::variant<PrivateKey, std::string> {
    auto text = platform::read_private_file(file);
    if (!text) return what + " cannot be read.";
    if (!well_formed(*text, size, form)) return what + " is damaged.";
    return PrivateKey{std::move(*text)};
  };
  std::error_code ec;
  // If the check itself fails, the file may still exist, so it is read and any error reported
  // rather than a new key being made.
  if (std::filesystem::exists(file, ec) || ec) return stored();
  std::string bytes(size, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
    return what + " cannot be made: the system gave no random bytes.";
  }
  PrivateKey key{form == Form::Hex ? hex_text(bytes) : std::move(bytes)};
  if (auto error = platform::create_private_file(file, key.value)) {
    // Another copy of the program made it meanwhile: that one is the key.
    if (std::filesystem::exists(file, ec)) return stored();
    return what + " cannot be stored: " + *error;
  }
  return key;
}

}  // namespace pelko::social
