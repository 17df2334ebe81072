#pragma once
// The local social backend (backend/local/server.js) for tests of the real program, whose pages
// talk to the backend the build names: by default 127.0.0.1:54321. So that this fixed port cannot
// collide with another run, the test first moves itself into a network namespace of its own
// (enter_private_network); every program it starts afterwards (X server, WebDriver, Pelko, the
// backend) shares that private loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "child_process.h"
#include "webdriver.h"

namespace pelko::testing {

// Gives this process, and whatever it starts from now on, a private network namespace with only
// a loopback interface that is up. Call it first in a test, before any service starts. False,
// with the reason in *why, where the system refuses (no privilege, no user namespaces).
bool enter_private_network(std::string* why);

// The backend the build's pages talk to (PELKO_SOCIAL_URL, PELKO_SOCIAL_KEY), started when that is
// a loopback address (the default). ready() is false when the build names another backend, the
// port is taken (never someone else's backend) or it did not start.
class LocalSocialBackend {
 public:
  // Keeps its accounts in data_file.
  explicit LocalSocialBackend(const std::filesystem::path& data_file);
  bool ready() const { return ready_; }

 private:
  ChildProcess process_;
  bool ready_ = false;
};

// Opens the sign-in gate of the main page without typing: signs a new onboarded user up with the
// backend, puts the session into the page's storage and reloads; true once the gate is gone.
bool open_gate(RealWindow& window, const std::string& username, int timeout_ms = 30000);

// Starts the program in `window`, waits for its page to boot and opens the gate as `username`:
// what most real-window tests of the main page do first, with a backend of theirs running.
::testing::AssertionResult start_signed_in(RealWindow& window, const std::string& username);

}  // namespace pelko::testing
