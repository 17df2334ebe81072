#pragma once
// Private services for integration tests: an X server with a window manager and a
// PulseAudio server with null sinks, each on its own display or socket. Constructing one
// points this process's environment (DISPLAY, PULSE_SERVER) at it; destroying it restores
// nothing, since a test binary uses one of each for its whole life (see shared_x_server()).
#include <filesystem>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace pelko::testing {

class XServer {
 public:
  // Starts Xvfb with one screen of width×height×24 and, when with_wm, openbox.
  explicit XServer(int width = 1920, int height = 1080, bool with_wm = true);
  const std::string& display() const { return display_; }  // ":N"

 private:
  TempDir dir_;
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

// One X server (and window manager) for the whole test binary, started on first use.
XServer& shared_x_server();
// One PulseAudio server for the whole test binary, started on first use; each call points
// PULSE_SERVER at it again (a test may have started a server of its own).
PulseServer& shared_pulse_server();

}  // namespace pelko::testing
