// The Library and the way into the editor in the real program's window (WebKitGTK under
// WebKitWebDriver, private X server) on the real back end, with clips made by ffmpeg in the
// clips folder of a private home: posters are drawn from the files read through pelko-file with
// Range requests, the player plays, and Edit opens the workspace and stores the project.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "services.h"
#include "social_backend.h"
#include "temp_dir.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr double kClipSeconds = 4.0;

// A colourful clip with sound, laid out for streaming (index first).
void make_clip(const fs::path& file) {
  int code = 0;
  run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=48000", "-t", std::to_string(kClipSeconds), "-c:v", "libx264", "-preset",
               "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart", file.string()},
              &code);
  ASSERT_EQ(code, 0) << file;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How much a rectangle of a PNG varies (ImageMagick's standard deviation, 0 for one flat colour).
double spread_of(const fs::path& png, const json& rect) {
  const int inset = 8;
  const std::string geometry = std::to_string(rect["w"].get<int>() - 2 * inset) + "x" +
                               std::to_string(rect["h"].get<int>() - 2 * inset) + "+" +
                               std::to_string(rect["x"].get<int>() + inset) + "+" + std::to_string(rect["y"].get<int>() + inset);
  return std::stod(run_capture({"convert", png.string(), "-crop", geometry, "+repage", "-format",
                                "%[fx:standard_deviation]", "info:"}));
}

// A click as the user makes it (WebDriver's element click: real input events, so it counts as a
// user gesture for playback with sound), on the first element matching css.
const char* kCardsReady = R"(
  const cards = [...document.querySelectorAll('#clip-grid article.clip-card')];
  return cards.length === 2 && cards.every((c) => c.querySelector('canvas.poster-drawn'));
)";

const char* kRangeRead = R"(
  const done = arguments[arguments.length - 1];
  const url = window.__pelkoShell.commands.convertFileSrc(%PATH%);
  fetch(url, { headers: { Range: 'bytes=100-199' } })
    .then(async (r) => done({ status: r.status, range: r.headers.get('content-range'), length: (await r.arrayBuffer()).byteLength }),
          (e) => done({ error: String(e) }));
)";

}  // namespace

TEST(RealWindowLibrary, PostersPlayerAndEditOnRealClips) {
  shared_x_server();
  shared_pulse_server();  // the player's sound needs an output
  TempDir home;
  const fs::path clips = home.path() / "Videos" / "InstantReplays";
  fs::create_directories(clips);
  const fs::path older = clips / "Clip_4s_1765000000000.mp4";
  const fs::path newer = clips / "Clip_4s_1765000100000.mp4";
  make_clip(older);
  make_clip(newer);
  fs::last_write_time(older, fs::last_write_time(newer) - std::chrono::minutes(5));

  RealWindow window(PELKO_BINARY, {}, {"HOME=" + home.path().string(), "USERPROFILE=" + home.path().string()});
  ASSERT_TRUE(start_signed_in(window, "library_tester"));

  // Posters: both cards' videos load from the files and draw a frame.
  window.run_script("document.querySelector('.rail-btn[data-tab=\"library\"]').click(); return true;");
  ASSERT_TRUE(wait_until([&] { return window.run_script(kCardsReady) == true; }, 30000))
      << window.run_script("return document.getElementById('clip-grid').outerHTML;") << window.log();
  EXPECT_EQ(window.run_script("return [...document.querySelectorAll('.clip-title')].map((t) => t.textContent);"),
            json({newer.stem().string(), older.stem().string()}));
  std::string range_read = kRangeRead;
  range_read.replace(range_read.find("%PATH%"), 6, json(newer.string()).dump());
  const json ranged = window.run_async_script(range_read);
  EXPECT_EQ(ranged.value("status", 0), 206) << ranged;
  EXPECT_EQ(ranged.value("range", ""), "bytes 100-199/" + std::to_string(fs::file_size(newer))) << ranged;
  EXPECT_EQ(ranged.value("length", 0), 100) << ranged;

  const json poster =
      window.run_script("const r = document.querySelector('.clip-card .thumb-poster').getBoundingClientRect();"
                        "return { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height),"
                        "         vw: innerWidth, vh: innerHeight };");
  const fs::path shot = window.screenshot("library-real-window");
  std::cout << "screenshot of the Library with posters: " << shot.string() << std::endl;
  EXPECT_EQ(run_capture({"identify", "-format", "%wx%h", shot.string()}),
            std::to_string(poster["vw"].get<int>()) + "x" + std::to_string(poster["vh"].get<int>()))
      << "the window's picture is the page's viewport";
  EXPECT_GT(spread_of(shot, poster), 0.08) << "the poster area is not blank: " << poster;

  // The player: its video plays the file.
  ASSERT_TRUE(window.click(".clip-card .clip-thumb"));
  const std::string played = "return document.getElementById('modal-video').currentTime;";
  ASSERT_TRUE(wait_until([&] { return window.run_script(played).get<double>() > 0.3; }, 20000))
      << window.run_async_script("const done = arguments[arguments.length - 1]; const v = document.getElementById('modal-video');"
                                 "v.play().then(() => done('plays when asked again'), (e) => done(String(e)));")
      << window.log();
  const double first = window.run_script(played).get<double>();
  EXPECT_TRUE(wait_until([&] { return window.run_script(played).get<double>() > first + 0.3; }, 10000)) << "currentTime advances";
  EXPECT_EQ(window.run_script("return document.getElementById('modal-title').textContent;"), newer.filename().string());
  ASSERT_TRUE(window.click("#modal-close"));
  EXPECT_EQ(window.run_script("return document.getElementById('player-modal').hidden || getComputedStyle(document.getElementById('player-modal')).display === 'none';"), true);

  // Edit: the workspace shows the clip, and once its metadata is in, the project is stored.
  ASSERT_TRUE(window.click(".clip-card .clip-edit"));
  EXPECT_EQ(window.run_script("return document.getElementById('ed-workspace').hidden;"), false);
  EXPECT_EQ(window.run_script("return document.getElementById('ed-clip-name').textContent;"), newer.filename().string());
  const fs::path projects = window.folder() / "data" / "Skorvix" / "projects";
  json project;
  ASSERT_TRUE(wait_until(
      [&] {
        if (!fs::is_directory(projects)) return false;
        for (const auto& entry : fs::directory_iterator(projects)) {
          project = json::parse(read_file(entry.path()), nullptr, false);
          return project.is_object() && entry.path().stem() == project.value("id", "");
        }
        return false;
      },
      15000))
      << window.log();
  EXPECT_EQ(project["sourcePath"], newer.string());
  EXPECT_EQ(project["sourceUrl"], nullptr);
  EXPECT_EQ(project["name"], newer.stem().string());
  EXPECT_NEAR(project["duration"].get<double>(), kClipSeconds, 0.1) << "the duration of the loaded video";
  EXPECT_EQ(project["trimOut"], project["duration"]);
  EXPECT_TRUE(wait_until([&] { return window.run_script("return document.getElementById('ed-video').readyState >= 1;") == true; }, 15000))
      << window.run_script("const v = document.getElementById('ed-video');"
                           "return { src: v.src, cors: v.crossOrigin, net: v.networkState, ready: v.readyState, error: v.error && (v.error.code + ' ' + v.error.message) };");

  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
  EXPECT_EQ(window.console_errors(), "") << window.log();
}
