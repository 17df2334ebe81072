// The main page in the real program's window (WebKitGTK under WebKitWebDriver, private X server)
// on the real back end and the social backend the program runs: it boots to the sign-in gate without
// page errors, a sign-up typed into the gate lifts it, its close button ends the program and its
// backend, the hotkeys it stored are the ones the back end holds after the next start, and the
// stored session opens the gate again without typing, on the next start's new backend. On the Record tab the display layer shows the X screen, a tone lifts the
// desktop meter and a camera layer on a machine without a camera stands by. A Discord sign-in
// against loopback stand-ins shows the account and leaves the token out of the page.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "fake_discord_web.h"
#include "recorder_window.h"
#include "services.h"
#include "social_backend.h"
#include "temp_dir.h"
#include "tls_server.h"
#include "tone_player.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;

namespace {

const char* kInvokeScript = R"(
  const done = arguments[arguments.length - 1];
  window.__pelkoShell.commands.invoke(%NAME%).then((value) => done({ value }), (error) => done({ error: String(error) }));
)";

json invoke(RealWindow& window, const std::string& name) {
  std::string script = kInvokeScript;
  script.replace(script.find("%NAME%"), 6, json(name).dump());
  return window.run_async_script(script);
}

const json kStoredHotkeys = {
    {"clip_bindings",
     {{{"chord", {{"alt", false}, {"ctrl", true}, {"shift", false}, {"code", "KeyJ"}}}, {"duration_secs", 45}},
      {{"chord", {{"alt", true}, {"ctrl", false}, {"shift", true}, {"code", "F7"}}}, {"duration_secs", 90}}}},
    {"toggle_recording", {{"alt", false}, {"ctrl", true}, {"shift", true}, {"code", "KeyR"}}},
    {"toggle_overlay", {{"alt", true}, {"ctrl", false}, {"shift", false}, {"code", "Backquote"}}},
};


}  // namespace

TEST(RealWindowMainPage, SignsUpAtTheGateRestoresTheSessionAndPushesTheStoredHotkeys) {
  shared_x_server();
  RealWindow window(PELKO_BINARY);

  // First run: the page boots on empty storage to the gate's sign-in view; a sign-up typed there
  // lifts it; the test stores hotkeys and closes the window.
  ASSERT_TRUE(window.start()) << window.log();
  ASSERT_TRUE(window.wait_for_mark("pelko:boot-done")) << window.log();
  EXPECT_TRUE(gate_locked(window));
  EXPECT_EQ(window.run_script("return document.getElementById('gate-login-view').hidden;"), false);
  EXPECT_EQ(window.run_script("return document.getElementById('gate-auth-title').textContent;"), "Welcome to Pelko");
  std::cout << "screenshot of the sign-in gate: " << window.screenshot("pages-gate-real-window").string() << std::endl;
  ASSERT_TRUE(submit_gate_form(window, {.email = "real.window@pelko.test", .password = "real-window-password",
                                         .display_name = "Real Window", .username = "real_window"}));
  ASSERT_TRUE(wait_gate_open(window)) << window.log();
  EXPECT_EQ(window.run_script("return document.getElementById('top-acct-label').textContent;"), "@real_window");
  json prefs = {{"hotkeys", kStoredHotkeys}};
  window.run_script("localStorage.setItem('replay_prefs_v3', " + json(prefs.dump()).dump() + "); return true;");
  // The backend is the program's own, started with it and by nobody else.
  const std::string backend = page_backend_url(window);
  ASSERT_TRUE(accepts_connections(backend)) << backend;
  ASSERT_EQ(backend_processes(backend_data_file(window)).size(), 1u);
  const json session = json::parse(window.run_script("return localStorage.getItem('vpgmi_nx_ehkeksl_h0');").get<std::string>());
  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
  window.end_session();
  // Its backend ended with it; the session it keeps is on disk, its tokens only as digests.
  EXPECT_FALSE(accepts_connections(backend));
  EXPECT_TRUE(backend_processes(backend_data_file(window)).empty());
  {
    std::ifstream in(backend_data_file(window), std::ios::binary);
    const std::string stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(stored.find("\"real_window\""), std::string::npos);
    EXPECT_EQ(stored.find(session["access_token"].get<std::string>()), std::string::npos);
    EXPECT_EQ(stored.find(session["refresh_token"].get<std::string>()), std::string::npos);
  }

  // Second run, on a new backend: the stored session opens the gate without typing; what the page
  // pushed at load is what the back end answers.
  ASSERT_TRUE(window.start()) << window.log();
  ASSERT_TRUE(window.wait_for_mark("pelko:boot-done")) << window.log();
  EXPECT_EQ(invoke(window, "get_hotkey_settings"), json({{"value", kStoredHotkeys}}));
  EXPECT_FALSE(gate_locked(window));
  EXPECT_EQ(window.run_script("return document.getElementById('top-acct-label').textContent;"), "@real_window");
  const auto shot = window.screenshot("pages-main-real-window");
  std::cout << "screenshot of the main page in the real window: " << shot.string() << std::endl;
  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
  EXPECT_EQ(window.console_errors(), "") << window.log();
}

namespace {

// Polls a page expression until it is truthy; its last value.
json poll(RealWindow& window, const std::string& expression, int timeout_ms = 20000) {
  json value;
  for (int waited = 0; waited < timeout_ms; waited += 100) {
    value = window.run_script("return " + expression + ";");
    if (!value.is_null() && value != false && value != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return value;
}

// The pixel of the display layer's snapshot that shows screen point (x, y) of the 1920 × 1080
// screen, as [r, g, b, snapshot width, snapshot height]; null until a snapshot has loaded.
std::string snapshot_pixel(int x, int y) {
  return R"((() => {
    const img = document.querySelector('[data-source-id="screen"] img.stage-layer-video-img');
    if (!img || !img.src.startsWith('blob:') || !img.complete || !img.naturalWidth) return null;
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const g = canvas.getContext('2d');
    g.drawImage(img, 0, 0);
    const px = g.getImageData(Math.floor()" + std::to_string(x) + R"( * img.naturalWidth / 1920),
                              Math.floor()" + std::to_string(y) + R"( * img.naturalHeight / 1080), 1, 1).data;
    return [px[0], px[1], px[2], img.naturalWidth, img.naturalHeight];
  })())";
}

const char* kMeter = "parseFloat(document.querySelector('.mixer-channel[data-source-id=\"out\"] .mixer-meter-fill')"
                     "?.style.width || '0')";

}  // namespace

TEST(RealWindowMainPage, RecorderTabShowsTheScreenTheDesktopLevelAndAStandingByCamera) {
  shared_x_server();
  shared_pulse_server();
  // A known colour where no window lies: the root window left of the centred main window.
  ASSERT_EQ(run_capture({"xsetroot", "-solid", "#1e90c8"}), "");
  RealWindow window(PELKO_BINARY);
  ASSERT_TRUE(start_signed_in(window, "recorder_tester"));
  const json scene = json::parse(R"([
    {"id": "out", "type": "desktop_audio", "name": "Desktop Audio", "visible": true, "locked": false,
     "config": {"deviceId": "default", "deviceName": "Default Output", "volume": 100, "muted": false}},
    {"id": "screen", "type": "display_capture", "name": "Display Capture", "visible": true, "locked": false,
     "config": {"monitorMode": "index", "monitorIndex": 0}},
    {"id": "cam", "type": "video_device", "name": "Camera", "visible": true, "locked": false, "config": {}}
  ])");
  ASSERT_TRUE(open_recorder(window, scene)) << window.log();

  json pixel = poll(window, snapshot_pixel(100, 540));
  ASSERT_TRUE(pixel.is_array()) << window.log();
  EXPECT_EQ(pixel, json({0x1e, 0x90, 0xc8, 640, 360}));

  const auto standby = poll(window,
                            "document.querySelector('[data-source-id=\"cam\"] .stage-layer-placeholder')?.innerText");
  EXPECT_EQ(standby, "Camera\n(Camera Standby)");

  // Silence first (the meter is polled every 140 ms), then a tone on the default sink.
  poll(window, "document.querySelector('.mixer-channel[data-source-id=\"out\"] .mixer-meter-fill')?.style.width");
  EXPECT_EQ(window.run_script(std::string("return ") + kMeter + ";"), 0);
  {
    TonePlayer tone(kTestOutputSink, 0.5);
    const json level = poll(window, kMeter);
    EXPECT_GT(level.get<double>(), 50.0) << "meter " << level;
    const auto shot = window.screenshot("pages-recorder-real-window");
    std::cout << "screenshot of the recorder tab in the real window: " << shot.string() << std::endl;
  }
  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
  EXPECT_EQ(window.console_errors(), "") << window.log();
}

// A clip the social composer uploads reaches the page whole, as an ArrayBuffer, at the size limit.
TEST(RealWindowMainPage, ClipBytesArriveWholeAsAnArrayBuffer) {
  shared_x_server();
  RealWindow window(PELKO_BINARY);
  const std::filesystem::path folder = window.clips_folder();
  std::filesystem::create_directories(folder);
  const auto clip = folder / "Clip_50MiB_1765000000000.mp4";
  {
    int code = -1;
    run_capture({"sh", "-c", "head -c 52428800 /dev/urandom > '" + clip.string() + "'"}, &code);
    ASSERT_EQ(code, 0);
  }
  const std::string expected = run_capture({"sha256sum", clip.string()}).substr(0, 64);

  ASSERT_TRUE(window.start()) << window.log();
  ASSERT_TRUE(window.wait_for_mark("pelko:boot-done")) << window.log();
  const json got = window.run_async_script(R"(
    const done = arguments[arguments.length - 1];
    window.__pelkoShell.commands.invoke('read_clip_file_bytes', { filePath: )" + json(clip.string()).dump() + R"( })
      .then(async (reply) => {
        const whole = reply instanceof ArrayBuffer;
        const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', whole ? reply : new Uint8Array(0)));
        done({ arrayBuffer: whole, size: whole ? reply.byteLength : -1,
               sha256: [...digest].map((b) => b.toString(16).padStart(2, '0')).join('') });
      }, (error) => done({ error: String(error) }));
  )");
  EXPECT_EQ(got, json({{"arrayBuffer", true}, {"size", 52428800}, {"sha256", expected}})) << window.log();
  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
}

// The Connections tab's sign-in in the real program, against stand-ins for Discord's sites on
// loopback: a browser that follows the sign-in URL to our page and the user API on local TLS.
TEST(RealWindowMainPage, DiscordSignInShowsTheAccountAndLeavesNoTokenInThePage) {
  std::string why;
  if (!enter_private_network(&why)) GTEST_SKIP() << "needs a network namespace of its own: " << why;
  shared_x_server();
  TempDir dir;
  TlsServer api(write_handler(dir, kFakeDiscordApi));
  write_fake_discord_browser(dir / "bin", dir / "curl-argv");
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  // An empty runtime folder: no Discord client to talk to.
  RealWindow window(PELKO_BINARY, {}, fake_discord_environment(dir.path(), api.ca_bundle(), api.port()));
  ASSERT_TRUE(start_signed_in(window, "discord_tester"));
  // The build has no application id of its own: the page's stored one is pushed at start.
  const json prefs = {{"discordCfg", {{"client_id", "123"}}}};
  window.run_script("localStorage.setItem('replay_prefs_v3', " + json(prefs.dump()).dump() + "); location.reload(); return true;");
  ASSERT_TRUE(wait_until([&] { return window.run_script("return document.body.classList.contains('auth-locked') === false && !!window.__pelkoShell;") == true; }, 30000));
  ASSERT_TRUE(window.wait_for_mark("pelko:boot-done")) << window.log();

  ASSERT_TRUE(window.click(".rail-btn[data-tab=\"connections\"]"));
  ASSERT_TRUE(window.click("#btn-discord-oauth-login"));
  const std::string pill = "return document.getElementById('conn-state-pill').textContent;";
  ASSERT_TRUE(wait_until([&] { return window.run_script(pill) == "Logged In with Discord"; }, 30000))
      << window.run_script(pill) << window.log();
  EXPECT_EQ(window.run_script("return document.getElementById('conn-discord-display-name').textContent;"), "Nelly");

  // The token lives only in the back end: not in the page's storage, its log or curl's arguments.
  const std::string token = kFakeDiscordToken;
  const json stored = window.run_script("return JSON.stringify(localStorage);");
  EXPECT_EQ(stored.get<std::string>().find(token), std::string::npos) << stored;
  EXPECT_EQ(window.log().find(token), std::string::npos);
  EXPECT_EQ(run_capture({"cat", (dir / "curl-argv").string()}).find(token), std::string::npos);
  std::cout << "screenshot of the Connections tab: " << window.screenshot("pages-connections-signed-in").string()
            << std::endl;
  EXPECT_EQ(window.console_errors(), "") << window.log();
}
