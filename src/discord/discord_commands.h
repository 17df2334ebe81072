#pragma once
// The Discord page commands. The account commands block (a sign-in waits for the browser), so
// they run on the blocking pool; after a successful run they push a fresh "overlay-state" before
// they reply.

#include <asio/awaitable.hpp>

#include "platform/shell.h"

namespace pelko::discord {

void get_discord_config(platform::CommandCall& call);
void update_discord_config(platform::CommandCall& call);
void get_discord_status(platform::CommandCall& call);
void set_discord_activity_context(platform::CommandCall& call);
asio::awaitable<void> login_with_discord(platform::CommandCall& call);
asio::awaitable<void> disconnect_discord(platform::CommandCall& call);
asio::awaitable<void> sync_discord_ipc(platform::CommandCall& call);
asio::awaitable<void> invite_discord_friend(platform::CommandCall& call);

}  // namespace pelko::discord
