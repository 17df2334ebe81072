#include "platform/service_process.h"

#include "platform/linux/process/spawn_attributes.h"
#include "platform/linux/service_process/child_output.h"
#include "platform/linux/service_process/stand_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace pelko::platform {
namespace {

// What the child sees: its input on 0, its output and errors on 1 and 2, the listening socket on 3.
constexpr int kChildListener = 3;
// Our own copies sit above the numbers the child is given, so every dup2 below moves a descriptor
// (which also clears its close-on-exec flag in the child).
constexpr int kAboveChildNumbers = 10;

std::string system_text(std::string_view what, int error) {
  return std::string(what) + ": " + std::generic_category().message(error);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A close-on-exec copy above the child's numbers; the original is closed.
int moved_up(int fd) {
  if (fd < 0) return -1;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kAboveChildNumbers);
  const int error = errno;
  ::close(fd);
  errno = error;
  return high;
}

// A pipe as two descriptors above the child's numbers: {reading end, writing end}.
std::optional<std::string> make_pipe(Fd (&ends)[2], int read_flags = 0) {
  int made[2];
  if (::pipe2(made, O_CLOEXEC) != 0) return system_text("pipe", errno);
  ends[0].reset(moved_up(made[0]));
  ends[1].reset(moved_up(made[1]));
  if (ends[0].get() < 0 || ends[1].get() < 0) return system_text("pipe", errno);
  if (read_flags != 0 && ::fcntl(ends[0].get(), F_SETFL, read_flags) != 0) return system_text("pipe", errno);
  return std::nullopt;
}

}  // namespace

ServiceProcess::ServiceProcess(int listener, std::uint16_t port, std::string program, std::vector<std::string> args)
    : listener_(listener), port_(port), program_(std::move(program)), args_(std::move(args)) {}

std::variant<ServiceProcess, std::string> ServiceProcess::start(const std::string& program,
                                                                 const std::vector<std::string>& args,
                                                                 std::uint16_t preferred_port) {
  Fd listener(moved_up(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  if (listener.get() < 0) return system_text("socket", errno);
  // A port our last listener left in TIME_WAIT can be taken again at once.
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(preferred_port);
  bool bound = ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!bound && preferred_port != 0) {
    address.sin_port = 0;
    bound = ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  if (!bound) return system_text("bind 127.0.0.1", errno);
  if (::listen(listener.get(), SOMAXCONN) != 0) return system_text("listen", errno);
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return system_text("getsockname", errno);
  }

  ServiceProcess service(listener.release(), ntohs(address.sin_port), program, args);
  if (auto failure = service.spawn()) return *failure;
  return service;
}

std::optional<std::string> ServiceProcess::spawn() {
  Fd input[2];
  Fd output[2];
  Fd errors[2];
  Fd wake[2];
  for (auto* pipe : {&input, &output, &errors, &wake}) {
    if (auto failure = make_pipe(*pipe, pipe == &input ? 0 : O_NONBLOCK)) return failure;
  }
  Fd& child_input = input[0];
  Fd& our_end = input[1];

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_.c_str()));
  for (const auto& arg : args_) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  linux_spawn::SpawnAttributes spawn;
  posix_spawn_file_actions_adddup2(spawn.actions(), child_input.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(spawn.actions(), output[1].get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(spawn.actions(), errors[1].get(), STDERR_FILENO);
  posix_spawn_file_actions_adddup2(spawn.actions(), listener_, kChildListener);
  posix_spawn_file_actions_addclosefrom_np(spawn.actions(), kChildListener + 1);
  pid_t child = 0;
  const int error = posix_spawnp(&child, program_.c_str(), spawn.actions(), spawn.attributes(), argv.data(), environ);
  if (error != 0) return system_text("starting " + program_, error);
  // The child holds its ends now; ours close here.
  pid_ = child;
  status_ = -1;
  input_ = our_end.release();
  const int wake_ends[2] = {wake[0].release(), wake[1].release()};
  output_ = std::make_unique<Output>(output[0].release(), errors[0].release(), wake_ends);
  return std::nullopt;
}

std::optional<std::string> ServiceProcess::restart() {
  if (listener_ < 0) return std::string("the service was stopped");
  if (running()) return std::string("the service still runs");
  stand_in_.reset();
  if (input_ >= 0) ::close(std::exchange(input_, -1));
  return spawn();
}

std::optional<std::string> ServiceProcess::answer_meanwhile(Answer answer) {
  if (listener_ < 0) return std::string("the service was stopped");
  if (running()) return std::string("the service still runs");
  stand_in_.reset();
  Fd wake[2];
  if (auto failure = make_pipe(wake, O_NONBLOCK)) return failure;
  const int wake_ends[2] = {wake[0].release(), wake[1].release()};
  stand_in_ = std::make_unique<StandIn>(listener_, std::move(answer), wake_ends);
  return std::nullopt;
}

ServiceProcess::ServiceProcess(ServiceProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      input_(std::exchange(other.input_, -1)),
      listener_(std::exchange(other.listener_, -1)),
      port_(other.port_),
      program_(std::move(other.program_)),
      args_(std::move(other.args_)),
      output_(std::move(other.output_)),
      stand_in_(std::move(other.stand_in_)) {}

ServiceProcess& ServiceProcess::operator=(ServiceProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    input_ = std::exchange(other.input_, -1);
    listener_ = std::exchange(other.listener_, -1);
    port_ = other.port_;
    program_ = std::move(other.program_);
    args_ = std::move(other.args_);
    output_ = std::move(other.output_);
    stand_in_ = std::move(other.stand_in_);
  }
  return *this;
}

ServiceProcess::~ServiceProcess() { stop(); }

bool ServiceProcess::reap(bool wait) {
  if (pid_ < 0) return true;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, wait ? 0 : WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done == 0) return false;
    pid_ = -1;  // ended (or not ours to wait for any more)
    if (done > 0) status_ = status;
    if (output_) output_->finish();
    return true;
  }
}

bool ServiceProcess::running() { return !reap(false); }

std::optional<int> ServiceProcess::exit_status() const {
  if (pid_ >= 0 || status_ < 0 || !WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

bool ServiceProcess::announced() const { return output_ && output_->announced(); }

std::string ServiceProcess::errors() const { return output_ ? output_->errors() : std::string(); }

std::string ServiceProcess::end_text() const {
  if (pid_ >= 0) return {};
  if (status_ < 0) return "ended";
  if (WIFEXITED(status_)) return "exited with status " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return "was killed by signal " + std::to_string(WTERMSIG(status_));
  return "ended";
}

void ServiceProcess::stop(std::chrono::milliseconds grace) {
  stand_in_.reset();
  if (input_ >= 0) ::close(std::exchange(input_, -1));
  if (listener_ >= 0) ::close(std::exchange(listener_, -1));
  if (pid_ < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      reap(true);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace pelko::platform
