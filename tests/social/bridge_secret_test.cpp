// The bridge account's password: stable per installation, different elsewhere, kept private.
// How the running program gives it out: bridge_operation_test.cpp.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "social/bridge_secret.h"
#include "temp_dir.h"

namespace {

using pelko::social::BridgeSecret;

// Checks that a bridge password depends on both the key file and the user id, and that a damaged
// key file is reported and left as it is. The helper loads the key from disk at each call, so two
// calls on one file act like two runs of the program. If loading gives an error text instead,
// std::get throws and the test fails.
std::string password(const std::filesystem::path& file, std::string_view id) {
  auto secret = BridgeSecret::load_or_create(file);
  EXPECT_TRUE(std::holds_alternative<BridgeSecret>(secret)) << std::get<std::string>(secret);
  return std::get<BridgeSecret>(secret).password_for(id);
}

TEST(BridgeSecret, SamePasswordAfterARestartAnotherElsewhere) {
  pelko::testing::TempDir dir;
  // The folders are not made here; load_or_create has to make them along with the key.
  const auto file = dir / "config" / "Pelko" / "social-bridge.key";
  const auto first = password(file, "80351110224678912");
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(password(file, "80351110224678912"), first);
  // The ids differ only in their last digit.
  EXPECT_NE(password(file, "80351110224678913"), first);
  EXPECT_NE(password(dir / "other" / "Pelko" / "social-bridge.key", "80351110224678912"), first);

  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::file_size(file), pelko::social::kBridgeSecretSize);
  // The key is not the password's text and not printable hex of it.
  std::ifstream in(file, std::ios::binary);
  const std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(first.find(key), std::string::npos);
}

TEST(BridgeSecret, ADamagedKeyIsReportedAndKept) {
  pelko::testing::TempDir dir;
  const auto file = dir / "social-bridge.key";
  // The temporary stream closes at the end of this statement, so the five bytes are on disk before
  // the load.
  std::ofstream(file) << "short";
  auto secret = BridgeSecret::load_or_create(file);
  ASSERT_TRUE(std::holds_alternative<std::string>(secret));
  EXPECT_EQ(std::get<std::string>(secret), "The social bridge key " + file.string() + " is damaged.");
  // Still five bytes: a new key written over it would change every password derived from it.
  EXPECT_EQ(std::filesystem::file_size(file), 5u);
}

}  // namespace
