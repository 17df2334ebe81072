/*
 * Answers two sign-in requests of the page: one runs the browser sign-in and replies with its
 * text, the other returns the bridge account's password for the verified Discord user.
 */
#include "social/social_commands.h"

#include "platform/params.h"
#include "platform/runtime.h"
#include "social/bridge_secret.h"
#include "social/oauth_loopback.h"

namespace pelko::social {

asio::awaitable<void> start_supabase_oauth_loopback(platform::CommandCall& call) {
  platform::Params params(call);
  auto auth_url = params.required<std::string>("authUrl");
  auto job = [auth_url = std::move(auth_url)] { return run_oauth_loopback(auth_url); };  // named: g++ 12
  try {
    // The sign-in blocks its thread, by default for up to about 150 seconds, so it runs apart from
    // this coroutine; the job owns its copy of the address.
    auto result = co_await platform::run_blocking(std::move(job));
    if (result.ok) {
      platform::reply_json(call, nlohmann::json(result.text));
    } else {
      platform::reply_error(call, std::move(result.text));
    }
  } catch (const platform::JoinError& failure) {
    platform::reply_error(call, failure.what());
  }
}

platform::CommandReply social_bridge_password(const discord::DiscordShared* discord) {
  // A null `discord` and a user not yet verified both give an empty id, and so the same error. The
  // id never comes from the page.
  const auto discord_id = discord ? discord->verified_user_id->copy() : std::string();
  if (discord_id.empty()) return platform::CommandReply::error("Sign in with Discord first.");
  const auto file = bridge_secret_file();
  if (!file) return platform::CommandReply::error("No settings folder for the social bridge key.");
  auto secret = BridgeSecret::load_or_create(*file);
  if (auto* error = std::get_if<std::string>(&secret)) return platform::CommandReply::error(*error);
  nlohmann::ordered_json reply = {{"discordId", discord_id},
                                  {"password", std::get<BridgeSecret>(secret).password_for(discord_id)}};
  return platform::CommandReply::json(reply.dump());
}

}  // namespace pelko::social
