#pragma once
// Private services for integration tests: an X server with a window manager and a
// PulseAudio server with null sinks, each on its own display or socket. Constructing one
// points this process's environment (DISPLAY, PULSE_SERVER) at it; destroying it restores
// nothing, since a test binary uses one of each for its whole life (see shared_x_server()).
#include <cstdint>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace pelko::testing {

// A display number held for one server, against every server started here in any network
// namespace. Xvfb's own choice (-displayfd) only avoids numbers whose abstract socket is taken in
// its own network, while the socket file /tmp/.X11-unix/X<n> is one for the whole machine: a
// server started from a test's private network took a number in use outside it, replaced that
// server's socket file and removed it when it ended, and the clients that reach a server through
// the file (those in another network) found no display.
class DisplayClaim {
 public:
  DisplayClaim() = default;
  ~DisplayClaim() { release(); }
  DisplayClaim(const DisplayClaim&) = delete;
  DisplayClaim& operator=(const DisplayClaim&) = delete;
  // Holds the first number from `from` up that is not claimed and that no server listens on or is
  // starting on; false when none is free.
  bool take_first_free(int from);
  void release();
  int number() const { return number_; }

 private:
  int fd_ = -1;
  int number_ = -1;
};

// A loopback port held for one test, for a program the test starts to bind it: outside the
// system's ephemeral range, so the system hands it to no program that asks for any port (a port
// freed and bound again stays ours meanwhile), claimed against every test started here as display
// numbers are, and free when taken.
class PortClaim {
 public:
  PortClaim();  // throws std::runtime_error when no such port is free
  ~PortClaim();
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class XServer {
 public:
  // Starts Xvfb with one screen of width×height×24 and, when with_wm, openbox.
  explicit XServer(int width = 1920, int height = 1080, bool with_wm = true);
  const std::string& display() const { return display_; }  // ":N"
  pid_t pid() const { return xvfb_.pid(); }

 private:
  TempDir dir_;
  DisplayClaim claim_;  // released after the server ended
  ChildProcess xvfb_;
  ChildProcess wm_;
  std::string display_;
};

// Sink names the PulseAudio fixture creates.
inline constexpr const char* kTestOutputSink = "pelko_out";          // default sink
inline constexpr const char* kTestSecondSink = "pelko_other";        // a second output
inline constexpr const char* kTestMicSource = "pelko_mic";           // default source (virtual mic)
inline constexpr const char* kTestMicFeedSink = "pelko_mic_feed";    // play here to speak into the mic

class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  const std::string& server() const { return server_; }  // "unix:/path"
  // Kills the daemon at once (SIGKILL), as a crash would: its clients lose the connection.
  void kill();
  // Starts the daemon again on the same socket, with the same sinks; false when it did not come up.
  bool restart();

 private:
  bool launch();

  TempDir dir_;
  ChildProcess daemon_;
  std::string server_;
};

// How many recording streams of the PulseAudio server at `server` ("unix:/path") read from the
// source named `source` (a sink's monitor is "<sink>.monitor").
int recording_streams(const std::string& server, const std::string& source);

// One X server (and window manager) for the whole test binary, started on first use.
XServer& shared_x_server();
// One PulseAudio server for the whole test binary, started on first use; each call points
// PULSE_SERVER at it again (a test may have started a server of its own).
PulseServer& shared_pulse_server();

}  // namespace pelko::testing
