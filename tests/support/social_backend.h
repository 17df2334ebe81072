#pragma once
// Signing in on the real program's main page: the program runs its own social backend (unless the
// build names a hosted one), and the page learns its address at start-up; these helpers ask the
// page for it, as the page itself does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "webdriver.h"

namespace pelko::testing {

// The address of the social backend the running program's main page talks to; empty when the
// program runs none.
std::string page_backend_url(RealWindow& window);

// Where the backend of the program in `window` keeps its data (the window's own data folder).
std::filesystem::path backend_data_file(const RealWindow& window);

// Opens the sign-in gate of the main page without typing: signs a new onboarded user up with the
// backend, puts the session into the page's storage and reloads; true once the gate is gone.
bool open_gate(RealWindow& window, const std::string& username, int timeout_ms = 30000);

// Starts the program in `window`, waits for its page to boot and opens the gate as `username`:
// what most real-window tests of the main page do first.
::testing::AssertionResult start_signed_in(RealWindow& window, const std::string& username);

}  // namespace pelko::testing
