#pragma once
// The social sign-in's page command.

#include <asio/awaitable.hpp>

#include "platform/shell.h"

namespace pelko::social {

// "start_supabase_oauth_loopback" {authUrl}: the token text once the browser comes back.
asio::awaitable<void> start_supabase_oauth_loopback(platform::CommandCall& call);

}  // namespace pelko::social
