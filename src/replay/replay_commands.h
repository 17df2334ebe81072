#pragma once
// The replay engine's page commands.
#include <asio/awaitable.hpp>

#include "platform/shell.h"

namespace pelko::replay {

asio::awaitable<void> start_replay_buffer(platform::CommandCall& call);
asio::awaitable<void> stop_replay_buffer(platform::CommandCall& call);
asio::awaitable<void> update_replay_config(platform::CommandCall& call);
void update_profile_configs(platform::CommandCall& call);
void get_replay_status(platform::CommandCall& call);
// Emits "replay-saved" with the path before it replies with it.
asio::awaitable<void> save_instant_replay(platform::CommandCall& call);
asio::awaitable<void> start_direct_recording(platform::CommandCall& call);
asio::awaitable<void> stop_direct_recording(platform::CommandCall& call);

}  // namespace pelko::replay
