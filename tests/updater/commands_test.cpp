// The updater's and installer's page commands through the application's dispatcher.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "platform/headless_shell.h"
#include "temp_dir.h"

namespace pelko::updater {
namespace {

using platform::CommandReply;

// Each test gets a new fixture, so a fresh home folder and a shell with no events yet.
class UpdaterCommands : public ::testing::Test {
 protected:
  // Runs after the members are built, so app_ exists before the variables change. They stay set in
  // the process until the next test overwrites them.
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
  }
  CommandReply invoke(const std::string& name, std::string payload = "") {
    return app::invoke_command(app_, name, payload);
  }

  testing::TempDir home_;
  // Declared before app_, whose initializer takes it; the tests keep it to read the events and
  // exit code that commands leave behind.
  std::shared_ptr<platform::HeadlessShell> shell_ = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app_{shell_};
};

TEST_F(UpdaterCommands, VersionAndInstallerInfo) {
  EXPECT_EQ(invoke("updater_get_version").text, "\"0.2.3\"");
  const std::string folder = (home_ / "data" / "Pelko").string();
  // The reply is compared as text, so key order counts: plain json would sort the keys and put
  // already_installed first.
  EXPECT_EQ(invoke("get_installer_info").text,
            nlohmann::ordered_json({{"version", "0.2.3"}, {"install_dir", folder}, {"already_installed", false},
                                    {"update_note", nullptr}})
                .dump());
  std::filesystem::create_directories(folder);
  // The temporary stream closes at the end of this statement, so the file is there for the next
  // call; its single byte shows that presence is enough.
  std::ofstream(folder + "/pelko") << "x";
  EXPECT_NE(invoke("get_installer_info").text.find("\"already_installed\":true"), std::string::npos);
}

TEST_F(UpdaterCommands, ACheckWithoutAnUpdateServerRepliesOffline) {
  const auto reply = invoke("updater_check_and_run");
  // Being offline is a normal JSON reply, not an error.
  ASSERT_EQ(reply.kind, CommandReply::Kind::Json) << reply.text;
  EXPECT_EQ(reply.text, R"({"updated":false,"current_version":"0.2.3","latest_version":"0.2.3","status":"offline"})");
  ASSERT_EQ(shell_->events().size(), 2u);
  EXPECT_EQ(shell_->events()[0].name, "updater://progress");
  EXPECT_FALSE(shell_->exit_code());
}

TEST_F(UpdaterCommands, InstallerArgumentsAreCheckedBeforeItRuns) {
  // In turn: no options at all, a string for auto_start, and an array in place of the options
  // object.
  for (const char* payload : {"{}", R"({"options":{"auto_start":"yes"}})", R"({"options":[]})"}) {
    const auto reply = invoke("run_pelko_installer", payload);
    EXPECT_EQ(reply.kind, CommandReply::Kind::Error) << payload;
    EXPECT_NE(reply.text.find("run_pelko_installer"), std::string::npos) << reply.text;
  }
  EXPECT_TRUE(shell_->events().empty());
  EXPECT_FALSE(std::filesystem::exists(home_ / "data" / "Pelko"));
}

TEST_F(UpdaterCommands, ALaunchThatCannotStartKeepsTheProgramRunning) {
  const auto reply = invoke("launch_installed_and_exit");
  EXPECT_EQ(reply.kind, CommandReply::Kind::Error);
  EXPECT_TRUE(reply.text.starts_with("Failed launching Pelko: ")) << reply.text;
  // An exit that came shortly after the reply would slip past an immediate check.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(shell_->exit_code());
}

}  // namespace
}  // namespace pelko::updater
