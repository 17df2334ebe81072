#pragma once
// The local social backend (backend/local/server.js) for tests of the real program, whose pages
// talk to the backend the build names: by default 127.0.0.1:54321. So that this fixed port cannot
// collide with another run, the test first moves itself into a network namespace of its own
// (enter_private_network); every program it starts afterwards (X server, WebDriver, Pelko, the
// backend) shares that private loopback.
#include <filesystem>
#include <string>

#include "child_process.h"

namespace pelko::testing {

// Gives this process, and whatever it starts from now on, a private network namespace with only
// a loopback interface that is up. Call it first in a test, before any service starts. False,
// with the reason in *why, where the system refuses (no privilege, no user namespaces).
bool enter_private_network(std::string* why);

class LocalSocialBackend {
 public:
  // Starts the backend on 127.0.0.1:port, keeping its accounts in data_file.
  LocalSocialBackend(const std::filesystem::path& data_file, int port = 54321);
  bool ready() const { return ready_; }

 private:
  ChildProcess process_;
  bool ready_ = false;
};

}  // namespace pelko::testing
