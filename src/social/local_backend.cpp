#include "social/local_backend.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "clips/clip_names.h"
#include "platform/private_file.h"
#include "platform/process.h"
#include "social/backend_script.h"

#ifndef PELKO_LOCAL_SOCIAL_BACKEND
#define PELKO_LOCAL_SOCIAL_BACKEND 0
#endif
#ifndef PELKO_SOCIAL_KEY
#define PELKO_SOCIAL_KEY ""
#endif

namespace pelko::social {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDataFileName = "local-backend.json";
constexpr const char* kNode = "node";

std::string url_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// The port the holder of the lock wrote into it (the last holder's, once it has ended).
std::optional<std::uint16_t> port_in(const fs::path& lock_file) {
  const auto text = platform::read_private_file(lock_file);
  if (!text) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool build_uses_local_backend() { return PELKO_LOCAL_SOCIAL_BACKEND != 0; }

fs::path local_backend_data_file() { return clips::local_data_folder() / kDataFileName; }

std::optional<fs::path> move_local_backend_data(const fs::path& old_folder) {
  const fs::path old_file = old_folder / kDataFileName;
  const fs::path new_file = local_backend_data_file();
  std::error_code error;
  if (!fs::is_regular_file(old_file, error)) return std::nullopt;
  if (fs::exists(new_file, error)) return old_file;
  fs::create_directories(new_file.parent_path(), error);
  fs::rename(old_file, new_file, error);
  if (error == std::errc::cross_device_link) {
    // Another file system: a copy that is complete before the old file goes.
    const fs::path temp = new_file.string() + ".tmp";
    error.clear();
    fs::copy_file(old_file, temp, fs::copy_options::overwrite_existing, error);
    if (!error) fs::rename(temp, new_file, error);
    if (!error) fs::remove(old_file, error);
  }
  if (error) {
    spdlog::error("could not move the social backend's data from {} to {}: {}", old_file.string(), new_file.string(),
                  error.message());
    return old_file;
  }
  spdlog::info("moved the social backend's data from {} to {}", old_file.string(), new_file.string());
  return std::nullopt;
}

std::shared_ptr<LocalBackend> LocalBackend::start(const fs::path& old_data_folder) {
  auto backend = std::make_shared<LocalBackend>();
  const auto fail = [&backend](std::string reason) {
    spdlog::error("the social backend could not start: {}", reason);
    backend->address_ = std::move(reason);
    return backend;
  };
  const auto executable = platform::current_executable();
  if (!executable) return fail("the program's own folder is unknown");
  if (auto error = write_backend_script(executable->parent_path())) return fail(*error);
  backend->script_ = executable->parent_path() / kBackendScriptName;

  (void)move_local_backend_data(old_data_folder);
  backend->data_ = local_backend_data_file();
  std::error_code error;
  fs::create_directories(backend->data_.parent_path(), error);
  backend->lock_file_ = backend->data_.string() + ".lock";
  auto lock = platform::FileLock::try_acquire(backend->lock_file_);
  if (std::holds_alternative<platform::FileLock::Busy>(lock)) {
    // Another copy of the program of this user runs the backend of this data.
    const auto port = port_in(backend->lock_file_);
    if (!port) return fail("another copy of Pelko holds " + backend->lock_file_.string() + " without naming its port");
    spdlog::info("the social backend of another copy of Pelko serves this one on {}", url_of(*port));
    backend->address_ = BackendAddress{url_of(*port), PELKO_SOCIAL_KEY};
    backend->take_over_when_free(*port);
    return backend;
  }
  if (auto* failure = std::get_if<std::string>(&lock)) {
    return fail("cannot lock " + backend->lock_file_.string() + ": " + *failure);
  }
  // The port of the last start when it is free, so the links the backend keeps stay as they are.
  const auto last_port = port_in(backend->lock_file_).value_or(0);
  if (auto failure = backend->serve(std::move(std::get<platform::FileLock>(lock)), last_port, false)) {
    return fail(*failure);
  }
  return backend;
}

LocalBackend::~LocalBackend() { stop(); }

std::optional<std::string> LocalBackend::serve(platform::FileLock lock, std::uint16_t port, bool only_that_port) {
  auto started = platform::ServiceProcess::start(
      kNode, {script_.string(), "--fd", "3", "--data", data_.string(), "--key", PELKO_SOCIAL_KEY}, port,
      only_that_port);
  if (auto* failure = std::get_if<std::string>(&started)) return *failure;
  auto& process = std::get<platform::ServiceProcess>(started);
  if (auto failure = lock.write_text(std::to_string(process.port()))) {
    spdlog::warn("cannot note the social backend's port in {}: {}", lock_file_.string(), *failure);
  }
  spdlog::info("the social backend listens on {} (process {})", url_of(process.port()), process.pid());
  std::lock_guard guard(mutex_);
  address_ = BackendAddress{url_of(process.port()), PELKO_SOCIAL_KEY};
  process_ = std::move(process);
  lock_ = std::move(lock);
  return std::nullopt;
}

void LocalBackend::take_over_when_free(std::uint16_t port) {
  waiter_ = std::thread([this, port] {
    using namespace std::chrono_literals;
    // How long the ended copy's backend may keep the port before this one settles for none.
    constexpr int kPortAttempts = 50;
    while (!stopping_) {
      auto lock = platform::FileLock::try_acquire(lock_file_);
      if (auto* held = std::get_if<platform::FileLock>(&lock)) {
        // The other copy has ended: the page already talks to this address, so the backend comes
        // back on it (once the ended one has let go of the port).
        for (int attempt = 1; !stopping_; ++attempt) {
          auto failure = serve(std::move(*held), port, true);
          if (!failure) return;
          if (attempt == kPortAttempts) {
            spdlog::error("the social backend could not take over {}: {}", url_of(port), *failure);
            return;
          }
          std::this_thread::sleep_for(100ms);
          lock = platform::FileLock::try_acquire(lock_file_);
          held = std::get_if<platform::FileLock>(&lock);
          if (!held) break;  // another copy took it meanwhile: wait for that one instead
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  });
}

std::variant<BackendAddress, std::string> LocalBackend::address() const {
  std::lock_guard guard(mutex_);
  return address_;
}

void LocalBackend::stop() {
  stopping_ = true;
  if (waiter_.joinable()) waiter_.join();
  std::lock_guard guard(mutex_);
  if (process_) process_->stop();
  process_.reset();
  lock_.reset();
}

platform::CommandReply social_backend_address(const platform::AppHandle& app) {
  const auto backend = app.try_state<LocalBackend>();
  if (!backend) return platform::CommandReply::error("This Pelko runs no social backend of its own.");
  auto address = backend->address();
  if (auto* reason = std::get_if<std::string>(&address)) return platform::CommandReply::error(*reason);
  const auto& found = std::get<BackendAddress>(address);
  return platform::CommandReply::json(nlohmann::ordered_json{{"url", found.url}, {"key", found.key}}.dump());
}

}  // namespace pelko::social
