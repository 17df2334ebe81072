#pragma once
// The application's state objects, built on the headless shell as start-up builds them.

#include "options.h"
#include "platform/shell.h"

namespace pelko::tools {

void build_states(const platform::AppHandle& app, const StateOptions& options);

}  // namespace pelko::tools
