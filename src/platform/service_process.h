#pragma once
// A helper program that serves this process on a loopback port and lives no longer than it does.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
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
  // close when this process ends, however it ends. Its output and errors are ours. The error text
  // when the socket or the child cannot be made.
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
  // Starts the program again, on the same socket, once the child has ended (connections made
  // meanwhile wait in the socket's queue). The error text when it cannot be started; an error too
  // while the child still runs or after stop().
  std::optional<std::string> restart();
  // Closes the child's input, its sign to end, waits up to `grace` for it and then kills it; the
  // socket closes with it. Returns at once when it has already ended.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  ServiceProcess(int listener, std::uint16_t port, std::string program, std::vector<std::string> args)
      : listener_(listener), port_(port), program_(std::move(program)), args_(std::move(args)) {}
  // Starts the program on listener_ with a new input pipe. The error text, or none.
  std::optional<std::string> spawn();
  bool reap(bool wait);

  int pid_ = -1;
  int status_ = -1;  // waitpid's status once the child has ended
  int input_ = -1;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string program_;
  std::vector<std::string> args_;
};

}  // namespace pelko::platform
