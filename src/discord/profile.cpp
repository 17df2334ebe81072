/*
 * Asks the Discord API for the token's user through curl and returns either the parsed profile or
 * a text that says which stage failed.
 */
#include "discord/profile.h"

#include "core/text.h"

namespace pelko::discord {

std::variant<DiscordUserProfile, std::string> fetch_discord_profile(std::string_view token, std::string_view api_base,
                                                                    platform::ProgramRunner& runner) {
  platform::RunOptions options;
  // "@-" makes curl read this header from standard input, so the token does not appear among the
  // program's arguments.
  options.input = "Authorization: Bearer " + std::string(core::trim_white_space(token)) + "\n";
  // "-q" first: no ~/.curlrc can add to or change the request that carries the token.
  const std::vector<std::string> args = {
      "-q", "-sS", "--max-time", "12", "-H", "@-", "-H", "Accept: application/json",
      std::string(api_base) + "/api/v10/users/@me"};
  const auto result = runner.run("curl", args, options);
  if (!result.started()) return "Failed to reach Discord API: " + result.start_failure->text;
  if (!result.succeeded()) {
    return "Discord API request failed: " + std::string(core::trim_white_space(core::lossy_utf8(result.errors)));
  }
  core::Json reply;
  try {
    reply = core::Json::parse(core::lossy_utf8(result.output));
  } catch (const core::Json::exception& error) {
    return "Invalid Discord profile response: " + json_error_message(error);
  }
  // Without a fail option curl exits with success on an HTTP error such as 401, so a refusal
  // arrives here as a JSON object with a "message".
  if (reply.is_object()) {
    if (const auto message = reply.find("message"); message != reply.end() && message->is_string()) {
      return "Discord authorization rejected: " + message->get<std::string>();
    }
  }
  auto profile = parse_discord_user(reply);
  if (!profile) return std::string("Discord API returned an incomplete user profile");
  return std::move(*profile);
}

}  // namespace pelko::discord
