/*
 * Answers the app's replay and recording commands by passing them on to InstantReplayState. Each
 * handler reads its parameters from the call, then either replies at once or starts an engine
 * coroutine and leaves the reply to reply_outcome or reply_path. Those two await the operation and
 * turn a ReplayError into an error reply, so the engine code itself never deals with the call.
 */
#include "replay/replay_commands.h"

#include "core/settings.h"
#include "platform/params.h"
#include "replay/replay_manager.h"

namespace pelko::replay {
namespace {

// Engine calls are created outside co_await expressions and handed over as named values:
// g++ 12 mishandles temporaries there.

// Runs an engine call and answers with null, or with the error's text.
asio::awaitable<void> reply_outcome(platform::CommandCall& call, asio::awaitable<void> operation) {
  // Only ReplayError becomes a reply here; any other exception passes on to whoever awaits the
  // handler. The co_return keeps a failed call from being answered a second time with null.
  try {
    co_await std::move(operation);
  } catch (const ReplayError& error) {
    platform::reply_error(call, error.text());
    co_return;
  }
  platform::reply_null(call);
}

// Awaits an operation that yields a file and replies with its path as text. With announce, the
// same text first goes out as a "replay-saved" event, so the event precedes the reply; a failure
// sends the error reply alone.
asio::awaitable<void> reply_path(platform::CommandCall& call, asio::awaitable<std::filesystem::path> operation,
                                 bool announce) {
  std::string path;
  try {
    const std::filesystem::path saved = co_await std::move(operation);
    path = path_text(saved);
  } catch (const ReplayError& error) {
    platform::reply_error(call, error.text());
    co_return;
  }
  if (announce) call.app.emit_json("replay-saved", nlohmann::json(path));
  platform::reply_string(call, path);
}

}  // namespace

asio::awaitable<void> start_replay_buffer(platform::CommandCall& call) {
  platform::Params params(call);
  auto state = params.state<InstantReplayState>("state");
  auto config = params.required<core::ReplayConfig>("config");
  auto operation = state->start(std::move(config), std::nullopt, true);
  co_await reply_outcome(call, std::move(operation));
}

asio::awaitable<void> stop_replay_buffer(platform::CommandCall& call) {
  platform::Params params(call);
  auto state = params.state<InstantReplayState>("state");
  auto operation = state->stop();
  co_await reply_outcome(call, std::move(operation));
}

asio::awaitable<void> update_replay_config(platform::CommandCall& call) {
  platform::Params params(call);
  auto state = params.state<InstantReplayState>("state");
  auto config = params.required<core::ReplayConfig>("config");
  auto operation = state->update_config(std::move(config), true);
  co_await reply_outcome(call, std::move(operation));
}

void update_profile_configs(platform::CommandCall& call) {
  platform::Params params(call);
  auto state = params.state<InstantReplayState>("state");
  const auto clip = params.required<core::ReplayConfig>("clipConfig");
  const auto record = params.required<core::ReplayConfig>("recordConfig");
  state->set_profile_configs(clip, record);
  platform::reply_null(call);
}

void get_replay_status(platform::CommandCall& call) {
  platform::Params params(call);
  auto state = params.state<InstantReplayState>("state");
  platform::reply_json(call, state->status());
}

asio::awaitable<void> save_instant_replay(platform::CommandCall& call) {
  platform::Params params(call);
  auto state = params.state<InstantReplayState>("state");
  // The duration may be left out of the call; save_clip then gets no length and has to settle it
  // itself.
  const auto seconds = params.optional<std::uint64_t>("durationSecs");
  auto saving = state->save_clip(seconds);
  co_await reply_path(call, std::move(saving), true);
}

// A start while a recording is running leaves that recording as it is and raises no error, so the
// caller gets null just as for a new one.
asio::awaitable<void> start_direct_recording(platform::CommandCall& call) {
  platform::Params params(call);
  auto state = params.state<InstantReplayState>("state");
  auto config = params.required<core::ReplayConfig>("config");
  auto operation = state->start_recording(std::move(config));
  co_await reply_outcome(call, std::move(operation));
}

// After a recording that ended by itself, the reply is that recording's error text rather than a
// path, since the stop finds nothing running but a stored failure. No "replay-saved" event is sent
// from here; the path goes back in the reply.
asio::awaitable<void> stop_direct_recording(platform::CommandCall& call) {
  platform::Params params(call);
  auto state = params.state<InstantReplayState>("state");
  auto saving = state->stop_recording();
  co_await reply_path(call, std::move(saving), false);
}

}  // namespace pelko::replay
