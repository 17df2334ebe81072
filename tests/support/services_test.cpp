// The fixtures every integration test leans on: a private X server with a window manager,
// and a private PulseAudio server with the sinks and the virtual microphone.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "services.h"
#include "social_backend.h"

using namespace pelko::testing;

namespace {

// Runs `work` on a thread in a private network namespace of its own (a namespace is a thread's);
// the reason when there is none or `work` threw.
std::string in_own_network(const std::function<void()>& work) {
  std::string why;
  std::thread([&] {
    if (!enter_private_network(&why)) return;
    try {
      work();
    } catch (const std::exception& e) {
      why = e.what();
    }
  }).join();
  return why;
}

}  // namespace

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

// Tests that need a loopback of their own start servers from private networks. Each server gets a
// display of its own, and one that ends leaves the others' socket files in place: a client in yet
// another network, which reaches a server only through that file, still finds its display.
TEST(TestServices, XServersStartedFromDifferentNetworksKeepTheirOwnDisplays) {
  if (const std::string why = in_own_network([] {}); !why.empty()) GTEST_SKIP() << "needs network namespaces: " << why;
  std::unique_ptr<XServer> first;
  ASSERT_EQ(in_own_network([&] { first = std::make_unique<XServer>(640, 480, false); }), "");
  std::string second;
  ASSERT_EQ(in_own_network([&] { second = XServer(640, 480, false).display(); }), "");
  EXPECT_NE(second, first->display());
  int code = -1;
  std::string screen;
  ASSERT_EQ(in_own_network([&] { screen = run_capture({"xdpyinfo", "-display", first->display()}, &code); }), "");
  EXPECT_EQ(code, 0) << "no display " << first->display() << " after the server on " << second << " ended";
  EXPECT_NE(screen.find("640x480"), std::string::npos);
}
