#include "discord/shell_open_url.h"

#include "core/text.h"
#include "platform/shell_execute.h"

namespace pelko::discord {

std::optional<std::string> shell_open_url(std::string_view url, platform::ProcessStarter& starter) {
  const auto trimmed = core::trim_white_space(url);
  if (!trimmed.starts_with("https://") && !trimmed.starts_with("http://") &&
      !trimmed.starts_with("discord://")) {
    return "Unsupported URL scheme";
  }
  const int code = platform::shell_execute_open(trimmed, starter);
  if (code <= 32)
    return "Failed to open browser URL (ShellExecuteW code " + std::to_string(code) + ")";
  return std::nullopt;
}

}  // namespace pelko::discord
