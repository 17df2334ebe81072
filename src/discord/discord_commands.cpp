/*
 * Answers the pages' Discord commands: reading and replacing the settings, status, activity,
 * sign-in, disconnect, reconnect and friend invites. Each handler but the invite takes the shared
 * Discord object from the "overlay" state and leaves the real work to the functions on that
 * object. The quick commands reply within the call, while the coroutines move their work to the
 * blocking pool and reply once it is done. A settings update or a successful account command also
 * sends the new overlay state to the pages before its reply.
 */
#include "discord/discord_commands.h"

#include "discord/shell_open_url.h"
#include "discord/sign_in.h"
#include "overlay/overlay.h"
#include "platform/params.h"
#include "platform/runtime.h"

namespace pelko::discord {

namespace {

// The snapshot is taken at the moment of the call, so callers make their change first.
void emit_overlay_state(const platform::AppHandle& app, const overlay::OverlayShared& overlay) {
  overlay::emit_overlay_state(app, overlay::overlay_state_snapshot(overlay, app));
}

// The frame of the account commands: the work runs on the blocking pool with its own reference
// to the shared object; a status result is announced to every page, then replied.
template <class Work>
asio::awaitable<void> account_command(platform::CommandCall& call, Work work) {
  platform::Params params(call);
  auto overlay = params.state<overlay::OverlayShared>("overlay");
  // The job is named before the co_await: g++ 12 mishandles a temporary lambda there that
  // captures, and the shared object's reference count comes out wrong.
  auto job = [shared = overlay->discord, work]() -> std::variant<DiscordStatus, std::string> { return work(*shared); };
  // `call` is held by reference across this wait, so it must outlive the coroutine.
  std::variant<DiscordStatus, std::string> result = co_await platform::run_blocking(std::move(job));
  // A string is the error text: only the caller gets it, and no state is announced.
  if (auto* error = std::get_if<std::string>(&result)) {
    platform::reply_error(call, std::move(*error));
    co_return;
  }
  emit_overlay_state(call.app, *overlay);
  platform::reply_json(call, std::get<DiscordStatus>(result));
}

}  // namespace

void get_discord_config(platform::CommandCall& call) {
  platform::Params params(call);
  auto overlay = params.state<overlay::OverlayShared>("overlay");
  auto config = overlay->discord->config->copy();
  // A page can send this copy back unchanged: discord_apply_config takes the empty token as "keep
  // the stored one".
  config.access_token.clear();  // the token stays on this side
  platform::reply_json(call, config);
}

void update_discord_config(platform::CommandCall& call) {
  platform::Params params(call);
  auto overlay = params.state<overlay::OverlayShared>("overlay");
  // A key the page leaves out falls back to its default, not to the stored value: without
  // rpc_show_idle, a stored false becomes true.
  auto config = params.required<DiscordConfig>("config");
  discord_apply_config(*overlay->discord, std::move(config));
  emit_overlay_state(call.app, *overlay);
  platform::reply_null(call);
}

void get_discord_status(platform::CommandCall& call) {
  platform::Params params(call);
  auto overlay = params.state<overlay::OverlayShared>("overlay");
  platform::reply_json(call, discord_status_snapshot(*overlay->discord, ""));
}

void set_discord_activity_context(platform::CommandCall& call) {
  platform::Params params(call);
  auto overlay = params.state<overlay::OverlayShared>("overlay");
  auto mode = params.required<std::string>("mode");
  auto project = params.optional<std::string>("editorProject");
  // The null reply doesn't show whether the mode was stored: while the engine is "recording", a
  // page's "idle" is dropped.
  discord_set_activity_context(*overlay->discord, std::move(mode), std::move(project));
  platform::reply_null(call);
}

asio::awaitable<void> login_with_discord(platform::CommandCall& call) {
  co_await account_command(call, [](DiscordShared& shared) { return discord_oauth_login(shared); });
}

asio::awaitable<void> disconnect_discord(platform::CommandCall& call) {
  co_await account_command(call, [](DiscordShared& shared) -> std::variant<DiscordStatus, std::string> {
    return discord_disconnect(shared);
  });
}

asio::awaitable<void> sync_discord_ipc(platform::CommandCall& call) {
  co_await account_command(call, [](DiscordShared& shared) -> std::variant<DiscordStatus, std::string> {
    return discord_reconnect_snapshot(shared);
  });
}

asio::awaitable<void> invite_discord_friend(platform::CommandCall& call) {
  platform::Params params(call);
  auto user_id = params.optional<std::string>("userId");
  auto job = [user_id = std::move(user_id)] { return open_discord_invite(user_id); };  // named: see above
  auto error = co_await platform::run_blocking(std::move(job));
  // A value here is the error text; none means success.
  if (error) {
    platform::reply_error(call, std::move(*error));
  } else {
    platform::reply_null(call);
  }
}

}  // namespace pelko::discord
