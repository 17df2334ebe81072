#include "social/local_backend.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>

#include "clips/clip_names.h"
#include "core/text.h"
#include "platform/private_file.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "social/backend_script.h"
#include "social/private_key.h"
#include "social/stopped_backend_reply.h"

#ifndef PELKO_LOCAL_SOCIAL_BACKEND
#define PELKO_LOCAL_SOCIAL_BACKEND 0
#endif

namespace pelko::social {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDataFileName = "local-backend.json";
constexpr std::string_view kObjectsFolderName = "local-backend-objects";
constexpr std::string_view kJournalFileName = "local-backend.journal";
constexpr std::string_view kKeyFileName = "social-backend.key";
// The key: 32 random bytes, handed over as hex text.
constexpr std::size_t kKeySize = 32;
constexpr const char* kNode = "node";
// How often the waiter thread looks at the lock and at the asks that wait.
constexpr std::chrono::milliseconds kTurn{100};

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

// Moves a file or folder to `to`, also across file systems (a copy that is complete before the
// original goes).
std::error_code move_entry(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error != std::errc::cross_device_link) return error;
  const fs::path temp = to.string() + ".tmp";
  error.clear();
  fs::remove_all(temp, error);
  fs::copy(from, temp, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  if (!error) fs::rename(temp, to, error);
  if (!error) fs::remove_all(from, error);
  return error;
}

platform::CommandReply reply_of(const std::variant<BackendAddress, StoppedBackend, std::string>& answer) {
  if (const auto* reason = std::get_if<std::string>(&answer)) return platform::CommandReply::error(*reason);
  if (const auto* stopped = std::get_if<StoppedBackend>(&answer)) {
    return platform::CommandReply::json(
        nlohmann::ordered_json{{"cause", stopped->cause}, {"dataFolder", stopped->data_folder.string()}}.dump());
  }
  const auto& address = std::get<BackendAddress>(answer);
  return platform::CommandReply::json(nlohmann::ordered_json{{"url", address.url}, {"key", address.key}}.dump());
}

}  // namespace

bool build_uses_local_backend() { return PELKO_LOCAL_SOCIAL_BACKEND != 0; }

fs::path local_backend_data_file() { return clips::local_data_folder() / kDataFileName; }

fs::path local_backend_objects_folder() { return clips::local_data_folder() / kObjectsFolderName; }

std::optional<fs::path> local_backend_key_file() {
  auto folder = platform::program_config_folder();
  if (!folder) return std::nullopt;
  return *folder / kKeyFileName;
}

std::vector<fs::path> move_local_backend_data(const fs::path& old_folder) {
  const fs::path new_rows = local_backend_data_file();
  // The objects and the journal of changes first: the rows arrive last, so the new place never
  // holds rows without what they name, and an interrupted move is finished at the next start.
  const std::pair<fs::path, fs::path> moves[] = {
      {old_folder / kObjectsFolderName, local_backend_objects_folder()},
      {old_folder / kJournalFileName, new_rows.parent_path() / kJournalFileName},
      {old_folder / kDataFileName, new_rows},
  };
  std::error_code error;
  std::vector<fs::path> left;
  for (const auto& [old, to] : moves) {
    if (fs::exists(old, error)) left.push_back(old);
  }
  if (left.empty()) return left;
  if (fs::exists(new_rows, error)) return left;
  fs::create_directories(new_rows.parent_path(), error);
  for (const auto& [from, to] : moves) {
    if (!fs::exists(from, error)) continue;
    if (fs::exists(to, error)) {
      spdlog::error("could not move the social backend's data from {}: {} is in the way", from.string(), to.string());
      return left;
    }
    if (const auto failure = move_entry(from, to)) {
      spdlog::error("could not move the social backend's data from {} to {}: {}", from.string(), to.string(),
                    failure.message());
      return left;
    }
    spdlog::info("moved the social backend's data from {} to {}", from.string(), to.string());
    left.erase(std::find(left.begin(), left.end(), from));
  }
  return left;
}

std::shared_ptr<LocalBackend> LocalBackend::start(const fs::path& old_data_folder) {
  auto backend = std::make_shared<LocalBackend>();
  const auto fail = [&backend](std::string reason) {
    spdlog::error("the social backend could not start: {}", reason);
    backend->failure_ = std::move(reason);
    return backend;
  };
  const auto executable = platform::current_executable();
  if (!executable) return fail("the program's own folder is unknown");
  if (auto error = write_backend_script(executable->parent_path())) return fail(*error);
  backend->script_ = executable->parent_path() / kBackendScriptName;
  const auto key_file = local_backend_key_file();
  if (!key_file) return fail("no settings folder for its key: no home folder is known");
  backend->key_file_ = *key_file;

  (void)move_local_backend_data(old_data_folder);
  backend->data_ = local_backend_data_file();
  std::error_code error;
  fs::create_directories(backend->data_.parent_path(), error);
  backend->lock_file_ = backend->data_.string() + ".lock";
  auto lock = platform::FileLock::try_acquire(backend->lock_file_);
  if (std::holds_alternative<platform::FileLock::Busy>(lock)) {
    spdlog::info("another copy of Pelko runs the social backend of {}: this one uses it while it is this user's",
                 backend->data_.string());
    backend->waiter_ = std::thread([raw = backend.get()] { raw->watch(); });
    return backend;
  }
  if (auto* failure = std::get_if<std::string>(&lock)) {
    return fail("cannot lock " + backend->lock_file_.string() + ": " + *failure);
  }
  // The port of the last start when it is free, so the links the backend keeps stay as they are.
  const auto last_port = port_in(backend->lock_file_).value_or(0);
  if (auto failure = backend->serve(std::move(std::get<platform::FileLock>(lock)), last_port)) return fail(*failure);
  backend->waiter_ = std::thread([raw = backend.get()] { raw->watch(); });
  return backend;
}

LocalBackend::~LocalBackend() { stop(); }

std::optional<std::string> LocalBackend::serve(platform::FileLock lock, std::uint16_t port) {
  {
    std::lock_guard guard(mutex_);
    lock_ = std::move(lock);
  }
  auto failure = launch(port);
  if (failure) {
    std::lock_guard guard(mutex_);
    lock_.reset();
  }
  return failure;
}

std::optional<std::string> LocalBackend::launch(std::uint16_t port) {
  // Made by the copy that holds the data only, so copies starting together never make two.
  auto key = PrivateKey::load_or_create(key_file_, kKeySize, PrivateKey::Form::Hex, "The social backend's key");
  if (auto* failure = std::get_if<std::string>(&key)) return *failure;
  auto started = platform::ServiceProcess::start(
      kNode, {script_.string(), "--fd", "3", "--data", data_.string(), "--key-file", key_file_.string()}, port);
  if (auto* failure = std::get_if<std::string>(&started)) return *failure;
  auto& process = std::get<platform::ServiceProcess>(started);
  spdlog::info("the social backend listens on {} (process {})", url_of(process.port()), process.pid());
  std::lock_guard guard(mutex_);
  if (auto failure = lock_->write_text(std::to_string(process.port()))) {
    spdlog::warn("cannot note the social backend's port in {}: {}", lock_file_.string(), *failure);
  }
  key_ = std::move(std::get<PrivateKey>(key).value);
  process_ = std::move(process);
  started_at_ = Clock::now();
  return std::nullopt;
}

void LocalBackend::watch() {
  std::unique_lock guard(mutex_);
  do {
    if (lock_) {
      restart_if_ended();
    } else if (!failure_) {
      // Another copy runs the backend: this one takes it over once that copy lets go of the data.
      guard.unlock();
      auto lock = platform::FileLock::try_acquire(lock_file_);
      if (auto* held = std::get_if<platform::FileLock>(&lock)) take_over(std::move(*held));
      guard.lock();
    }
  } while (next_turn(guard));
  answer_waiting(guard);
}

void LocalBackend::restart_if_ended() {
  const auto now = Clock::now();
  if (stopped_cause_) return;
  if (!restart_at_) {
    if (!process_ || process_->running()) return;
    quick_ends_ = now - started_at_ < kSteadyRun ? quick_ends_ + 1 : 1;
    // A start it cannot serve (a damaged file) would fail the same way again; data another backend
    // still keeps comes free when that one ends.
    const auto status = process_->exit_status().value_or(0);
    const bool before_serving = !process_->announced() && status != 0 && status != kDataInUseStatus;
    if (before_serving || quick_ends_ >= kQuickEndsToStop) return keep_stopped(before_serving);
    const auto pause = kRestartPauses[std::min(quick_ends_, std::size(kRestartPauses)) - 1];
    restart_at_ = now + pause;
    restart_reason_ = "The social backend ended and is being started again.";
    spdlog::warn("the social backend on {} {}; it is started again {}", url_of(process_->port()), process_->end_text(),
                 pause.count() ? "in " + std::to_string(pause.count()) + " s" : "at once");
  }
  if (now < *restart_at_) return;
  // This copy kept the listening socket: the backend comes back on the address the page knows, and
  // requests made meanwhile wait in the socket's queue.
  if (auto failure = process_->restart()) {
    const auto pause = kRestartPauses[std::min(++quick_ends_, std::size(kRestartPauses)) - 1];
    restart_at_ = now + pause;
    restart_reason_ = "The social backend could not be started again: " + *failure;
    spdlog::error("the social backend could not be started again: {}; it is tried again in {} s", *failure,
                  pause.count());
    return;
  }
  started_at_ = now;
  restart_at_.reset();
  spdlog::info("the social backend was started again on {} (process {})", url_of(process_->port()), process_->pid());
}

void LocalBackend::keep_stopped(bool before_serving) {
  // Its own words (never a key: it prints none), as valid text for the page.
  const std::string errors = core::lossy_utf8(core::trim_white_space(process_->errors()));
  std::string cause;
  if (before_serving) {
    cause = errors.empty() ? "The social backend " + process_->end_text() + " before it served." : errors;
  } else {
    cause = "The social backend ended soon after each of its last " + std::to_string(quick_ends_) +
            " starts; the last time it " + process_->end_text() + (errors.empty() ? "." : ": " + errors);
  }
  spdlog::error("the social backend on {} {} {}; it waits for the user to start it again: {}", url_of(process_->port()),
                process_->end_text(),
                before_serving ? "before it served" : "soon after each of its last " + std::to_string(quick_ends_) + " starts",
                cause);
  // Requests already sent to its address, and those that follow, are told why instead of waiting.
  if (auto failure = process_->answer_meanwhile(
          [cause, key = key_](std::string_view head) { return stopped_backend_reply(head, cause, key); })) {
    spdlog::warn("nothing answers the social backend's address meanwhile: {}", *failure);
  }
  stopped_cause_ = std::move(cause);
}

void LocalBackend::start_again(platform::ReplyHandle reply) {
  {
    std::lock_guard guard(mutex_);
    if (stopped_cause_ && process_) {
      spdlog::info("the social backend on {} is started again, as the user asks", url_of(process_->port()));
      stopped_cause_.reset();
      quick_ends_ = 0;
      restart_at_ = Clock::now();
      restart_reason_ = "The social backend is being started again.";
    }
  }
  hand_address(std::move(reply));
}

// The copy that ran the backend has ended and this one holds its data now. The page talked to
// that copy's port: the backend comes back there once the ended one has let go of it, or at once
// on another port when the port is not free for this user.
void LocalBackend::take_over(platform::FileLock lock) {
  std::unique_lock guard(mutex_);
  taking_over_ = true;
  const std::uint16_t port = port_in(lock_file_).value_or(0);
  auto holder = port ? platform::loopback_port_holder(port) : platform::PortHolder::Nobody;
  const auto grace_end = Clock::now() + kOwnPortGrace;
  while (holder == platform::PortHolder::ThisUser && Clock::now() < grace_end) {
    if (!next_turn(guard)) return;
    holder = platform::loopback_port_holder(port);
  }
  guard.unlock();
  if (holder == platform::PortHolder::AnotherUser) {
    spdlog::warn("another user's program listens on {}, where the social backend was: it moves to another port",
                 url_of(port));
  }
  auto failure = serve(std::move(lock), holder == platform::PortHolder::Nobody ? port : 0);
  guard.lock();
  taking_over_ = false;
  if (failure) {
    spdlog::error("the social backend could not take over: {}", *failure);
    failure_ = std::move(*failure);
  }
}

bool LocalBackend::next_turn(std::unique_lock<std::mutex>& guard) {
  if (wake_.wait_for(guard, kTurn, [this] { return stopping_; })) return false;
  answer_waiting(guard);
  return true;
}

std::optional<LocalBackend::Answer> LocalBackend::settled_answer() {
  if (stopping_) return std::string("Pelko is closing.");
  if (failure_) return *failure_;
  if (process_) {
    // This copy holds the listening socket it gave the child: nobody else can have the port. The
    // ask waits for the child to say it serves, and for a child that ended to be started again
    // (restart_if_ended), or kept stopped.
    if (stopped_cause_) return StoppedBackend{*stopped_cause_, data_.parent_path()};
    if (!restart_at_ && process_->running() && process_->announced()) {
      return BackendAddress{url_of(process_->port()), key_};
    }
    return std::nullopt;
  }
  if (taking_over_) return std::nullopt;
  // Another copy's backend: the port its lock names, once a program of this user listens there.
  const auto port = port_in(lock_file_);
  if (!port || platform::loopback_port_holder(*port) != platform::PortHolder::ThisUser) return std::nullopt;
  auto key = platform::read_private_file(key_file_);
  if (!key) return std::nullopt;
  return BackendAddress{url_of(*port), std::move(*key)};
}

std::string LocalBackend::unsettled_reason() {
  if (process_ && !restart_at_ && process_->running()) return "The social backend is still starting.";
  if (process_) return restart_reason_.empty() ? "The social backend ended and is being started again." : restart_reason_;
  if (taking_over_) return "The social backend is still moving to this copy of Pelko.";
  const auto port = port_in(lock_file_);
  if (!port) return "Another copy of Pelko runs the social backend without naming its port.";
  switch (platform::loopback_port_holder(*port)) {
    case platform::PortHolder::AnotherUser:
      return "Another user's program listens on " + url_of(*port) +
             ", where the social backend of another copy of Pelko should be; quit every copy of Pelko and start it again.";
    case platform::PortHolder::Nobody:
      return "The social backend of another copy of Pelko does not listen on " + url_of(*port) + ".";
    case platform::PortHolder::Unknown:
      return "Whose program listens on " + url_of(*port) + " cannot be told: the system's socket table cannot be read.";
    case platform::PortHolder::ThisUser:
      break;
  }
  return "The social backend's key " + key_file_.string() + " cannot be read.";
}

void LocalBackend::answer_waiting(std::unique_lock<std::mutex>& guard) {
  if (waiting_.empty()) return;
  std::vector<std::pair<platform::ReplyHandle, Answer>> due;
  const auto now = Clock::now();
  auto settled = settled_answer();
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (!settled && now < it->deadline) {
      ++it;
      continue;
    }
    Answer answer = settled ? *settled : Answer(unsettled_reason());
    if (!settled) spdlog::warn("the main page gets no social backend: {}", std::get<std::string>(answer));
    due.emplace_back(std::move(it->reply), std::move(answer));
    it = waiting_.erase(it);
  }
  guard.unlock();
  for (auto& [reply, answer] : due) reply.send(reply_of(answer));
  guard.lock();
}

void LocalBackend::hand_address(platform::ReplyHandle reply) {
  std::unique_lock guard(mutex_);
  auto answer = settled_answer();
  if (!answer) {
    waiting_.push_back({std::move(reply), Clock::now() + kSettleLimit});
    return;
  }
  guard.unlock();
  reply.send(reply_of(*answer));
}

void LocalBackend::stop() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (waiter_.joinable()) waiter_.join();
  std::unique_lock guard(mutex_);
  if (process_) process_->stop();
  process_.reset();
  lock_.reset();
  answer_waiting(guard);
}

namespace {
// The backend this run keeps (none: the page is told so).
std::shared_ptr<LocalBackend> kept_backend(const platform::AppHandle& app, platform::ReplyHandle& reply) {
  auto backend = app.try_state<LocalBackend>();
  if (!backend) reply.send(platform::CommandReply::error("This Pelko runs no social backend of its own."));
  return backend;
}
}  // namespace

void social_backend_address(const platform::AppHandle& app, platform::ReplyHandle reply) {
  if (const auto backend = kept_backend(app, reply)) backend->hand_address(std::move(reply));
}

void social_backend_restart(const platform::AppHandle& app, platform::ReplyHandle reply) {
  if (const auto backend = kept_backend(app, reply)) backend->start_again(std::move(reply));
}

}  // namespace pelko::social
