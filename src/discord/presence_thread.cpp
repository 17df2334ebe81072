/*
 * Runs the thread that mirrors the activity context into Discord's rich presence. discord_rpc_loop
 * folds queued commands into one and hands it to PresenceSession::pass, which copies the settings,
 * tears the connection down when they do not allow one, and otherwise connects, refreshes the
 * friends and sends the presence. The last two steps use the open pipe, so connect has to succeed
 * first. Results go into the shared status record, and no exchange with Discord runs inside a
 * status write.
 */
#include "discord/presence_thread.h"

#include <chrono>

#include "core/text.h"
#include "platform/processes.h"

namespace pelko::discord {

namespace {

using std::chrono::seconds;

// The least spacing of changed presences on a kept connection. A change that comes sooner is not
// lost: it still differs from last_sent_ and goes out on a later pass.
constexpr auto kPresenceInterval = seconds(2);
constexpr auto kFriendsInterval = seconds(25);

std::uint64_t system_unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<seconds>(since_epoch).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

// Members initialise in declaration order: options_ has to be declared before clock_ and
// started_at_, which read it. clock_ is a reference, so a clock given in the options must outlive
// the session.
PresenceSession::PresenceSession(std::shared_ptr<LockedRecord<DiscordConfig>> config,
                                 std::shared_ptr<LockedRecord<DiscordActivityContext>> activity,
                                 std::shared_ptr<LockedRecord<DiscordRuntimeStatus>> status, RpcOptions options)
    : config_(std::move(config)),
      activity_(std::move(activity)),
      status_(std::move(status)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : platform::system_clock()),
      pid_(platform::system_processes().current_pid()),
      started_at_(unix_now()),
      // Long ago, so the first presence goes out at once.
      presence_timer_(clock_.now() - seconds(30)) {}

std::uint64_t PresenceSession::unix_now() const {
  return options_.unix_now ? options_.unix_now() : system_unix_now();
}

// The clear goes out while the pipe is still open, and its failure is ignored because the pipe is
// dropped anyway. Forgetting last_sent_ makes the next connection send its presence even when the
// text is unchanged.
void PresenceSession::clear_and_close() {
  if (pipe_) (void)clear_discord_activity(*pipe_, pid_, unix_now());
  pipe_.reset();
  last_sent_.reset();
}

// Also runs with no connection, on passes where the settings do not allow one. The friends and
// last_error in the status stay as they are.
void PresenceSession::disconnect_and_report() {
  clear_and_close();
  connected_id_.clear();
  authenticated_ = false;
  status_->write([](DiscordRuntimeStatus& status) {
    status.rpc_active = false;
    status.connected_user.reset();
    status.rpc_details.reset();
    status.rpc_state.reset();
    status.rpc_started_at.reset();
  });
}

void PresenceSession::shut_down() {
  clear_and_close();
}

void PresenceSession::pass(std::optional<RpcCommand> command) {
  if (command == RpcCommand::Stop) {
    disconnect_and_report();
    return;
  }
  const bool keep = command != RpcCommand::Reconnect;
  const auto config = config_->copy();
  const auto activity = activity_->copy();
  const auto id = effective_discord_client_id(config.client_id);

  const bool eligible = config.enabled && !core::is_blank(config.access_token) && config.oauth_user && !id.empty();
  if (!eligible) {
    disconnect_and_report();
    return;
  }
  // The id is sent only in the handshake, so a new one needs a new connection. connected_id_
  // starts empty and an eligible id is not, so the first connection is due as well.
  const bool reconnect_due = !keep || id != connected_id_;
  if (reconnect_due && pipe_) clear_and_close();
  if (!pipe_ && !connect(config, id)) return;
  refresh_friends();
  update_presence(config, activity, reconnect_due);
}

bool PresenceSession::connect(const DiscordConfig& config, const std::string& id) {
  const auto folders = options_.ipc_folders ? options_.ipc_folders() : discord_ipc_folders();
  auto report_failure = [&](std::optional<std::string> error) {
    status_->write([&](DiscordRuntimeStatus& status) {
      status.rpc_active = false;
      if (error) status.last_error = std::move(error);
    });
    return false;
  };
  if (!discord_pipe_present(folders)) return report_failure(std::nullopt);
  auto opened = open_discord_pipe(folders, options_.read_limit);
  if (auto* error = std::get_if<IpcError>(&opened)) return report_failure(error->text);
  // Kept local until the handshake is accepted, so an early return leaves pipe_ empty and the next
  // eligible pass tries again.
  IpcPipe pipe = std::move(std::get<IpcPipe>(opened));

  if (auto error = write_ipc_frame(pipe, kOpHandshake, handshake_request(id))) return report_failure(error->text);
  auto reply = read_ipc_frame(pipe);
  if (auto* error = std::get_if<IpcError>(&reply)) return report_failure(error->text);
  auto verdict = judge_handshake_reply(std::get<IpcFrame>(reply));
  if (verdict.refusal) return report_failure(std::move(verdict.refusal));

  std::vector<DiscordFriendEntry> friends;
  const auto t = unix_now();
  authenticated_ = false;
  const auto token = core::trim_white_space(config.access_token);
  // The write returns an error or nothing, so `!` means it was sent. A refused sign-in does not
  // end the connection: the presence is still sent, and only the friends requests are left out.
  if (!write_ipc_frame(pipe, kOpFrame, authenticate_request(token, t))) {
    auto auth_reply = read_ipc_frame(pipe);
    if (auto* frame = std::get_if<IpcFrame>(&auth_reply); frame && authenticate_accepted(*frame)) {
      authenticated_ = true;
      if (!write_ipc_frame(pipe, kOpFrame, relationships_request(t))) {
        auto friends_reply = read_ipc_frame(pipe);
        if (auto* list = std::get_if<IpcFrame>(&friends_reply)) friends = parse_relationships(list->body, t);
      }
    }
  }

  pipe_ = std::move(pipe);
  connected_id_ = id;
  started_at_ = unix_now();
  last_sent_.reset();
  friends_timer_ = clock_.now();
  status_->write([&](DiscordRuntimeStatus& status) {
    status.rpc_active = true;
    status.connected_user = std::move(verdict.user);
    status.last_error.reset();
    status.friends = std::move(friends);
  });
  return true;
}

void PresenceSession::refresh_friends() {
  if (!authenticated_ || clock_.now() - friends_timer_ < kFriendsInterval) return;
  const auto t = unix_now();
  if (!write_ipc_frame(*pipe_, kOpFrame, relationships_request(t))) {
    auto reply = read_ipc_frame(*pipe_);
    if (auto* frame = std::get_if<IpcFrame>(&reply)) {
      auto friends = parse_relationships(frame->body, t);
      status_->write([&](DiscordRuntimeStatus& status) { status.friends = std::move(friends); });
    }
  }
  // Set after a failure too, so a failed request keeps the old list and waits another 25 s instead
  // of repeating on each pass.
  friends_timer_ = clock_.now();
}

void PresenceSession::update_presence(const DiscordConfig& config, const DiscordActivityContext& activity,
                                      bool reconnect_due) {
  const auto presence = compose_presence_text(config, activity);
  SentKey key;
  if (presence) {
    key.details = presence->first;
    key.state = presence->second;
  }
  key.show_elapsed = config.rpc_show_elapsed;
  // With no presence the key's texts are empty, which still differs from an unset last_sent_, so a
  // new connection sends one clear. show_elapsed is in the key so that switching it resends
  // unchanged text.
  const bool changed = !last_sent_ || *last_sent_ != key;
  if (!changed || (clock_.now() - presence_timer_ < kPresenceInterval && !reconnect_due)) return;

  std::optional<IpcError> error;
  const auto t = unix_now();
  const bool with_start = presence && config.rpc_show_elapsed;
  if (!presence) {
    error = clear_discord_activity(*pipe_, pid_, t);
  } else {
    const auto start = with_start ? std::optional(started_at_) : std::nullopt;
    error = write_ipc_frame(*pipe_, kOpFrame, activity_request(presence->first, presence->second, start, pid_, t));
    if (!error) {
      auto reply = read_ipc_frame(*pipe_);
      if (auto* failed = std::get_if<IpcError>(&reply)) error = *failed;
    }
  }
  if (error) {
    pipe_.reset();
    last_sent_.reset();
    status_->write([&](DiscordRuntimeStatus& status) {
      status.rpc_active = false;
      status.last_error = "Discord IPC disconnected: " + error->text;
    });
    return;
  }
  // Recorded only after success, so a failed presence counts as unsent and is tried on the next
  // connection.
  last_sent_ = key;
  presence_timer_ = clock_.now();
  status_->write([&](DiscordRuntimeStatus& status) {
    status.rpc_active = true;
    status.rpc_details = key.details;
    status.rpc_state = key.state;
    status.rpc_started_at = with_start ? std::optional(started_at_) : std::nullopt;
    status.last_error.reset();
  });
}

void discord_rpc_loop(std::shared_ptr<LockedRecord<DiscordConfig>> config,
                      std::shared_ptr<LockedRecord<DiscordActivityContext>> activity,
                      std::shared_ptr<LockedRecord<DiscordRuntimeStatus>> status,
                      std::shared_ptr<DiscordShared::CommandChannel> commands, RpcOptions options) {
  const auto idle_wait = options.idle_wait;
  PresenceSession session(std::move(config), std::move(activity), std::move(status), std::move(options));
  for (;;) {
    auto command = commands->recv_for(idle_wait);
    if (!command && commands->closed() && commands->size() == 0) break;
    // Every pass reads the settings afresh, so commands that queued up while a pass was busy
    // take one pass: reconnects among them reconnect once, and a stop followed by anything is a
    // stop and a fresh start, which is a reconnect.
    while (auto next = commands->try_recv()) {
      // Stop then Refresh ends as Reconnect, Reconnect then Refresh stays Reconnect, and Reconnect
      // then Stop is Stop. A Refresh after an idle wait changes nothing, since pass treats it like
      // no command.
      if (*next != RpcCommand::Refresh) {
        command = *next;
      } else if (command == RpcCommand::Stop) {
        command = RpcCommand::Reconnect;
      }
    }
    session.pass(command);
  }
  session.shut_down();
}

}  // namespace pelko::discord
