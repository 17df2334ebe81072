#pragma once
// The social backend the program runs for its user when the build names no hosted one: the
// companion script beside the executable (backend_script.h) on Node.js, listening on a loopback
// port of its own (the last start's when it is free). Its requests carry a key of this user's own,
// kept with the user's settings; the main page asks for the address and the key before each request
// and gets them only while the system confirms that a program of this user listens there. Its data
// lies with the user's data, apart from the program, so installing over it, updating and
// uninstalling keep it. It ends when the program ends. One that cannot start (or keeps ending soon
// after its starts) waits for the user: the page learns why, and asks for another start.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/file_lock.h"
#include "platform/service_process.h"
#include "platform/shell.h"

namespace pelko::social {

// Whether this build talks to the backend the program runs itself (no hosted backend named).
bool build_uses_local_backend();

// "local-backend.json" in the local data folder: the backend's rows.
std::filesystem::path local_backend_data_file();

// "local-backend-objects" beside it: the objects the backend stores (posted clips, pictures).
std::filesystem::path local_backend_objects_folder();

// "social-backend.key" in the program's settings folder: the key the backend's requests carry.
// None when no home folder is known.
std::optional<std::filesystem::path> local_backend_key_file();

// Older versions kept the data in the install folder: its rows, their journal and the objects are
// moved from `old_folder` once, never over data already in the new place, the rows last (a move
// stopped halfway is finished at the next start). Returns what is still there afterwards (a failed
// move, logged, or newer data already in the new place).
std::vector<std::filesystem::path> move_local_backend_data(const std::filesystem::path& old_folder);

struct BackendAddress {
  std::string url;  // "http://127.0.0.1:{port}"
  std::string key;  // the key the requests carry
};

// A backend that is not started again until the user asks for it.
struct StoppedBackend {
  std::string cause;  // its own error lines (they name the file), else how it ended
  std::filesystem::path data_folder;
};

class LocalBackend {
 public:
  // How long the page's ask for the address waits while it is not settled (a take-over under
  // way, another copy's backend not confirmed as this user's) before it gets the reason instead.
  static constexpr std::chrono::seconds kSettleLimit{10};
  // How long a take-over waits for a program of this user (the ended copy's backend) to let go
  // of the old port before it moves to another one.
  static constexpr std::chrono::seconds kOwnPortGrace{5};
  // A backend that ends while nobody stopped it is started again on its address: at once the
  // first time, then after these pauses while it keeps ending within kSteadyRun of its start.
  static constexpr std::chrono::seconds kRestartPauses[] = {std::chrono::seconds(0), std::chrono::seconds(1),
                                                            std::chrono::seconds(5), std::chrono::seconds(30)};
  static constexpr std::chrono::seconds kSteadyRun{60};
  // It stays stopped, until the user asks for another start, when it exits with an error before it
  // says it serves (a start it cannot serve: it says why), or when it ends within kSteadyRun of its
  // start this many times running (once more after the last pause).
  static constexpr std::size_t kQuickEndsToStop = std::size(kRestartPauses) + 1;
  // The backend's exit status when another backend still keeps its data (one on its way out, or one
  // started by hand): an end like any quick one, started again after the pauses.
  static constexpr int kDataInUseStatus = 75;

  // Starts this run's backend: writes the companion script beside the executable when it differs
  // from the one built in, moves old data out of `old_data_folder`, makes the user's key at the
  // first start, and runs the script on a free loopback port, the last start's when it can. A
  // second copy of the program run by the same user shares the first one's backend (one backend
  // per data file) and, once that copy has ended, runs it itself (so does a new version started by
  // an update while the old one ends): on the same address once it is free, at once on another
  // port when another user's program holds it. The copy that runs the backend starts it again
  // when it ends unexpectedly (kRestartPauses), or keeps it stopped (kQuickEndsToStop), answering
  // the requests sent to its address meanwhile itself (stopped_backend_reply.h). Failures are
  // logged and handed to the page.
  static std::shared_ptr<LocalBackend> start(const std::filesystem::path& old_data_folder);

  ~LocalBackend();  // stop()

  // Answers with {"url", "key"} once the system confirms that a program of this user listens at
  // the address (the backend this copy runs, once it says it serves, or the one of another copy it
  // shares); with {"cause", "dataFolder"} while the backend this copy runs is stopped until the
  // user asks for another start; or with the reason there is none: at once when that is settled,
  // else when it settles or kSettleLimit has passed. The answer may come from another thread.
  void hand_address(platform::ReplyHandle reply);

  // The user's "Try again": starts a stopped backend again (any other is left as it is), then
  // answers as hand_address() does, once the new start serves or stops again.
  void start_again(platform::ReplyHandle reply);

  // Ends the backend (at exit) and lets go of its data; asks still waiting get the reason.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  using Answer = std::variant<BackendAddress, StoppedBackend, std::string>;
  struct Waiting {
    platform::ReplyHandle reply;
    Clock::time_point deadline;
  };

  // Runs the script holding `lock`, on `port` when it is free, else on a free one. The failure's
  // text, or none.
  std::optional<std::string> serve(platform::FileLock lock, std::uint16_t port);
  // Runs the script, with lock_ held, on `port` when it is free, else on a free one, and notes
  // its port in the lock file. The failure's text, or none.
  std::optional<std::string> launch(std::uint16_t port);
  // The watcher thread: takes the backend over once the copy that runs it has ended (when this
  // copy shares it), and starts it again when it ends unexpectedly; answers waiting asks.
  void watch();
  void take_over(platform::FileLock lock);
  // Notices a backend that ended unexpectedly and starts it again when its pause is over, or keeps
  // it stopped. With mutex_ held.
  void restart_if_ended();
  // Keeps the ended backend stopped until the user asks, with its cause; `before_serving`: it ended
  // before it said it serves. With mutex_ held.
  void keep_stopped(bool before_serving);
  // The answer for the page now; none while it is not settled. With mutex_ held.
  std::optional<Answer> settled_answer();
  // Why the address is not settled. With mutex_ held.
  std::string unsettled_reason();
  // Answers the waiting asks that are settled or due. With `guard` locked, left locked.
  void answer_waiting(std::unique_lock<std::mutex>& guard);
  // One turn of the waiter thread: waits a little, then answers what it can. False when stopping.
  bool next_turn(std::unique_lock<std::mutex>& guard);

  std::filesystem::path script_;
  std::filesystem::path data_;
  std::filesystem::path lock_file_;
  std::filesystem::path key_file_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::string> failure_;
  std::string key_;
  std::optional<platform::ServiceProcess> process_;
  std::optional<platform::FileLock> lock_;
  bool taking_over_ = false;
  // The backend's last start, how many times in a row it ended soon after one, and when it is
  // started again (none while it runs), with what the page is told meanwhile.
  Clock::time_point started_at_{};
  std::size_t quick_ends_ = 0;
  std::optional<Clock::time_point> restart_at_;
  std::string restart_reason_;
  // Why the backend is stopped until the user asks for another start.
  std::optional<std::string> stopped_cause_;
  bool stopping_ = false;
  std::vector<Waiting> waiting_;
  std::thread waiter_;
};

// The main page's bridge operation "app.social_backend": {"url", "key"} of this run's backend,
// {"cause", "dataFolder"} of one that is stopped, or the reason there is none (see
// LocalBackend::hand_address).
void social_backend_address(const platform::AppHandle& app, platform::ReplyHandle reply);

// The main page's bridge operation "app.social_backend_restart": LocalBackend::start_again.
void social_backend_restart(const platform::AppHandle& app, platform::ReplyHandle reply);

}  // namespace pelko::social
