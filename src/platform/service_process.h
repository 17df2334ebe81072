#pragma once
// A helper program that serves this process on a loopback port and lives no longer than it does.
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace pelko::platform {

class ServiceProcess {
 public:
  // Makes a listening socket on 127.0.0.1, on `preferred_port` when that is free (0 or taken: a
  // port the system picks), and starts `program` (looked up on PATH when it holds no slash) with
  // `args`. The child gets that socket as descriptor 3, so the port is known before the child runs
  // and connections made meanwhile wait in the socket's queue; its standard input is a pipe whose
  // other end only this process holds, so the child sees its input close when this process ends,
  // however it ends. Its output and errors are ours. The error text when the socket or the child
  // cannot be made.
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
  // Closes the child's input, its sign to end, waits up to `grace` for it and then kills it.
  // Returns at once when it has already ended.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  ServiceProcess(int pid, int input, std::uint16_t port) : pid_(pid), input_(input), port_(port) {}
  bool reap(bool wait);

  int pid_ = -1;
  int input_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace pelko::platform
