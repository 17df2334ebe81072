// The social tab in the real program's window (WebKitGTK under WebKitWebDriver, private X server)
// on the real back end and the social backend the program runs: a clip made by ffmpeg in the
// clips folder is published through the composer and the real "read_clip_file_bytes", stored
// byte for byte, and its post's video plays; an avatar goes through the cropper and is stored with
// a type that matches its bytes and its name. And the gate's Discord button, through the Discord
// bridge account, before and after a restart.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "fake_discord_peer.h"
#include "fake_discord_web.h"
#include "services.h"
#include "social_backend.h"
#include "temp_dir.h"
#include "tls_server.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// The type the first bytes of a picture say it has.
std::string sniffed_image_type(const std::string& bytes) {
  if (bytes.size() >= 12 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WEBP") == 0) return "image/webp";
  if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return "image/png";
  if (bytes.compare(0, 3, "\xff\xd8\xff") == 0) return "image/jpeg";
  return "unknown";
}

// The stored objects whose name holds `part`: name -> object.
json objects_named(const json& store, const std::string& part) {
  json found = json::object();
  if (!store.is_object() || !store.contains("objects")) return found;
  for (const auto& [name, object] : store["objects"].items()) {
    if (name.find(part) != std::string::npos) found[name] = object;
  }
  return found;
}

// A stored object's bytes: its file in the objects folder beside the store.
std::string object_bytes(RealWindow& window, const json& object) {
  return read_file(backend_data_file(window).parent_path() / "local-backend-objects" / object["file"].get<std::string>());
}

bool toast_shown(RealWindow& window, const std::string& text) {
  return window.run_script("return [...document.querySelectorAll('#toast-area .toast')].some((t) => t.textContent === " +
                           json(text).dump() + ");") == true;
}

}  // namespace

TEST(RealWindowSocial, PublishedClipIsStoredExactlyAndPlaysAndTheCroppedAvatarIsStored) {
  shared_x_server();
  shared_pulse_server();  // the clip's sound needs an output
  TempDir home;
  const fs::path clips = home.path() / "Videos" / "InstantReplays";
  fs::create_directories(clips);
  const fs::path clip = clips / "My_best_clip.mp4";
  int code = 0;
  run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=48000", "-t", "4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
               "yuv420p", "-c:a", "aac", "-movflags", "+faststart", clip.string()},
              &code);
  ASSERT_EQ(code, 0);
  const fs::path picture = home.path() / "portrait.png";
  run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1000x500", "-frames:v", "1", picture.string()},
              &code);
  ASSERT_EQ(code, 0);

  RealWindow window(PELKO_BINARY, {}, {"HOME=" + home.path().string(), "USERPROFILE=" + home.path().string()});
  ASSERT_TRUE(start_signed_in(window, "social_tester"));

  // The session card offers the newest saved clip once the library listed the folder.
  window.run_script("document.getElementById('btn-soc-refresh').click(); return true;");
  ASSERT_TRUE(wait_until([&] { return window.run_script("return document.getElementById('btn-soc-session').dataset.mode;") == "share"; },
                         20000))
      << window.log();
  ASSERT_TRUE(window.click("#btn-soc-session"));
  EXPECT_EQ(window.run_script("return [document.getElementById('soc-comp-title').value, document.getElementById('soc-comp-clip').value];"),
            json({"My best clip", clip.string()}));
  ASSERT_TRUE(window.click("#btn-soc-publish"));
  ASSERT_TRUE(wait_until([&] { return toast_shown(window, "Published clip to Pelko Social!"); }, 30000))
      << window.run_script("return [...document.querySelectorAll('#toast-area .toast')].map((t) => t.textContent);") << window.log();

  // The stored object is the file, byte for byte, and the post points at it.
  const json store = backend_store(backend_data_file(window));
  const json stored = objects_named(store, "_clip.mp4");
  ASSERT_EQ(stored.size(), 1u) << store.dump().substr(0, 2000);
  const std::string object_name = stored.begin().key();
  EXPECT_EQ(stored.begin().value()["type"], "video/mp4");
  EXPECT_EQ(sha256_hex(object_bytes(window, stored.begin().value())), sha256_hex(read_file(clip)));
  const json& post = store["rows"]["social_posts"].at(0);
  EXPECT_EQ(post["title"], "My best clip");
  EXPECT_EQ(post["duration_secs"], 30);
  const std::string backend = page_backend_url(window);
  EXPECT_EQ(post["video_url"], backend + "/storage/v1/object/public/pelko-media/" + object_name);

  // The post's video plays in the window from the backend's public address (Range requests).
  const std::string video = "document.querySelector('#soc-feed-list .soc-post[data-post-id=\"" + post["id"].get<std::string>() + "\"] video')";
  ASSERT_TRUE(wait_until([&] { return window.run_script("return !!" + video + ";") == true; }, 15000))
      << window.run_script("return document.getElementById('soc-feed-list').outerHTML;");
  const json started = window.run_async_script("const done = arguments[arguments.length - 1]; const v = " + video +
                                               "; v.muted = true; v.scrollIntoView({ block: 'center' });"
                                               "v.play().then(() => done('playing'), (e) => done(String(e)));");
  ASSERT_EQ(started, "playing") << window.log();
  const std::string played = "return " + video + ".currentTime;";
  // What the player shows of itself when it does not get on.
  const auto player_state = [&] {
    return window.run_script("const v = " + video + "; const b = v.buffered;"
                             " return { src: v.src, time: v.currentTime, paused: v.paused, ended: v.ended, net: v.networkState,"
                             " ready: v.readyState, buffered: [...Array(b.length).keys()].map((i) => [b.start(i), b.end(i)]),"
                             " error: v.error && (v.error.code + ' ' + v.error.message) };")
        .dump();
  };
  ASSERT_TRUE(wait_until([&] { return window.run_script(played).get<double>() > 0.3; }, 20000))
      << player_state() << window.log();
  const double first = window.run_script(played).get<double>();
  EXPECT_TRUE(wait_until([&] { return window.run_script(played).get<double>() > first + 0.3; }, 10000))
      << "currentTime advances from " << first << ": " << player_state() << window.log();
  std::cout << "screenshot of the feed: " << window.screenshot("social-feed-real-window").string() << std::endl;
  window.run_script(video + ".pause(); document.getElementById('rw-streak-title').scrollIntoView({ block: 'center' }); return true;");
  EXPECT_EQ(window.run_script("return document.getElementById('btn-rw-quest').textContent;"), "✓ Founder Badge Unlocked");
  std::cout << "screenshot of the rail: " << window.screenshot("social-rail-real-window").string() << std::endl;

  // An avatar through the cropper: the file chosen as the user chooses it, cropped, stored, and
  // the stored type agrees with the bytes and the object's extension.
  ASSERT_TRUE(window.click("[data-soc-view=\"account\"]"));
  ASSERT_TRUE(wait_until([&] { return window.run_script("return !document.getElementById('soc-auth-user-view').hidden;") == true; }, 10000));
  const json input = window.session_request("POST", "/element", json({{"using", "css selector"}, {"value", "#soc-pfp-file"}}).dump());
  ASSERT_TRUE(input.is_object() && !input.empty()) << input;
  const json sent = window.session_request("POST", "/element/" + input.begin().value().get<std::string>() + "/value",
                                           json({{"text", picture.string()}}).dump());
  ASSERT_TRUE(wait_until([&] { return window.run_script("return !document.getElementById('cropper-modal').hidden;") == true; }, 10000))
      << sent << window.log();
  ASSERT_TRUE(window.click("#cropper-apply"));
  ASSERT_TRUE(wait_until([&] { return toast_shown(window, "Profile picture updated!"); }, 20000))
      << window.run_script("return [...document.querySelectorAll('#toast-area .toast')].map((t) => t.textContent);") << window.log();
  const json after = backend_store(backend_data_file(window));
  const json avatars = objects_named(after, "/avatar_");
  ASSERT_EQ(avatars.size(), 1u);
  const std::string avatar_name = avatars.begin().key();
  const std::string avatar_type = avatars.begin().value()["type"].get<std::string>();
  const std::string avatar_bytes = object_bytes(window, avatars.begin().value());
  std::cout << "the cropper's output in WebKitGTK: " << avatar_type << " (" << avatar_bytes.size() << " bytes) as "
            << avatar_name << std::endl;
  EXPECT_EQ(sniffed_image_type(avatar_bytes), avatar_type) << "the stored type matches the bytes";
  const std::string extension = avatar_type == "image/jpeg" ? ".jpg" : "." + avatar_type.substr(avatar_type.find('/') + 1);
  EXPECT_TRUE(avatar_name.ends_with(extension)) << avatar_name << " for " << avatar_type;
  const fs::path avatar_file = home.path() / "stored-avatar";
  std::ofstream(avatar_file, std::ios::binary) << avatar_bytes;
  EXPECT_EQ(run_capture({"identify", "-format", "%wx%h", avatar_file.string()}), "512x512");
  for (const auto& row : after["rows"]["profiles"]) {
    if (row["username"] == "social_tester") {
      EXPECT_EQ(row["avatar_url"], backend + "/storage/v1/object/public/pelko-media/" + avatar_name);
    }
  }
  ASSERT_TRUE(wait_until([&] { return window.run_script("const i = document.querySelector('#soc-prof-avatar-box img'); return !!i && i.complete && i.naturalWidth === 512;") == true; }, 10000))
      << window.run_script("return document.getElementById('soc-prof-avatar-box').outerHTML;");
  std::cout << "screenshot of the profile: " << window.screenshot("social-profile-real-window").string() << std::endl;

  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
  EXPECT_EQ(window.console_errors(), "") << window.log();
}

namespace {

bool shown(RealWindow& window, const std::string& id) {
  return window.run_script("const el = document.getElementById(" + json(id).dump() + "); return !!el && !el.hidden;") == true;
}

bool unlocked(RealWindow& window) {
  return window.run_script("return !document.body.classList.contains('auth-locked');") == true;
}

std::string label(RealWindow& window) {
  return window.run_script("return document.getElementById('top-acct-label').textContent;").get<std::string>();
}

std::size_t authentications(const FakeDiscordPeer& peer) {
  std::size_t n = 0;
  for (const auto& frame : peer.frames()) {
    if (frame.body.is_object() && frame.body.value("cmd", "") == "AUTHENTICATE") ++n;
  }
  return n;
}

}  // namespace

// A new user presses "Discord" on the gate of a build whose backend has no Discord provider: the
// program's own Discord sign-in (a stand-in browser and user API, a stand-in Discord client) makes
// the bridge account, onboarding opens the workspace; signed out and restarted, the same button
// reaches the account again without a new Discord sign-in.
TEST(RealWindowSocial, TheDiscordBridgeReachesTheWorkspaceAndAgainAfterARestart) {
  std::string why;
  if (!enter_private_network(&why)) GTEST_SKIP() << "needs a network namespace of its own: " << why;
  shared_x_server();
  TempDir dir;
  TlsServer api(write_handler(dir, kFakeDiscordApi));
  write_fake_discord_browser(dir / "bin", dir / "curl-argv");
  FakeDiscordPeer peer(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  auto environment = fake_discord_environment(dir.path(), api.ca_bundle(), api.port());
  environment.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());  // where the sign-in is kept
  RealWindow window(PELKO_BINARY, {}, environment);

  ASSERT_TRUE(window.start()) << window.log();
  ASSERT_TRUE(window.wait_for_mark("pelko:boot-done")) << window.log();
  ASSERT_TRUE(shown(window, "gate-login-view"));
  // The build has no Discord application id of its own: the user's, as the Connections tab kept it
  // at an earlier start (the back end hears of it only from the page).
  const json prefs = {{"discordCfg", {{"enabled", true}, {"client_id", "123"}}}};
  window.run_script("localStorage.setItem('replay_prefs_v3', " + json(prefs.dump()).dump() +
                    "); performance.clearMarks(); location.reload(); return true;");
  ASSERT_TRUE(window.wait_for_mark("pelko:boot-done")) << window.log();
  ASSERT_TRUE(shown(window, "gate-login-view"));
  ASSERT_TRUE(window.click("#btn-gate-discord"));
  ASSERT_TRUE(wait_until([&] { return shown(window, "gate-onboard-view"); }, 60000))
      << window.run_script("return document.getElementById('gate-auth-feedback').textContent;") << window.log();
  EXPECT_EQ(window.run_script("return document.getElementById('gate-onb-uname').value;"), "nelly");
  ASSERT_TRUE(window.click("#btn-gate-onb-submit"));
  ASSERT_TRUE(wait_until([&] { return unlocked(window); }, 30000))
      << window.run_script("return document.getElementById('gate-onb-feedback').textContent;");
  EXPECT_EQ(label(window), "@nelly");
  // The Discord sign-in itself stays: the Connections tab shows it and the Discord client got it.
  ASSERT_TRUE(window.click(".rail-btn[data-tab=\"connections\"]"));
  const std::string pill = "return document.getElementById('conn-state-pill').textContent;";
  EXPECT_TRUE(wait_until([&] { return window.run_script(pill).get<std::string>().starts_with("Logged In"); }, 20000))
      << window.run_script(pill);
  EXPECT_TRUE(wait_until([&] { return authentications(peer) >= 1; }, 20000));

  window.run_script("document.getElementById('btn-soc-logout').click(); return true;");
  ASSERT_TRUE(wait_until([&] { return !unlocked(window) && shown(window, "gate-login-view"); }, 20000));
  window.run_script("document.getElementById('gate-win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
  window.end_session();

  // A restart, signed out of the social account: the button reaches it again, with no browser.
  ASSERT_TRUE(window.start()) << window.log();
  ASSERT_TRUE(window.wait_for_mark("pelko:boot-done")) << window.log();
  ASSERT_TRUE(shown(window, "gate-login-view"));
  ASSERT_TRUE(window.click("#btn-gate-discord"));
  ASSERT_TRUE(wait_until([&] { return unlocked(window); }, 30000))
      << window.run_script("return document.getElementById('gate-auth-feedback').textContent;") << window.log();
  EXPECT_EQ(label(window), "@nelly");
  EXPECT_EQ(run_capture({"cat", (dir / "browser-log").string()}),
            "GET /callback#access_token=ignored 200\nPOST /complete 200\n")
      << "one Discord sign-in in the browser, in the first run only";
  // The kept Discord sign-in reaches the Discord client again once the workspace pushed the settings.
  EXPECT_TRUE(wait_until([&] { return authentications(peer) >= 2; }, 20000));
  std::cout << "screenshot after the restart: " << window.screenshot("social-discord-bridge-restarted").string()
            << std::endl;
  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
  EXPECT_EQ(window.console_errors(), "") << window.log();
}
