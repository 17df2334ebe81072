/*
 * Checks which links are passed to xdg-open and what the caller gets back. A recording starter
 * takes the place of real process starts, so nothing opens on the machine running the tests and
 * the exact command can be compared. Both functions return an empty optional on success and an
 * error text otherwise.
 */
#include "discord/shell_open_url.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fake/process/recording_process_starter.h"

namespace pelko::discord {
namespace {

using Starter = platform::fake::RecordingProcessStarter;

TEST(ShellOpenUrl, OpensOnlyWebAndDiscordLinksTrimmed) {
  const struct {
    const char* url;
    const char* opened;  // null: refused without starting anything
  } cases[] = {
      {"https://example.org/a?b=c", "https://example.org/a?b=c"},
      {"  \thttps://example.org \n", "https://example.org"},
      {"\xC2\xA0http://x\xE3\x80\x80", "http://x"},  // Unicode spaces around it
      {"http://", "http://"},
      {"discord://-/users/123", "discord://-/users/123"},
      {"discord:-/users/123", nullptr},
      {"HTTPS://example.org", nullptr},
      {"  file:///etc/passwd ", nullptr},
      {"mailto:a@b.c", nullptr},
      {"example.org", nullptr},
      {"javascript:alert(1)", nullptr},
      {"", nullptr},
      {" \t ", nullptr},
      {"x https://example.org", nullptr},
      {"https://example.org/a\nb", nullptr},
      {"https://example.org/\x1b[2J", nullptr},
      {"discord://-/users/1\x7f", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Starter starter;
    const auto result = shell_open_url(c.url, starter);
    if (c.opened == nullptr) {
      EXPECT_EQ(result, "Unsupported URL scheme");
      // A refusal must come before any process is started, not just be reported.
      EXPECT_TRUE(starter.starts().empty());
    } else {
      EXPECT_EQ(result, std::nullopt);
      const std::vector<Starter::Start> expected = {{"xdg-open", {c.opened}}};
      EXPECT_EQ(starter.starts(), expected);
    }
  }
}

TEST(ShellOpenUrl, ReportsAFailedStartWithItsCode) {
  Starter starter;
  // ENOENT is 2 on Linux, which is the code the text ends with.
  starter.fail_with(ENOENT);
  EXPECT_EQ(shell_open_url("https://example.org", starter),
            "Failed to open browser URL (ShellExecuteW code 2)");
}

// A profile opens when the trimmed id consists of digits. With "42a", a blank or no id, the direct
// messages open instead, and the call still succeeds.
TEST(OpenDiscordInvite, OpensAFriendsProfileOrTheDirectMessages) {
  const struct {
    std::optional<std::string_view> id;
    const char* opened;
  } cases[] = {
      {" 4242 ", "discord://-/users/4242"},  {"42a", "discord://-/channels/@me"},
      {"", "discord://-/channels/@me"},      {"   ", "discord://-/channels/@me"},
      {std::nullopt, "discord://-/channels/@me"},
  };
  for (const auto& c : cases) {
    Starter starter;
    EXPECT_EQ(open_discord_invite(c.id, starter), std::nullopt);
    const std::vector<Starter::Start> expected = {{"xdg-open", {c.opened}}};
    EXPECT_EQ(starter.starts(), expected);
  }
}

}  // namespace
}  // namespace pelko::discord
