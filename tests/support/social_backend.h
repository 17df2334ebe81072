#pragma once
// Signing in on the real program's main page: the program runs its own social backend (unless the
// build names a hosted one), and the page learns its address at start-up; these helpers ask the
// page for it, as the page itself does. And a private network for tests whose program opens a
// fixed sign-in port.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "webdriver.h"

namespace pelko::testing {

// Gives the calling thread, and whatever it starts from now on, a private network namespace with
// only a loopback interface that is up, for tests whose program opens a fixed port (the Discord and
// social sign-in listeners): parallel runs on the machine then cannot collide. A network namespace
// is a thread's own: other threads, and what they start, keep theirs. Call it first in a test,
// before any service on loopback starts (an X server may already run: its clients reach it
// through its socket file). False, with the reason in *why, where the system refuses (no
// privilege, no user namespaces).
bool enter_private_network(std::string* why);

// {url, key} of the social backend the running program's main page talks to, as the page asks for
// it; null when the program hands none.
nlohmann::json page_backend(RealWindow& window);

// Its address; empty when the program hands none.
std::string page_backend_url(RealWindow& window);

// Where the backend of the program in `window` keeps its data (the window's own data folder).
std::filesystem::path backend_data_file(const RealWindow& window);

// What the backend keeping `data_file` holds now (its rows file and the journal of changes since,
// read by the backend's own reader): {users, rows, objects, sessions, base}; null when it cannot
// be read.
nlohmann::json backend_store(const std::filesystem::path& data_file);

// Whether something accepts connections at the "http://127.0.0.1:{port}" address.
bool accepts_connections(const std::string& url);

// The ids of the running backends (the program's companion script) that keep `data_file` (its
// `--data`; the objects folder beside it goes with it).
std::vector<int> backend_processes(const std::filesystem::path& data_file);

// The gate's sign-in form as a user fills it, with the keyboard through WebDriver.
struct GateForm {
  std::string email;
  std::string password;
  // Given: a sign-up (the form is switched to "Create Account" first); else a sign-in.
  std::string display_name;
  std::string username;
};

// Fills the gate's form and submits it; false when a field or button is missing.
bool submit_gate_form(RealWindow& window, const GateForm& form);

// Whether the gate covers the window.
bool gate_locked(RealWindow& window);

// Waits until the page has booted and its gate is gone; false on time-out.
bool wait_gate_open(RealWindow& window, int timeout_ms = 30000);

// Opens the sign-in gate of the main page without typing: signs a new onboarded user up with the
// backend, puts the session into the page's storage and reloads; true once the gate is gone.
bool open_gate(RealWindow& window, const std::string& username, int timeout_ms = 30000);

// Starts the program in `window`, waits for its page to boot and opens the gate as `username`:
// what most real-window tests of the main page do first.
::testing::AssertionResult start_signed_in(RealWindow& window, const std::string& username);

}  // namespace pelko::testing
