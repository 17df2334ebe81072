#include "social/social_commands.h"

#include "platform/params.h"
#include "platform/runtime.h"
#include "social/oauth_loopback.h"

namespace pelko::social {

asio::awaitable<void> start_supabase_oauth_loopback(platform::CommandCall& call) {
  platform::Params params(call);
  auto auth_url = params.required<std::string>("authUrl");
  auto job = [auth_url = std::move(auth_url)] { return run_oauth_loopback(auth_url); };  // named: g++ 12
  try {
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

}  // namespace pelko::social
