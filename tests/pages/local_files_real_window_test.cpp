// What the pages can reach on disk, in the real program's window (WebKitGTK under WebKitWebDriver,
// private X server) with a private home: local-file URLs refuse private files (a key in ~/.ssh,
// the Discord token in the settings folder, a .mp4-named link to a key, a text file beside the
// clips) while everything the pages show still loads from where the user keeps it: the Library's
// posters and player, a video imported into the editor, a PNG image layer of the recorder and an
// imported font from the program's data folder inside ~/.local.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "../media/ffmpeg_fixtures.h"
#include "recorder_window.h"
#include "services.h"
#include "social_backend.h"
#include "temp_dir.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Each path through convertFileSrc and fetch: {status, text} or {error}.
const char* kFetchAll = R"(
  const done = arguments[arguments.length - 1];
  const { convertFileSrc } = window.__pelkoShell.commands;
  Promise.all(%PATHS%.map(async (path) => {
    try {
      const response = await fetch(convertFileSrc(path));
      return { status: response.status, text: await response.text() };
    } catch (error) {
      return { error: String(error) };
    }
  })).then(done);
)";

// The imported video: the editor's Import takes the file as the file picker would hand it over.
const char* kImportVideo = R"(
  const done = arguments[arguments.length - 1];
  (async () => {
    const bytes = await (await fetch(window.__pelkoShell.commands.convertFileSrc(%PATH%))).arrayBuffer();
    const files = new DataTransfer();
    files.items.add(new File([bytes], 'holiday.mp4', { type: 'video/mp4' }));
    document.querySelector('.rail-btn[data-tab="editor"]').click();
    const input = document.getElementById('ed-import-file');
    input.files = files.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    const video = document.getElementById('ed-video');
    const deadline = Date.now() + 30000;
    while (video.readyState < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    video.muted = true;
    await video.play();
    // Playing: the time moves on; a busy machine may take a while to show it.
    const start = video.currentTime;
    const playing = Date.now() + 20000;
    while (video.currentTime - start <= 0.2 && Date.now() < playing) await new Promise((r) => setTimeout(r, 50));
    return { size: bytes.byteLength, name: document.getElementById('ed-clip-name').textContent,
             ready: video.readyState, advanced: video.currentTime - start };
  })().then(done, (error) => done({ error: String(error) }));
)";

std::string with(std::string script, const std::string& token, const std::string& value) {
  return script.replace(script.find(token), token.size(), value);
}

}  // namespace

TEST(RealWindowLocalFiles, PrivateFilesAreRefusedAndPageMediaStillLoads) {
  shared_x_server();
  shared_pulse_server();  // the players' sound needs an output
  TempDir home, settings_root;
  const fs::path clips = home / "Videos" / "InstantReplays";
  const fs::path settings = settings_root / "Pelko";  // outside the home folder: refused by name
  const fs::path key = home / ".ssh" / "id_ed25519";
  const fs::path token = settings / "discord-token";
  const fs::path key_link = home / "Downloads" / "clip.mp4";
  const fs::path notes = clips / "notes.txt";
  const fs::path clip = clips / "Clip_4s_1765000000000.mp4";
  const fs::path video = home / "Movies" / "holiday.mp4";
  const fs::path logo = home / "Pictures" / "logo.png";
  const fs::path hidden_logo = home / ".ssh" / "logo.png";
  const fs::path font = home / ".local" / "share" / "Skorvix" / "fonts" / "Foo-Bar.ttf";

  write_file(key, "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n");
  write_file(token, "discord-token-text");
  fs::create_directories(key_link.parent_path());
  fs::create_symlink(key, key_link);
  write_file(notes, "notes beside the clips");
  fs::create_directories(video.parent_path());
  make_ffmpeg_clip(clip, 4);
  make_ffmpeg_clip(video, 3);
  fs::create_directories(logo.parent_path());
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48", "-frames:v", "1", logo.string()});
  fs::copy_file(logo, hidden_logo);
  fs::create_directories(font.parent_path());
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", font);

  RealWindow window(PELKO_BINARY, {},
                    {"HOME=" + home.path().string(), "USERPROFILE=" + home.path().string(),
                     "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
                     "XDG_CONFIG_HOME=" + settings_root.path().string()});
  ASSERT_TRUE(start_signed_in(window, "local_files_tester"));

  // Private files: 403 with the text that names the path.
  const std::vector<fs::path> refused = {key, token, key_link, notes};
  json paths = json::array();
  for (const auto& path : refused) paths.push_back(path.string());
  paths.push_back(video.string());
  const json fetched = window.run_async_script(with(kFetchAll, "%PATHS%", paths.dump()));
  ASSERT_EQ(fetched.size(), refused.size() + 1) << fetched;
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(fetched[i].value("status", 0), 403) << refused[i] << " " << fetched[i];
    EXPECT_EQ(fetched[i].value("text", ""), "asset protocol not configured to allow the path: " + refused[i].string());
  }
  EXPECT_EQ(fetched.back().value("status", 0), 200) << "a video the user keeps elsewhere: " << fetched.back();

  // The imported font: registered from the fonts folder and drawing in its own face.
  const char* kFontLoaded =
      "return [...document.fonts].some((f) => f.family.replaceAll('\"', '') === 'Foo Bar' && f.status === 'loaded');";
  EXPECT_TRUE(wait_until([&] { return window.run_script(kFontLoaded) == true; }, 30000))
      << window.run_script("return [...document.fonts].map((f) => f.family + ' ' + f.status);");

  // The clip: the Library's poster is drawn and the player plays it.
  window.run_script("document.querySelector('.rail-btn[data-tab=\"library\"]').click(); return true;");
  ASSERT_TRUE(wait_until(
      [&] {
        return window.run_script("return Boolean(document.querySelector('#clip-grid article.clip-card canvas.poster-drawn'));") ==
               true;
      },
      30000))
      << window.run_script("return document.getElementById('clip-grid').outerHTML;") << window.log();
  ASSERT_TRUE(window.click(".clip-card .clip-thumb"));
  const std::string played = "return document.getElementById('modal-video').currentTime;";
  ASSERT_TRUE(wait_until([&] { return window.run_script(played).get<double>() > 0.3; }, 20000)) << window.log();
  ASSERT_TRUE(window.click("#modal-close"));

  // The imported video plays in the editor.
  const json imported = window.run_async_script(with(kImportVideo, "%PATH%", json(video.string()).dump()));
  EXPECT_EQ(imported.value("size", 0), fs::file_size(video)) << imported;
  EXPECT_EQ(imported.value("name", ""), "holiday.mp4") << imported;
  EXPECT_GE(imported.value("ready", 0), 2) << imported;
  EXPECT_GT(imported.value("advanced", 0.0), 0.2) << imported;

  // The image layer shows the PNG from the Pictures folder; the same PNG in ~/.ssh stays blank.
  auto image_layer = [](const char* id, const fs::path& path, double x) {
    return json{{"id", id}, {"type", "image_overlay"}, {"name", id}, {"visible", true}, {"locked", false},
                {"transform", {{"x", x}, {"y", 10}, {"w", 20}, {"h", 20}}},
                {"config", {{"imagePath", path.string()}, {"position", "top-right"}}}};
  };
  ASSERT_TRUE(open_recorder(window, json::array({image_layer("logo", logo, 5), image_layer("hidden", hidden_logo, 50)})))
      << window.log();
  const char* kImages = R"(
    const image = (id) => document.querySelector(`[data-source-id="${id}"] .stage-overlay-img`);
    const state = (img) => img && { complete: img.complete, width: img.naturalWidth, height: img.naturalHeight };
    return { logo: state(image('logo')), hidden: state(image('hidden')) };
  )";
  json images;
  ASSERT_TRUE(wait_until(
      [&] {
        images = window.run_script(kImages);
        return images["logo"].is_object() && images["logo"].value("complete", false) && images["hidden"].is_object() &&
               images["hidden"].value("complete", false);
      },
      20000))
      << images;
  EXPECT_EQ(images["logo"]["width"], 64) << images;
  EXPECT_EQ(images["logo"]["height"], 48) << images;
  EXPECT_EQ(images["hidden"]["width"], 0) << images;
  std::cout << "screenshot: " << window.screenshot("local-files-real-window").string() << std::endl;

  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
}
