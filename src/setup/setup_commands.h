#pragma once
// The main page's commands for Pelko's own copy of its setup (setup/setup_copy.h). They work on
// the disk, so they run on the blocking pool and never hold up the page's window.
#include <asio/awaitable.hpp>

#include "platform/shell.h"

namespace pelko::setup {

// {} -> {"file", "text"} or {"file", "error"}.
asio::awaitable<void> read_setup_copy_command(platform::CommandCall& call);
// {"text"} -> null.
asio::awaitable<void> write_setup_copy_command(platform::CommandCall& call);
// {"key", "text"} -> the path of the file the text was kept in.
asio::awaitable<void> set_aside_setup_text_command(platform::CommandCall& call);

}  // namespace pelko::setup
