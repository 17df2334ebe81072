#pragma once
// The application's own commands. The table names handlers of every module, so it sits above
// them all in its own library; the dispatcher machinery below it knows no command.
#include <chrono>
#include <span>
#include <string>

#include "core/dispatch.h"

namespace pelko::app {

std::span<const core::CommandSpec> command_table();

// Answers a call from a page. False when the name is not one of ours (the shell rejects it).
bool dispatch_command(platform::CommandCall&& call);

// invoke_command on the application's table.
platform::CommandReply invoke_command(const platform::AppHandle& app, std::string name,
                                      platform::CommandPayload payload,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace pelko::app
