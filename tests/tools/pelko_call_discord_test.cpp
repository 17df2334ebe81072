// Discord end to end through pelko-call: the real dispatcher and presence thread, with a fake
// Discord client on a local socket, a fake browser and the user API on local TLS.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "child_process.h"
#include "fake_discord_peer.h"
#include "fake_discord_web.h"
#include "temp_dir.h"
#include "tls_server.h"

namespace {

using pelko::testing::FakeDiscordPeer;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string cmd_of(const FakeDiscordPeer::Record& record) {
  return record.body.is_object() ? record.body.value("cmd", "") : "";
}

TEST(PelkoCallDiscord, SignsInShowsTheBufferAndSignsOut) {
  pelko::testing::TempDir dir;
  FakeDiscordPeer peer(dir / "run");
  pelko::testing::TlsServer api(pelko::testing::write_handler(dir, pelko::testing::kFakeDiscordApi));
  pelko::testing::write_fake_discord_browser(dir / "bin", dir / "curl-argv");
  const std::string replay = R"({"config":{"resolution":"P1080","framerate":"Fps30","bitrate_mbps":20,)"
                             R"("buffer_duration_secs":30,"preferred_encoder":"AutoHardware",)"
                             R"("target":{"type":"PrimaryMonitor"},"output_directory":")" +
                             (dir / "clips").string() + R"("}})";
  const std::vector<std::string> env = {
      "XDG_RUNTIME_DIR=" + (dir / "run").string(),
      "XDG_CONFIG_HOME=" + (dir / "config").string(),
      "PATH=" + (dir / "bin").string() + ":" + std::getenv("PATH"),
      "CURL_CA_BUNDLE=" + api.ca_bundle().string(),
      "PELKO_CALL_DISCORD_PORT=" + std::to_string(api.port()),
      "FAKE_BROWSER_LOG=" + (dir / "browser-log").string(),
      "FAKE_BROWSER_MODE=token",
  };
  int code = -1;
  const auto log = dir / "stderr";
  const std::string out = pelko::testing::run_capture(
      {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$PELKO_CALL_LOG\"", PELKO_CALL_PATH, "--fake-media",
       "update_discord_config", R"({"config":{"client_id":"123"}})", "login_with_discord", "get_discord_config",
       "update_discord_config",
       R"({"config":{"client_id":"123","access_token":"","oauth_user":{"id":"80351110224678912","username":"nelly"}}})",
       // A presence change within 2 s of the last one waits for the thread's next pass (4 s at most).
       "start_replay_buffer", replay, "--wait", "7", "get_discord_status", "disconnect_discord", "stop_replay_buffer"},
      &code, [&] {
        auto all = env;
        all.push_back("PELKO_CALL_LOG=" + log.string());
        return all;
      }());
  EXPECT_EQ(code, 0) << out << read_text(log);
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));

  // The token reaches no reply, event or log line, and never curl's arguments.
  const std::string token = pelko::testing::kFakeDiscordToken;
  EXPECT_EQ(out.find(token), std::string::npos);
  EXPECT_EQ(read_text(log).find(token), std::string::npos);
  EXPECT_EQ(read_text(dir / "curl-argv").find(token), std::string::npos);

  // Replies in call order; the login's is the second, with exactly one "overlay-state" just before it.
  std::vector<std::size_t> replies;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].contains("event")) replies.push_back(i);
  }
  ASSERT_EQ(replies.size(), 8u) << out;
  auto reply = [&](std::size_t n) { return lines[replies[n]]["reply"]; };
  EXPECT_EQ(reply(1)["oauth_connected"], true) << out;
  EXPECT_EQ(replies[1] - replies[0], 2u);
  EXPECT_EQ(lines[replies[1] - 1]["event"], "overlay-state");
  EXPECT_EQ(reply(2)["access_token"], "");
  EXPECT_EQ(reply(2)["oauth_user"]["username"], "nelly");
  EXPECT_EQ(reply(5)["oauth_connected"], true) << "an empty token push keeps the sign-in";
  EXPECT_EQ(reply(5)["rpc_active"], true);
  EXPECT_EQ(reply(5)["rpc_details"], "Instant Replay Armed");
  EXPECT_EQ(reply(6)["oauth_connected"], false);
  EXPECT_EQ(lines[replies[6] - 1]["event"], "overlay-state");

  // The client saw the connection, the buffering presence, then the clear request and the close.
  const auto records = peer.records();
  std::vector<std::string> seen;
  for (const auto& record : records) {
    if (record.kind != "frame") {
      seen.push_back(record.kind);
    } else if (record.opcode == 0) {
      seen.push_back("handshake");
    } else if (cmd_of(record) == "SET_ACTIVITY") {
      const auto& activity = record.body["args"]["activity"];
      seen.push_back(activity.is_null() ? "clear" : activity["details"].get<std::string>());
    } else {
      seen.push_back(cmd_of(record));
    }
  }
  const std::vector<std::string> expected = {"connect",          "handshake",      "AUTHENTICATE",
                                             "GET_RELATIONSHIPS", "In Pelko Clip Studio", "Instant Replay Armed",
                                             "clear",            "close"};
  EXPECT_EQ(seen, expected) << out;
  const auto buffering = peer.frames("SET_ACTIVITY").at(1);
  EXPECT_EQ(buffering.body["args"]["activity"]["state"], "1080p • 30 FPS • NVENC");
}

}  // namespace
