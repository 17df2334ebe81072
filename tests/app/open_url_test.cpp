/*
 * Sends open_external_url through the command table on a headless shell, so the lookup of the
 * name, the reading of the arguments and the start of the opener are tested as one path. The tests
 * look at error replies: a refused scheme, an unusable argument, an unknown name and an opener
 * that cannot be started.
 */
#include "app/open_url.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/command_table.h"
#include "platform/headless_shell.h"

namespace pelko::app {
namespace {

using platform::CommandReply;

CommandReply call(const std::string& name, const std::string& payload) {
  const platform::AppHandle app(std::make_shared<platform::HeadlessShell>());
  return invoke_command(app, name, payload);
}

TEST(OpenExternalUrl, RefusesOtherSchemesAndBadArguments) {
  for (const char* payload :
       {R"({"url":"  file:///etc/passwd "})", R"({"url":"HTTPS://x"})", R"({"url":""})"}) {
    const auto reply = call("open_external_url", payload);
    EXPECT_EQ(reply.kind, CommandReply::Kind::Error) << payload;
    EXPECT_EQ(reply.text, "Unsupported URL scheme") << payload;
  }
  // Without a text under exactly "url" the command fails earlier, with an error that names the
  // argument.
  for (const char* payload : {"{}", R"({"url":null})", R"({"url":5})", R"({"URL":"https://x"})"}) {
    const auto reply = call("open_external_url", payload);
    EXPECT_EQ(reply.kind, CommandReply::Kind::Error) << payload;
    EXPECT_NE(reply.text.find("url"), std::string::npos) << reply.text;
  }
  EXPECT_EQ(call("Open_external_url", "{}").text,
            platform::unknown_command_text("Open_external_url"));
}

TEST(OpenExternalUrl, ReportsAnOpenerThatCannotStart) {
  const char* old_path = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = old_path ? old_path : "";
  setenv("PATH", "/nonexistent", 1);  // no xdg-open to be found: nothing can open a browser
  // The spaces around the URL are no obstacle: the reply below is about the opener, not the
  // scheme.
  const auto reply = call("open_external_url", R"({"url":" https://example.org "})");
  // Put back before the checks, so the tests that follow find their programs again.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(reply.kind, CommandReply::Kind::Error);
  EXPECT_EQ(reply.text, "Failed to open browser URL (ShellExecuteW code 2)");
}

}  // namespace
}  // namespace pelko::app
