#pragma once
// The shared Discord object and its records: the settings, the activity context the presence
// describes and what the presence thread reports, with their JSON forms, the settings rules and
// the status snapshot the pages show.
//
// The access token of the signed-in user stays on this side: it is kept in memory and in a file
// only the user can read, and no reply, event, log line or error text carries it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_read.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace pelko::discord {

// Where the sign-in's loopback page answers; the pages show it in the status.
inline constexpr std::string_view kRedirectUri = "http://127.0.0.1:28491/callback";

// The application id built in with PELKO_DISCORD_CLIENT_ID; empty when the build has none.
std::string_view built_in_discord_client_id();

// Where Discord's sites are: the web sign-in page, the user API and the image host.
struct DiscordEndpoints {
  std::string web_base = "https://discord.com";
  std::string api_base = "https://discord.com";
};
inline constexpr std::string_view kDiscordImageBase = "https://cdn.discordapp.com";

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
  std::string client_id;  // start_discord_rpc puts the built-in application id here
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
// The settings with all ten keys; the caller decides what `access_token` shows.
void to_json(core::OrderedJson& json, const DiscordConfig& config);

// Readers of what the pages send; they throw core::JsonReadError with the reader's text.
// A profile: null gives none.
std::optional<DiscordUserProfile> read_optional_profile(const core::Json& value);
std::vector<DiscordFriendEntry> read_friend_list(const core::Json& value);
// The settings: every key optional with the defaults of a new record, unknown keys ignored; also
// the array form with the values in field order (at most ten).
DiscordConfig read_discord_config(const core::Json& value);
void from_json(const core::Json& json, DiscordConfig& config);

// The JSON reader's message for a text it refused, with its position, without the library's tag.
std::string json_error_message(const std::exception& error);

// A profile from a Discord user object (the client's handshake, the user API); none when the
// value is not an object or has no non-blank string "id".
std::optional<DiscordUserProfile> parse_discord_user(const core::Json& user);

// The application id in use: the built-in one when the build has it, else `client_id`, both
// trimmed.
std::string effective_discord_client_id(std::string_view client_id);

// A record behind its own reader-writer lock, shared with the presence thread.
template <class T>
class LockedRecord {
 public:
  T copy() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  // Runs `look` under the read lock.
  template <class F>
  auto read(F&& look) const {
    std::shared_lock lock(mutex_);
    return look(std::as_const(value_));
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

// Keeps the signed-in user's access token in a file only the user can read, so a sign-in
// survives a restart without the token ever passing through a page; beside it, as private, the id
// of the user that sign-in checked with Discord's API ("discord-user-id"). Without a file (tests)
// it keeps nothing.
class TokenStore {
 public:
  explicit TokenStore(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}
  // $XDG_CONFIG_HOME/Pelko/discord-token (else ~/.config/Pelko/discord-token).
  static std::optional<std::filesystem::path> default_file();

  std::string load() const;  // trimmed; empty when there is none
  void save(std::string_view token) const;
  std::string load_verified_id() const;  // trimmed; empty when there is none
  void save_verified_id(std::string_view user_id) const;
  // Both files.
  void erase() const;

 private:
  std::optional<std::filesystem::path> verified_id_file() const;
  std::optional<std::filesystem::path> file_;
};

// How the presence thread keeps time and finds the Discord client. Tests replace the parts.
struct RpcOptions {
  platform::Clock* clock = nullptr;                  // monotonic; none: the system's
  std::function<std::uint64_t()> unix_now;           // Unix seconds; none: the system's
  std::function<std::vector<std::filesystem::path>()> ipc_folders;  // none: discord_ipc_folders
  std::chrono::milliseconds idle_wait{4000};         // a pass at least this often
  std::chrono::milliseconds read_limit{10000};       // the longest wait for one reply frame
};

// The one shared Discord object of the process.
class DiscordShared {
 public:
  using CommandChannel = platform::Channel<RpcCommand>;

  // A shared object whose commands go to `commands` (read by whoever the caller chooses).
  explicit DiscordShared(std::shared_ptr<CommandChannel> commands, TokenStore tokens = TokenStore(std::nullopt));
  // Closes the command channel, so the presence thread clears the presence and ends; joins it.
  ~DiscordShared();
  DiscordShared(const DiscordShared&) = delete;
  DiscordShared& operator=(const DiscordShared&) = delete;

  // Puts a command on the presence thread's channel; a channel nobody reads any more is ignored.
  void send(RpcCommand command) const;

  // Test tools only: Discord's web and API sites become https://127.0.0.1:{port}. Call before
  // any command runs.
  void use_loopback_services(std::uint16_t port);
  const DiscordEndpoints& endpoints() const { return endpoints_; }

  const std::shared_ptr<LockedRecord<DiscordConfig>> config;
  const std::shared_ptr<LockedRecord<DiscordActivityContext>> activity;
  const std::shared_ptr<LockedRecord<DiscordRuntimeStatus>> status;
  // The id of the user whose sign-in was checked with Discord's API, kept with the token across
  // restarts; empty before a sign-in and after a sign-out. Unlike the settings' oauth_user, no
  // page can write it.
  const std::shared_ptr<LockedRecord<std::string>> verified_user_id;
  std::atomic<bool> login_in_progress{false};
  const TokenStore tokens;

  // The folders searched for the Discord client's socket.
  std::vector<std::filesystem::path> ipc_folders() const;

 private:
  friend std::shared_ptr<DiscordShared> start_discord_rpc(RpcOptions options, TokenStore tokens);
  std::shared_ptr<CommandChannel> commands_;
  DiscordEndpoints endpoints_;
  std::function<std::vector<std::filesystem::path>()> ipc_folders_;
  platform::NamedThread thread_;  // the presence thread; joined by the destructor
};

// Builds the shared object with the default settings (the built-in application id, the token
// kept from an earlier sign-in) and activity mode "idle", and starts the presence thread
// "pelko-discord-rpc". When the thread cannot start, commands are dropped and no connection is
// ever made; settings, activity and status still work.
std::shared_ptr<DiscordShared> start_discord_rpc(RpcOptions options = {},
                                                 TokenStore tokens = TokenStore(TokenStore::default_file()));

// Replaces the settings and tells the presence thread what to do: Stop when Discord is off or no
// application id is known, Reconnect when the id changed, else Refresh. An empty `access_token`
// keeps the stored one (the pages never see it); a non-empty one becomes the stored token.
void discord_apply_config(DiscordShared& shared, DiscordConfig config);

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

// Records the game the foreground-game watcher sees; sends Refresh only when it changed.
void discord_set_detected_game(DiscordShared& shared, std::optional<std::string> game);

// The presence lines (details, state) for the settings and the activity, or none when no presence
// is to be shown.
std::optional<std::pair<std::string, std::string>> compose_presence_text(const DiscordConfig& config,
                                                                         const DiscordActivityContext& activity);

// Whether a friend is listed: only friends with an activity, and with a detected game (lower-cased,
// trimmed; has_game false for none or "desktop") only those whose game matches it either way.
bool friend_matches_game(const DiscordFriendEntry& entry, std::string_view detected, bool has_game);

// The status snapshot. `game` (the overlay's detected game, or empty) selects the friends listed.
DiscordStatus discord_status_snapshot(const DiscordShared& shared, std::string_view game);

}  // namespace pelko::discord
