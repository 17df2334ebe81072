// The fixtures every integration test leans on: a private X server with a window manager,
// and a private PulseAudio server with the sinks and the virtual microphone.
#include <gtest/gtest.h>

#include "services.h"

using namespace pelko::testing;

TEST(TestServices, XServerRunsWithWindowManager) {
  auto& x = shared_x_server();
  int code = 0;
  std::string out = run_capture({"xdpyinfo", "-display", x.display()}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("1920x1080"), std::string::npos);
}

TEST(TestServices, PulseServerHasSinksAndMicrophone) {
  shared_pulse_server();
  int code = 0;
  std::string sinks = run_capture({"pactl", "list", "short", "sinks"}, &code);
  ASSERT_EQ(code, 0);
  EXPECT_NE(sinks.find(kTestOutputSink), std::string::npos);
  EXPECT_NE(sinks.find(kTestSecondSink), std::string::npos);
  std::string sources = run_capture({"pactl", "list", "short", "sources"}, &code);
  EXPECT_NE(sources.find(kTestMicSource), std::string::npos);
}
