#pragma once
// Asking Discord's user API whose access token a sign-in produced.

#include <string>
#include <string_view>
#include <variant>

#include "discord/discord.h"
#include "platform/program_runner.h"

namespace pelko::discord {

// Runs the system's curl against {api_base}/api/v10/users/@me with the trimmed token as a bearer
// credential and reads the reply as a Discord user. The Authorization header goes to curl on its
// standard input, never on its command line, where every local user could read it. Returns the
// profile or one of the error texts: "Failed to reach Discord API: …", "Discord API request
// failed: …", "Invalid Discord profile response: …", "Discord authorization rejected: …",
// "Discord API returned an incomplete user profile". None of them carries the token.
std::variant<DiscordUserProfile, std::string> fetch_discord_profile(
    std::string_view token, std::string_view api_base,
    platform::ProgramRunner& runner = platform::system_program_runner());

}  // namespace pelko::discord
