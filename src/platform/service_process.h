#pragma once
// A helper program that serves this process on a loopback port and lives no longer than it does.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelko::platform {

class ServiceProcess {
 public:
  // Makes a listening socket on 127.0.0.1, on `preferred_port` when that is free (0 or taken: a
  // port the system picks), and starts `program` (looked up on PATH when it holds no slash) with
  // `args`. The child gets that socket as descriptor 3, so the port is known before the child runs
  // and connections made meanwhile wait in the socket's queue; this process keeps the socket too,
  // so the port stays this process's while the child is started again (restart()). The child's
  // standard input is a pipe whose other end only this process holds, so the child sees its input
  // close when this process ends, however it ends. Its output and errors pass through to this
  // process's own, read on the way: a line on its output says it serves (announced()), and the
  // end of its errors is kept (errors()). The error text when the socket or the child cannot be
  // made.
  static std::variant<ServiceProcess, std::string> start(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         std::uint16_t preferred_port = 0);

  ServiceProcess(ServiceProcess&& other) noexcept;
  ServiceProcess& operator=(ServiceProcess&& other) noexcept;
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess();  // stop()

  std::uint16_t port() const { return port_; }
  int pid() const { return pid_; }
  // Whether the child still runs.
  bool running();
  // How the child ended ("exited with status 1", "was killed by signal 9"); empty while it runs.
  std::string end_text() const;
  // The status the child exited with; none while it runs or when a signal ended it.
  std::optional<int> exit_status() const;
  // Whether the child has written a line to its standard output since its last start: a service
  // says there that it serves.
  bool announced() const;
  // What the child wrote to its standard error since its last start: its last kErrorTail bytes,
  // from the first line that starts within them. Complete once running() has seen it end.
  static constexpr std::size_t kErrorTail = 2048;
  std::string errors() const;

  // Answers the connections on the socket from this process while the child does not run, until
  // restart() or stop(): `answer` gets a request's head (up to its blank line) and returns the
  // bytes sent back before the connection closes. A head longer than kHeadLimit, or not complete
  // within kHeadTime, closes its connection unanswered. An error while the child runs.
  using Answer = std::function<std::string(std::string_view head)>;
  static constexpr std::size_t kHeadLimit = 16 * 1024;
  static constexpr std::chrono::seconds kHeadTime{5};
  std::optional<std::string> answer_meanwhile(Answer answer);

  // Starts the program again, on the same socket, once the child has ended (connections made
  // meanwhile wait in the socket's queue, unless answer_meanwhile() takes them). The error text
  // when it cannot be started; an error too while the child still runs or after stop().
  std::optional<std::string> restart();
  // Closes the child's input, its sign to end, waits up to `grace` for it and then kills it; the
  // socket closes with it. Returns at once when it has already ended.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  ServiceProcess(int listener, std::uint16_t port, std::string program, std::vector<std::string> args);
  // Reads the child's output and errors (service_process/child_output), and answers the socket's
  // connections meanwhile (service_process/stand_in).
  class Output;
  class StandIn;

  // Starts the program on listener_ with a new input pipe and new pipes for its output and
  // errors. The error text, or none.
  std::optional<std::string> spawn();
  bool reap(bool wait);

  int pid_ = -1;
  int status_ = -1;  // waitpid's status once the child has ended
  int input_ = -1;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string program_;
  std::vector<std::string> args_;
  std::unique_ptr<Output> output_;
  std::unique_ptr<StandIn> stand_in_;
};

}  // namespace pelko::platform
