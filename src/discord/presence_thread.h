#pragma once
// The presence thread: keeps the Discord client's rich presence in step with the activity
// context and the settings, keeps the friends list current, and reports in the runtime status.
// It wakes on every command and at the latest every `idle_wait`.

#include <memory>
#include <optional>

#include "discord/discord.h"
#include "discord/ipc.h"

namespace pelko::discord {

// One connection's worth of state and the rules of a pass. The thread runs one pass per command
// or idle wait; tests drive the passes themselves with a manual clock.
class PresenceSession {
 public:
  PresenceSession(std::shared_ptr<LockedRecord<DiscordConfig>> config,
                  std::shared_ptr<LockedRecord<DiscordActivityContext>> activity,
                  std::shared_ptr<LockedRecord<DiscordRuntimeStatus>> status, RpcOptions options);

  // One pass: `command` is what woke the thread, none for the idle wait.
  void pass(std::optional<RpcCommand> command);
  // The channel is closed: clear the presence and close the connection, reporting nothing.
  void shut_down();

  bool connected() const { return pipe_.has_value(); }

 private:
  using TimePoint = platform::Clock::time_point;
  struct SentKey {
    std::optional<std::string> details;
    std::optional<std::string> state;
    bool show_elapsed = false;
    bool operator==(const SentKey&) const = default;
  };

  void clear_and_close();
  void disconnect_and_report();
  bool connect(const DiscordConfig& config, const std::string& id);
  void refresh_friends();
  void update_presence(const DiscordConfig& config, const DiscordActivityContext& activity, bool reconnect_due);
  std::uint64_t unix_now() const;

  std::shared_ptr<LockedRecord<DiscordConfig>> config_;
  std::shared_ptr<LockedRecord<DiscordActivityContext>> activity_;
  std::shared_ptr<LockedRecord<DiscordRuntimeStatus>> status_;
  RpcOptions options_;
  platform::Clock& clock_;
  std::uint32_t pid_;

  std::optional<IpcPipe> pipe_;
  bool authenticated_ = false;
  std::string connected_id_;
  std::uint64_t started_at_;
  std::optional<SentKey> last_sent_;
  TimePoint presence_timer_;
  TimePoint friends_timer_{};
};

// The thread's body: passes until the channel is closed and drained.
void discord_rpc_loop(std::shared_ptr<LockedRecord<DiscordConfig>> config,
                      std::shared_ptr<LockedRecord<DiscordActivityContext>> activity,
                      std::shared_ptr<LockedRecord<DiscordRuntimeStatus>> status,
                      std::shared_ptr<DiscordShared::CommandChannel> commands, RpcOptions options);

}  // namespace pelko::discord
