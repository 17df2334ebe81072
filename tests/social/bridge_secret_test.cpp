// The bridge account's password: stable per installation, different elsewhere, kept private.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "discord/discord.h"
#include "platform/headless_shell.h"
#include "social/bridge_secret.h"
#include "social/social_commands.h"
#include "temp_dir.h"

namespace {

using pelko::social::BridgeSecret;

std::string password(const std::filesystem::path& file, std::string_view id) {
  auto secret = BridgeSecret::load_or_create(file);
  EXPECT_TRUE(std::holds_alternative<BridgeSecret>(secret)) << std::get<std::string>(secret);
  return std::get<BridgeSecret>(secret).password_for(id);
}

TEST(BridgeSecret, SamePasswordAfterARestartAnotherElsewhere) {
  pelko::testing::TempDir dir;
  const auto file = dir / "config" / "Pelko" / "social-bridge.key";
  const auto first = password(file, "80351110224678912");
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(password(file, "80351110224678912"), first);
  EXPECT_NE(password(file, "80351110224678913"), first);
  EXPECT_NE(password(dir / "other" / "Pelko" / "social-bridge.key", "80351110224678912"), first);

  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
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
  std::ofstream(file) << "short";
  auto secret = BridgeSecret::load_or_create(file);
  ASSERT_TRUE(std::holds_alternative<std::string>(secret));
  EXPECT_EQ(std::get<std::string>(secret), "The social bridge key " + file.string() + " is damaged.");
  EXPECT_EQ(std::filesystem::file_size(file), 5u);
}

TEST(BridgeSecret, TheOperationAnswersOnlyForAVerifiedSignIn) {
  pelko::testing::TempDir dir;
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  pelko::platform::AppHandle app(std::make_shared<pelko::platform::HeadlessShell>());
  auto discord = std::make_shared<pelko::discord::DiscordShared>(
      std::make_shared<pelko::discord::DiscordShared::CommandChannel>());
  app.manage(discord);
  // A user the page wrote into the settings is not a verified sign-in.
  discord->config->write([](pelko::discord::DiscordConfig& config) {
    config.oauth_user = pelko::discord::DiscordUserProfile{"42", "someone", std::nullopt, std::nullopt};
  });
  auto refused = pelko::social::social_bridge_password(app);
  EXPECT_EQ(refused.kind, pelko::platform::CommandReply::Kind::Error);
  EXPECT_EQ(refused.text, "Sign in with Discord first.");

  discord->verified_user_id->write([](std::string& id) { id = "80351110224678912"; });
  auto answer = pelko::social::social_bridge_password(app);
  ASSERT_EQ(answer.kind, pelko::platform::CommandReply::Kind::Json) << answer.text;
  const auto json = nlohmann::json::parse(answer.text);
  EXPECT_EQ(json["discordId"], "80351110224678912");
  EXPECT_EQ(json["password"], password(dir / "config" / "Pelko" / "social-bridge.key", "80351110224678912"));
  app.release_states();
}

}  // namespace
