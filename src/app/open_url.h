#pragma once
// Opening outside links (web addresses, "discord://" links) in the user's browser.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "platform/shell.h"

namespace pelko::app {

// Opens the URL on the blocking pool, so the awaiting task's thread never waits for the browser
// to start. Returns none on success, else the error text of the opener, or the runtime's text
// when the blocking job itself failed.
asio::awaitable<std::optional<std::string>> open_browser_url(std::string url);

// Command "open_external_url" {url: text}: replies null once the URL is handed over.
asio::awaitable<void> open_external_url(platform::CommandCall& call);

}  // namespace pelko::app
