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
  // The opener gets the URL as one argument, but a control character could still split what a
  // desktop handler later makes of it.
  for (const char c : trimmed) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return "Unsupported URL scheme";
  }
  const int code = platform::shell_execute_open(trimmed, starter);
  if (code <= 32)
    return "Failed to open browser URL (ShellExecuteW code " + std::to_string(code) + ")";
  return std::nullopt;
}

}  // namespace pelko::discord

namespace pelko::discord {

std::optional<std::string> open_discord_invite(std::optional<std::string_view> user_id,
                                               platform::ProcessStarter& starter) {
  std::string url = "discord://-/channels/@me";
  if (user_id) {
    const auto id = core::trim_white_space(*user_id);
    if (!id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos) {
      url = "discord://-/users/" + std::string(id);
    }
  }
  return shell_open_url(url, starter);
}

}  // namespace pelko::discord
