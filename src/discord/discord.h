#pragma once
// The shared Discord object and its records.
//
// This is the seam the rest of the program builds against: the records, the activity-context
// writers and the status snapshot. The presence thread that talks to the Discord client over its
// local socket, the sign-in and the settings commands come later; until then nothing receives
// the presence commands (sending them is a no-op) and no Discord client is ever seen.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.h"
#include "platform/channel.h"

namespace pelko::discord {

// Where the sign-in's loopback page answers; the pages show it in the status.
inline constexpr std::string_view kRedirectUri = "http://127.0.0.1:28491/callback";

enum class RpcCommand : std::uint8_t { Refresh = 0, Reconnect = 1, Stop = 2 };

struct DiscordUserProfile {
  std::string id;
  std::string username;
  std::optional<std::string> global_name;
  std::optional<std::string> avatar_url;
  bool operator==(const DiscordUserProfile&) const = default;
};

struct DiscordFriendEntry {
  std::string user_id;
  std::string display_name;
  std::string status;
  std::string game_name;
  std::string elapsed_label;
  std::optional<std::string> streak_label;
  bool operator==(const DiscordFriendEntry&) const = default;
};

struct DiscordConfig {
  bool enabled = true;
  std::string client_id;  // the built-in application id at start (none in this build)
  std::string access_token;
  std::optional<DiscordUserProfile> oauth_user;
  bool rpc_enabled = true;
  bool rpc_show_game = true;
  bool rpc_show_specs = true;
  bool rpc_show_elapsed = true;
  bool rpc_show_idle = true;
  std::vector<DiscordFriendEntry> squad;
  bool operator==(const DiscordConfig&) const = default;
};

// What the presence describes: "idle", "buffering", "recording", "editing" or a page's own text.
struct DiscordActivityContext {
  std::string mode = "idle";
  std::optional<std::string> game;
  std::optional<std::string> specs;
  std::optional<std::string> editor_project;
  bool operator==(const DiscordActivityContext&) const = default;
};

// What the presence thread reports.
struct DiscordRuntimeStatus {
  std::optional<std::uint64_t> rpc_started_at;  // Unix seconds
  std::vector<DiscordFriendEntry> friends;
  std::optional<DiscordUserProfile> connected_user;
  std::optional<std::string> rpc_details;
  std::optional<std::string> rpc_state;
  std::optional<std::string> last_error;
  bool rpc_active = false;
};

// The status snapshot the pages show. Written only, never read.
struct DiscordStatus {
  bool pipe_detected = false;
  std::optional<std::string> connected_user;
  std::optional<DiscordUserProfile> user_profile;
  bool oauth_connected = false;
  bool rpc_active = false;
  bool rpc_enabled = false;
  std::optional<std::string> rpc_details;
  std::optional<std::string> rpc_state;
  std::optional<std::uint64_t> rpc_started_at;
  std::string redirect_uri = std::string(kRedirectUri);
  std::optional<std::string> last_error;
  std::vector<DiscordFriendEntry> friends;
  bool operator==(const DiscordStatus&) const = default;
};

void to_json(core::OrderedJson& json, const DiscordUserProfile& profile);
void to_json(core::OrderedJson& json, const DiscordFriendEntry& entry);
void to_json(core::OrderedJson& json, const DiscordStatus& status);

// A record behind its own reader-writer lock, shared with the presence thread.
template <class T>
class LockedRecord {
 public:
  T copy() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  template <class F>
  auto write(F&& change) {
    std::unique_lock lock(mutex_);
    return change(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

// The one shared Discord object of the process.
class DiscordShared {
 public:
  using CommandChannel = platform::Channel<RpcCommand>;

  explicit DiscordShared(std::shared_ptr<CommandChannel> commands);

  // Puts a command on the presence thread's channel; a channel nobody reads any more is ignored.
  void send(RpcCommand command) const;

  const std::shared_ptr<LockedRecord<DiscordConfig>> config;
  const std::shared_ptr<LockedRecord<DiscordActivityContext>> activity;
  const std::shared_ptr<LockedRecord<DiscordRuntimeStatus>> status;

 private:
  std::shared_ptr<CommandChannel> commands_;
};

// Builds the shared object with the default settings and activity mode "idle". No presence
// thread runs yet, so its command channel is closed from the start.
std::shared_ptr<DiscordShared> start_discord_rpc();

// Records what the replay engine is doing: mode "recording", "buffering" or "idle" (an "editing"
// mode survives the engine going idle). While the engine runs a given game replaces the stored
// one and an absent one keeps it; when it is idle the game becomes the given value. The specs
// text is always replaced. Sends Refresh after the change.
void discord_set_replay_mode(DiscordShared& shared, bool active, bool recording,
                             std::optional<std::string> game, std::optional<std::string> specs);

// Records what a page is doing. While the engine owns the mode ("recording", "buffering") only
// an "editing" mode's project is stored and nothing is sent; otherwise the mode and project are
// stored as given and Refresh is sent.
void discord_set_activity_context(DiscordShared& shared, std::string mode,
                                  std::optional<std::string> editor_project);

// Stores the game in front for the presence; when it changed, sends Refresh after the lock is
// released. Nothing happens when the stored game is the same.
void discord_set_detected_game(DiscordShared& shared, std::optional<std::string> game);

// The status snapshot. `game` (the overlay's detected game, or empty) is kept for the friends
// filter of the presence thread, which this build does not run yet: the friends list is empty
// and no Discord client is detected.
DiscordStatus discord_status_snapshot(const DiscordShared& shared, std::string_view game);

}  // namespace pelko::discord
