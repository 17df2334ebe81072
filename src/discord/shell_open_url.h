#pragma once
// Opening a web or Discord link with the user's default application.

#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace pelko::discord {

// Trims the white space around `url` and opens it when it begins with "https://", "http://" or
// "discord://" (case-sensitive) and holds no control character. Returns none on success, else the
// error text: "Unsupported URL scheme" without starting anything, or "Failed to open browser URL
// (ShellExecuteW code {})" with the opener's failure code (see platform/shell_execute.h for how
// start failures map to codes). Does not wait for the browser.
std::optional<std::string> shell_open_url(
    std::string_view url, platform::ProcessStarter& starter = platform::system_process_starter());

// Opens a friend's profile in the Discord client ("discord://-/users/{id}") when the trimmed id is
// all ASCII digits, else the client's direct messages ("discord://-/channels/@me").
std::optional<std::string> open_discord_invite(
    std::optional<std::string_view> user_id, platform::ProcessStarter& starter = platform::system_process_starter());

}  // namespace pelko::discord
