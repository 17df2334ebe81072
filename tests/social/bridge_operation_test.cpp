// The bridge account's password as the program gives it to the main page, through the real
// start-up's state and the real commands: refused until a Discord sign-in is checked with the user
// API (a stand-in browser and API on loopback), given after it, given again after a restart
// without a new sign-in, and refused after a sign-out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/command_table.h"
#include "app/startup.h"
#include "fake_discord_web.h"
#include "platform/headless_shell.h"
#include "social/bridge_secret.h"
#include "social_backend.h"
#include "temp_dir.h"
#include "tls_server.h"

namespace {

using namespace pelko;
using platform::CommandReply;

constexpr const char* kDiscordId = "80351110224678912";  // the stand-in API's user

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One start of the program on the headless shell, as the desktop shell starts it.
struct ProgramRun {
  std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app{shell};

  ProgramRun() { app::setup(app, updater::LaunchMode::SkipUpdate); }
  ~ProgramRun() { app.release_states(); }

  // The password operation answers at once.
  CommandReply bridge_password() {
    CommandReply answer = CommandReply::error("no answer");
    platform::ReplyHandle reply([&answer](CommandReply given) { answer = std::move(given); });
    if (!app::run_app_operation(app, "main", "app.social_bridge_password", "{}", reply)) {
      return CommandReply::error("no such operation");
    }
    return answer;
  }
  CommandReply call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return app::invoke_command(app, name, args.dump());
  }
};

class BridgeOperation : public ::testing::Test {
 protected:
  // The sign-in's port is fixed: a network of this test's own keeps other runs on the machine off
  // it (where the system allows one; else the tests' shared lock keeps this build's apart).
  static void SetUpTestSuite() {
    std::string why;
    pelko::testing::enter_private_network(&why);
  }

  BridgeOperation() : api_(pelko::testing::write_handler(dir_, pelko::testing::kFakeDiscordApi)) {
    api_.trust_in_curl();
    pelko::testing::write_fake_discord_browser(dir_ / "bin", dir_ / "curl-argv");
    std::filesystem::create_directories(dir_ / "run");  // no Discord client to talk to
    set("PATH", (dir_ / "bin").string() + ":" + path_);
    set("XDG_CONFIG_HOME", (dir_ / "config").string());
    set("XDG_RUNTIME_DIR", (dir_ / "run").string());
    set("FAKE_BROWSER_LOG", (dir_ / "browser-log").string());
    set("FAKE_BROWSER_MODE", "token");
    set("PELKO_TEST_AUTOMATION", "1");
    set("PELKO_DISCORD_LOOPBACK_PORT", std::to_string(api_.port()));
  }
  ~BridgeOperation() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::string expected_password() {
    auto secret = social::BridgeSecret::load_or_create(dir_ / "config" / "Pelko" / "social-bridge.key");
    return std::get<social::BridgeSecret>(secret).password_for(kDiscordId);
  }

  std::string path_ = std::getenv("PATH");
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  pelko::testing::TempDir dir_;
  pelko::testing::TlsServer api_;
};

TEST_F(BridgeOperation, GivenForTheCheckedSignInAndAgainAfterARestartUntilTheSignOut) {
  {
    ProgramRun run;
    // A user the page wrote into the settings is no checked sign-in.
    const nlohmann::json config = {{"client_id", "123"},
                                   {"oauth_user", {{"id", "42"}, {"username", "someone"}}}};
    ASSERT_EQ(run.call("update_discord_config", {{"config", config}}).kind, CommandReply::Kind::Json);
    const auto refused = run.bridge_password();
    EXPECT_EQ(refused.kind, CommandReply::Kind::Error);
    EXPECT_EQ(refused.text, "Sign in with Discord first.");

    const auto login = run.call("login_with_discord");
    ASSERT_EQ(login.kind, CommandReply::Kind::Json) << login.text;
    EXPECT_EQ(nlohmann::json::parse(login.text)["user_profile"]["id"], kDiscordId);
    const auto answer = run.bridge_password();
    ASSERT_EQ(answer.kind, CommandReply::Kind::Json) << answer.text;
    EXPECT_EQ(nlohmann::json::parse(answer.text),
              nlohmann::json({{"discordId", kDiscordId}, {"password", expected_password()}}));
  }
  // The checked user is kept beside the token, for the user alone.
  const auto kept = dir_ / "config" / "Pelko" / "discord-user-id";
  EXPECT_EQ(read_text(kept), kDiscordId);
  struct stat info {};
  ASSERT_EQ(::stat(kept.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  {
    ProgramRun restarted;  // no sign-in in this run
    const auto answer = restarted.bridge_password();
    ASSERT_EQ(answer.kind, CommandReply::Kind::Json) << answer.text;
    EXPECT_EQ(nlohmann::json::parse(answer.text)["password"], expected_password());
    EXPECT_EQ(restarted.call("disconnect_discord").kind, CommandReply::Kind::Json);
    EXPECT_EQ(restarted.bridge_password().text, "Sign in with Discord first.");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  {
    ProgramRun after_sign_out;
    EXPECT_EQ(after_sign_out.bridge_password().text, "Sign in with Discord first.");
  }
  // One browser sign-in in all: the callback page and the completion.
  EXPECT_EQ(read_text(dir_ / "browser-log"), "GET /callback#access_token=ignored 200\nPOST /complete 200\n");
}

}  // namespace
