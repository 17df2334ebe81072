// Keys of the installation: made once, as text or bytes, and the same for every copy of the program
// that asks at the same moment (a second copy started with the first one must not replace its key).
#include "social/private_key.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <latch>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace pelko::social {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string key_in(const std::filesystem::path& file, PrivateKey::Form form) {
  auto key = PrivateKey::load_or_create(file, 32, form, "The test key");
  return std::holds_alternative<PrivateKey>(key) ? std::get<PrivateKey>(key).value : "error: " + std::get<std::string>(key);
}

TEST(PrivateKey, HexKeysAreTextAndKept) {
  testing::TempDir dir;
  const auto file = dir / "Pelko" / "test.key";
  const std::string key = key_in(file, PrivateKey::Form::Hex);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_EQ(key_in(file, PrivateKey::Form::Hex), key);
  EXPECT_EQ(read_file(file), key);
  std::ofstream(file) << "zz";
  EXPECT_EQ(key_in(file, PrivateKey::Form::Hex), "error: The test key " + file.string() + " is damaged.");
  EXPECT_EQ(read_file(file), "zz");
}

TEST(PrivateKey, CopiesAskingAtOnceGetOneKey) {
  constexpr int kRounds = 20;
  constexpr int kCopies = 8;
  for (int round = 0; round < kRounds; ++round) {
    testing::TempDir dir;
    const auto file = dir / "Pelko" / "test.key";
    std::latch start(kCopies);
    std::vector<std::string> keys(kCopies);
    std::vector<std::thread> copies;
    for (int i = 0; i < kCopies; ++i) {
      copies.emplace_back([&, i] {
        start.arrive_and_wait();
        keys[i] = key_in(file, PrivateKey::Form::Hex);
      });
    }
    for (auto& copy : copies) copy.join();
    for (const auto& key : keys) ASSERT_EQ(key, read_file(file)) << "round " << round;
  }
}

}  // namespace
}  // namespace pelko::social
