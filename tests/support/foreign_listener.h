#pragma once
// A TCP listener of another system user ("nobody", so only where the tests run as root), for tests
// of what a program does when someone else holds a port. It notes each connection and each piece of
// data it receives.
#include <cstdint>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace pelko::testing {

class ForeignListener {
 public:
  // Why no such listener can run here (not root, no Node.js for that user), or empty.
  static std::string unavailable();

  // Listens on host:port: "127.0.0.1", "0.0.0.0", "::" (with `ipv6_only`, IPv6 alone) or
  // "::ffff:127.0.0.1".
  ForeignListener(const std::string& host, std::uint16_t port, bool ipv6_only = false);

  // Waits until it listens; false when binding failed or nothing happened in time.
  bool wait_listening(int timeout_ms = 10000) const;
  // Everything it received, a line each: "connection", "data {n} bytes". Empty when nothing came.
  std::string received() const;
  // Its own output, for failure messages.
  std::string log() const;

 private:
  TempDir dir_;
  ChildProcess process_;
};

}  // namespace pelko::testing
