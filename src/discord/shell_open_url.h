#pragma once
// Opening a web or Discord link with the user's default application.

#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace pelko::discord {

// Trims the white space around `url` and opens it when it begins with "https://", "http://" or
// "discord://" (case-sensitive). Returns none on success, else the error text: "Unsupported URL
// scheme" without starting anything, or "Failed to open browser URL (ShellExecuteW code {})"
// with the opener's failure code (see platform/shell_execute.h for how start failures map to
// codes). Does not wait for the browser.
std::optional<std::string> shell_open_url(
    std::string_view url, platform::ProcessStarter& starter = platform::system_process_starter());

}  // namespace pelko::discord
