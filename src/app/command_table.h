#pragma once
// The application's own commands. The table names handlers of every module, so it sits above
// them all in its own library; the dispatcher machinery below it knows no command.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/dispatch.h"

namespace pelko::app {

std::span<const core::CommandSpec> command_table();

// Answers a call from a page. False when the name is not one of ours (the shell rejects it).
bool dispatch_command(platform::CommandCall&& call);

// invoke_command on the application's table.
platform::CommandReply invoke_command(const platform::AppHandle& app, std::string name,
                                      platform::CommandPayload payload,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The application's bridge operations ("app." names): not page commands, each granted to the
// windows it names. It answers through `reply`, at once or later; false (and `reply` untouched):
// no such operation for that window.
bool run_app_operation(const platform::AppHandle& app, std::string_view label, std::string_view operation,
                       std::string_view args, platform::ReplyHandle& reply);

}  // namespace pelko::app
