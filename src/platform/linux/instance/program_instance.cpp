// The instance as a lock file and a local socket in the user's runtime folder. The lock (flock)
// says which copy runs: the system lets go of it when the holder ends, however it ends. The socket
// beside it takes the later starts' launches while the holder serves them; a socket file that a
// killed holder left is replaced by the next holder, which alone may touch it.
#include "platform/program_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <spdlog/spdlog.h>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/file_lock.h"
#include "platform/private_file.h"
#include "platform/sha256.h"
#include "platform/sockets.h"
#include "platform/thread.h"

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kLaunchRequest = "launch";
constexpr std::string_view kTaken = "ok\n";
constexpr std::size_t kMaxRequest = 512;
// How long the holder waits for a connected start to say what it wants.
constexpr milliseconds kRequestLimit{1000};
// How often a start that waits for a copy still starting or already ending looks again.
constexpr milliseconds kRetryPause{25};

std::string system_text(int error) { return std::generic_category().message(error); }

enum class OpenFolder { Refuse, Close };

// Why `folder` is not a folder of ours that no other user may enter; none when it is. One that
// others may enter is refused, or closed to them when it is the program's own.
std::optional<std::string> private_folder_problem(const fs::path& folder, OpenFolder open) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return folder.string() + ": " + system_text(errno);
  if (!S_ISDIR(info.st_mode)) return folder.string() + " is not a folder";
  if (info.st_uid != ::getuid()) return folder.string() + " belongs to another user";
  if ((info.st_mode & 077) == 0) return std::nullopt;
  if (open == OpenFolder::Refuse) return folder.string() + " is open to other users";
  if (::chmod(folder.c_str(), 0700) != 0) return folder.string() + ": " + system_text(errno);
  return std::nullopt;
}

// The user's runtime folder when it is a private one, else the user's cache folder (the desktop's
// own fallback); none when neither is known.
std::optional<fs::path> runtime_base() {
  auto absolute = [](const char* value) -> std::optional<fs::path> {
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
  };
  if (auto runtime = absolute(std::getenv("XDG_RUNTIME_DIR")); runtime && !private_folder_problem(*runtime, OpenFolder::Refuse)) {
    return runtime;
  }
  if (auto cache = absolute(std::getenv("XDG_CACHE_HOME"))) return cache;
  if (auto home = absolute(std::getenv("HOME"))) return *home / ".cache";
  return std::nullopt;
}

// The program's folder in the runtime folder, made when missing; or why there is none.
std::variant<fs::path, std::string> instance_folder(std::string_view name) {
  const auto base = runtime_base();
  if (!base) return std::string("no runtime or home folder is known");
  const fs::path folder = *base / name;
  std::error_code error;
  fs::create_directories(*base, error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return folder.string() + ": " + system_text(errno);
  if (auto problem = private_folder_problem(folder, OpenFolder::Close)) return *problem;
  return folder;
}

// The files of one data folder's instance are named after it.
std::string instance_stem(const fs::path& data_folder) {
  std::error_code error;
  fs::path key = fs::weakly_canonical(data_folder, error);
  if (error) key = data_folder;
  key = key.lexically_normal();
  if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();  // "a/b/" is "a/b"
  Sha256 digest;
  const std::string& text = key.native();
  digest.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return "instance-" + digest.finish_hex().substr(0, 16);
}

// The holder's process id as it wrote it into the lock file; 0 when unknown.
std::uint32_t holder_pid(const fs::path& lock_file) {
  const auto text = read_private_file(lock_file).value_or("");
  std::uint32_t pid = 0;
  std::from_chars(text.data(), text.data() + text.size(), pid);
  return pid;
}

// The launch as one request line: the startup id keeps only what may travel in it.
std::string launch_request(const HandedLaunch& launch) {
  std::string request(kLaunchRequest);
  request += ' ';
  for (const char c : launch.startup_id) {
    if (c > ' ' && c < 0x7f && request.size() < kMaxRequest - 1) request += c;
  }
  return request + "\n";
}

// Reads one request line from a start; none when it sent none in time.
std::optional<std::string> read_request(StreamSocket& connection) {
  std::string line;
  std::uint8_t buffer[128];
  const auto deadline = Clock::now() + kRequestLimit;
  while (line.find('\n') == std::string::npos && line.size() < kMaxRequest) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    const auto got = connection.read_some(buffer, left);
    const auto* count = std::get_if<std::size_t>(&got);
    if (count == nullptr || *count == 0) return std::nullopt;
    line.append(reinterpret_cast<const char*>(buffer), *count);
  }
  const auto end = line.find('\n');
  if (end == std::string::npos) return std::nullopt;
  line.resize(end);
  return line;
}

std::optional<HandedLaunch> parse_launch(const std::string& request) {
  if (!request.starts_with(kLaunchRequest)) return std::nullopt;
  std::string_view rest = std::string_view(request).substr(kLaunchRequest.size());
  if (!rest.empty() && rest.front() != ' ') return std::nullopt;
  if (!rest.empty()) rest.remove_prefix(1);
  return HandedLaunch{std::string(rest)};
}

// Whether the connection's other end runs as this user.
bool same_user(int fd) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
}

class LinuxProgramInstance final : public ProgramInstance {
 public:
  LinuxProgramInstance(FileLock lock, fs::path socket) : lock_(std::move(lock)), socket_(std::move(socket)) {}
  ~LinuxProgramInstance() override {
    std::lock_guard guard(mutex_);
    stop_listening();
  }

  void take_launches(LaunchHandler handler) override {
    std::lock_guard guard(mutex_);
    handler_ = std::move(handler);
    stop_listening();
    start_listening();
  }

  void set_taking_launches(bool taking) override {
    std::lock_guard guard(mutex_);
    if (!taking) {
      stop_listening();
    } else if (handler_ && !listener_.joinable()) {
      start_listening();
    }
  }

 private:
  // With mutex_ held. A socket file already there is a killed holder's: the lock is ours.
  void start_listening() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_.c_str(), socket_.native().size() + 1);  // length checked by the claim
    ::unlink(socket_.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0 || wake < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 16) != 0) {
      spdlog::error("later starts cannot hand their launch to this copy: {}: {}", socket_.string(), system_text(errno));
      if (fd >= 0) ::close(fd);
      if (wake >= 0) ::close(wake);
      return;
    }
    try {
      listener_ = NamedThread("instance-launches", [fd, wake, handler = handler_] { serve(fd, wake, handler); });
      wake_ = wake;
    } catch (const std::system_error& e) {
      spdlog::error("later starts cannot hand their launch to this copy: {}", e.what());
      ::close(fd);
      ::close(wake);
      ::unlink(socket_.c_str());
    }
  }

  // With mutex_ held. Starts that connected but were not served yet find the connection closed.
  void stop_listening() {
    if (!listener_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
    listener_.join();
    ::close(std::exchange(wake_, -1));
    ::unlink(socket_.c_str());
  }

  static void serve(int listener, int wake, const LaunchHandler& handler) {
    for (;;) {
      pollfd entries[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (entries[1].revents != 0) break;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      StreamSocket connection(fd);
      if (!same_user(fd)) continue;
      const auto request = read_request(connection);
      const auto launch = request ? parse_launch(*request) : std::nullopt;
      if (!launch) continue;
      handler(*launch);
      (void)connection.write_all({reinterpret_cast<const std::uint8_t*>(kTaken.data()), kTaken.size()});
    }
    ::close(listener);
  }

  std::mutex mutex_;
  FileLock lock_;
  fs::path socket_;
  LaunchHandler handler_;
  NamedThread listener_;
  int wake_ = -1;
};

// Hands the launch to the copy listening at `socket`; true once it took it. False when nobody
// listens (a copy still starting, or ending) or the copy closed the connection (it stopped taking
// launches meanwhile).
bool hand_launch(const fs::path& socket, const HandedLaunch& launch, Clock::time_point deadline) {
  auto connected = connect_local_socket(socket);
  auto* connection = std::get_if<StreamSocket>(&connected);
  if (connection == nullptr) return false;
  const std::string request = launch_request(launch);
  if (!connection->write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}).ok()) return false;
  std::string reply(kTaken.size(), '\0');
  // Past the deadline too a copy that was serving gets its moment to answer.
  const auto left = std::max(kRequestLimit, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
  const auto read = connection->read_exact({reinterpret_cast<std::uint8_t*>(reply.data()), reply.size()}, left);
  return read.ok() && reply == kTaken;
}

}  // namespace

InstanceClaim claim_program_instance(std::string_view name, const fs::path& data_folder, const HandedLaunch& launch,
                                     milliseconds wait) {
  const auto folder = instance_folder(name);
  if (const auto* problem = std::get_if<std::string>(&folder)) return InstanceUnavailable{*problem};
  const std::string stem = instance_stem(data_folder);
  const fs::path lock_file = std::get<fs::path>(folder) / (stem + ".lock");
  const fs::path socket = std::get<fs::path>(folder) / (stem + ".socket");
  if (socket.native().size() >= sizeof(sockaddr_un::sun_path)) {
    return InstanceUnavailable{socket.string() + ": the path is too long for a local socket"};
  }
  const auto deadline = Clock::now() + wait;
  for (;;) {
    auto lock = FileLock::try_acquire(lock_file);
    if (auto* held = std::get_if<FileLock>(&lock)) {
      if (auto failure = held->write_text(std::to_string(::getpid()))) {
        spdlog::warn("cannot note this copy in {}: {}", lock_file.string(), *failure);
      }
      return InstanceClaimed{std::make_shared<LinuxProgramInstance>(std::move(*held), socket)};
    }
    if (const auto* failure = std::get_if<std::string>(&lock)) return InstanceUnavailable{lock_file.string() + ": " + *failure};
    if (hand_launch(socket, launch, deadline)) return LaunchHandedOver{holder_pid(lock_file)};
    if (Clock::now() >= deadline) {
      return InstanceBusy{"process " + std::to_string(holder_pid(lock_file)) + " holds " + lock_file.string() +
                          " but took no launch in " + std::to_string(wait.count()) + " ms"};
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace pelko::platform
