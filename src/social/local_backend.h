#pragma once
// The social backend the program runs for its user when the build names no hosted one: the
// companion script beside the executable (backend_script.h) on Node.js, listening on a loopback
// port of its own (the last start's when it is free), which the main page learns at start-up. Its
// data lies with the user's data, apart from the program, so installing over it, updating and
// uninstalling keep it. It ends when the program ends.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "platform/file_lock.h"
#include "platform/service_process.h"
#include "platform/shell.h"

namespace pelko::social {

// Whether this build talks to the backend the program runs itself (no hosted backend named).
bool build_uses_local_backend();

// "local-backend.json" in the local data folder.
std::filesystem::path local_backend_data_file();

// Older versions kept the data in the install folder: moved from `old_folder` once, never over
// data already in the new place. Returns the old file when it is still there afterwards (a failed
// move, logged, or newer data already in the new place).
std::optional<std::filesystem::path> move_local_backend_data(const std::filesystem::path& old_folder);

struct BackendAddress {
  std::string url;  // "http://127.0.0.1:{port}"
  std::string key;  // the publishable key the requests carry
};

class LocalBackend {
 public:
  // Starts this run's backend: writes the companion script beside the executable when it differs
  // from the one built in, moves old data out of `old_data_folder`, and runs the script on a free
  // loopback port, the last start's when it can. A second copy of the program run by the same user
  // shares the first one's backend (one backend per data file) and, once that copy has ended,
  // runs it itself on the same address (so does a new version started by an update while the old
  // one ends). Failures are logged and kept for address().
  static std::shared_ptr<LocalBackend> start(const std::filesystem::path& old_data_folder);

  ~LocalBackend();  // stop()

  // Where the main page reaches the backend, or why there is none.
  std::variant<BackendAddress, std::string> address() const;

  // Ends the backend (at exit) and lets go of its data.
  void stop();

 private:
  // Runs the script holding `lock`, on `port` when it is free (with `only_that_port`, on it or
  // not at all). The failure's text, or none.
  std::optional<std::string> serve(platform::FileLock lock, std::uint16_t port, bool only_that_port);
  // Waits on a thread of its own until the copy that runs the backend has ended, then serves.
  void take_over_when_free(std::uint16_t port);

  std::filesystem::path script_;
  std::filesystem::path data_;
  std::filesystem::path lock_file_;
  mutable std::mutex mutex_;
  std::variant<BackendAddress, std::string> address_ = std::string("The social backend has not started.");
  std::optional<platform::ServiceProcess> process_;
  std::optional<platform::FileLock> lock_;
  std::atomic<bool> stopping_ = false;
  std::thread waiter_;
};

// The main page's bridge operation "app.social_backend": {"url", "key"} of this run's backend, or
// the reason there is none.
platform::CommandReply social_backend_address(const platform::AppHandle& app);

}  // namespace pelko::social
