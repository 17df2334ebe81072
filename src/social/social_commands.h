#pragma once
// The social sign-in's page command.

#include <asio/awaitable.hpp>

#include "discord/discord.h"
#include "platform/shell.h"

namespace pelko::social {

// "start_supabase_oauth_loopback" {authUrl}: the token text once the browser comes back.
asio::awaitable<void> start_supabase_oauth_loopback(platform::CommandCall& call);

// The main page's bridge operation "app.social_bridge_password": {"discordId", "password"} of the
// bridge account for the Discord user whose sign-in `discord` verified, else an error reply.
platform::CommandReply social_bridge_password(const discord::DiscordShared* discord);

}  // namespace pelko::social
