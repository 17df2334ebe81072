#pragma once
// A SHA-256 digest fed piece by piece.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace pelko::platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> data);
  // Finishes the digest; the object then starts over empty.
  std::array<std::uint8_t, 32> finish();
  // finish() written as 64 lower-case hexadecimal digits.
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelko::platform
