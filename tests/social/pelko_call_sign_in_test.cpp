// The browser sign-in end to end: pelko-call opens the local backend's authorize address in
// headless chromium (installed as "xdg-open"); the backend sends it to the loopback listener,
// whose callback page hands the fragment back, and the command prints the token text.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "child_process.h"
#include "services.h"
#include "temp_dir.h"

namespace {

TEST(PelkoCallSignIn, TheBrowserReturnsTheTokens) {
  if (pelko::testing::run_capture({"sh", "-c", "command -v chromium || true"}).empty()) GTEST_SKIP() << "no chromium";
  pelko::testing::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  {
    std::ofstream opener(dir / "bin" / "xdg-open");
    opener << "#!/bin/sh\ntimeout 30 chromium --headless=new --no-sandbox --disable-gpu --user-data-dir='"
           << (dir / "chromium").string()
           << "' --virtual-time-budget=10000 --dump-dom \"$1\" >/dev/null 2>&1 &\n";
  }
  std::filesystem::permissions(dir / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  // The backend reads its key from a file only its user may read.
  const auto key_file = dir / "backend.key";
  std::ofstream(key_file) << "pelko-call-sign-in-test-key-0123456789abcdef";
  std::filesystem::permissions(key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const pelko::testing::PortClaim port;
  pelko::testing::ChildProcess backend({"node", PELKO_BACKEND_SERVER, "--port", std::to_string(port.port()),
                                        "--key-file", key_file.string(), "--control", "on"});
  const std::string base = "http://127.0.0.1:" + std::to_string(port.port());
  std::string configured;
  for (int i = 0; i < 100 && configured.find("discord") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    configured = pelko::testing::run_capture(
        {"curl", "-s", "-X", "POST", base + "/__pelko/config", "-d", R"({"providers":{"discord":true}})"});
  }
  ASSERT_NE(configured.find("\"discord\":true"), std::string::npos) << configured;

  const std::string auth_url =
      base + "/auth/v1/authorize?provider=discord&redirect_to=http%3A%2F%2F127.0.0.1%3A28492%2Fcallback";
  const auto out = pelko::testing::run_capture(
      {PELKO_CALL_PATH, "start_supabase_oauth_loopback", nlohmann::json{{"authUrl", auth_url}}.dump()}, nullptr,
      {"PATH=" + (dir / "bin").string() + ":" + std::getenv("PATH")});
  const auto reply = nlohmann::json::parse(out.substr(0, out.find('\n')));
  ASSERT_TRUE(reply.contains("reply")) << out;
  const std::string text = reply["reply"];
  EXPECT_EQ(text.rfind("access_token=", 0), 0u) << text;
  EXPECT_NE(text.find("&refresh_token="), std::string::npos) << text;
  EXPECT_EQ(text.find("state="), std::string::npos) << text;
}

}  // namespace
