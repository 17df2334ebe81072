#include "discord/discord.h"

#include "core/text.h"

namespace pelko::discord {

void to_json(core::OrderedJson& json, const DiscordUserProfile& profile) {
  json = core::OrderedJson{
      {"id", profile.id},
      {"username", profile.username},
      {"global_name", core::optional_to_json(profile.global_name)},
      {"avatar_url", core::optional_to_json(profile.avatar_url)},
  };
}

void to_json(core::OrderedJson& json, const DiscordFriendEntry& entry) {
  json = core::OrderedJson{
      {"user_id", entry.user_id},
      {"display_name", entry.display_name},
      {"status", entry.status},
      {"game_name", entry.game_name},
      {"elapsed_label", entry.elapsed_label},
      {"streak_label", core::optional_to_json(entry.streak_label)},
  };
}

void to_json(core::OrderedJson& json, const DiscordStatus& status) {
  const auto profile =
      status.user_profile ? core::OrderedJson(*status.user_profile) : core::OrderedJson(nullptr);
  const auto started =
      status.rpc_started_at ? core::OrderedJson(*status.rpc_started_at) : core::OrderedJson(nullptr);
  json = core::OrderedJson{
      {"pipe_detected", status.pipe_detected},
      {"connected_user", core::optional_to_json(status.connected_user)},
      {"user_profile", profile},
      {"oauth_connected", status.oauth_connected},
      {"rpc_active", status.rpc_active},
      {"rpc_enabled", status.rpc_enabled},
      {"rpc_details", core::optional_to_json(status.rpc_details)},
      {"rpc_state", core::optional_to_json(status.rpc_state)},
      {"rpc_started_at", started},
      {"redirect_uri", status.redirect_uri},
      {"last_error", core::optional_to_json(status.last_error)},
      {"friends", core::OrderedJson(status.friends)},
  };
}

DiscordShared::DiscordShared(std::shared_ptr<CommandChannel> commands)
    : config(std::make_shared<LockedRecord<DiscordConfig>>()),
      activity(std::make_shared<LockedRecord<DiscordActivityContext>>()),
      status(std::make_shared<LockedRecord<DiscordRuntimeStatus>>()),
      commands_(std::move(commands)) {}

void DiscordShared::send(RpcCommand command) const { commands_->try_send(command); }

std::shared_ptr<DiscordShared> start_discord_rpc() {
  auto commands = std::make_shared<DiscordShared::CommandChannel>();
  commands->close();  // no presence thread reads it yet
  return std::make_shared<DiscordShared>(std::move(commands));
}

void discord_set_replay_mode(DiscordShared& shared, bool active, bool recording,
                             std::optional<std::string> game, std::optional<std::string> specs) {
  shared.activity->write([&](DiscordActivityContext& context) {
    const bool running = recording || active;
    if (recording) {
      context.mode = "recording";
    } else if (active) {
      context.mode = "buffering";
    } else if (context.mode != "editing") {
      context.mode = "idle";
    }
    if (!running || game) context.game = std::move(game);
    context.specs = std::move(specs);
  });
  shared.send(RpcCommand::Refresh);
}

void discord_set_detected_game(DiscordShared& shared, std::optional<std::string> game) {
  const bool changed = shared.activity->write([&](DiscordActivityContext& context) {
    if (context.game == game) return false;
    context.game = std::move(game);
    return true;
  });
  if (changed) shared.send(RpcCommand::Refresh);
}

void discord_set_activity_context(DiscordShared& shared, std::string mode,
                                  std::optional<std::string> editor_project) {
  const bool changed = shared.activity->write([&](DiscordActivityContext& context) {
    if (context.mode == "recording" || context.mode == "buffering") {
      if (mode == "editing") context.editor_project = std::move(editor_project);
      return false;
    }
    context.mode = std::move(mode);
    context.editor_project = std::move(editor_project);
    return true;
  });
  if (changed) shared.send(RpcCommand::Refresh);
}

namespace {

// The name a profile goes by: its global name when it has a non-blank one, else its username.
std::string display_name(const DiscordUserProfile& profile) {
  if (profile.global_name) {
    const auto trimmed = core::trim_white_space(*profile.global_name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return profile.username;
}

}  // namespace

DiscordStatus discord_status_snapshot(const DiscordShared& shared, std::string_view /*game*/) {
  const auto config = shared.config->copy();
  const auto runtime = shared.status->copy();
  DiscordStatus status;
  status.user_profile = config.oauth_user ? config.oauth_user : runtime.connected_user;
  if (status.user_profile) status.connected_user = display_name(*status.user_profile);
  status.oauth_connected = config.oauth_user.has_value() && !core::is_blank(config.access_token);
  status.rpc_active = runtime.rpc_active;
  status.rpc_enabled = config.enabled && config.rpc_enabled;
  status.rpc_details = runtime.rpc_details;
  status.rpc_state = runtime.rpc_state;
  status.rpc_started_at = runtime.rpc_started_at;
  status.last_error = runtime.last_error;
  return status;
}

}  // namespace pelko::discord
