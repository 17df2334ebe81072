// The editor in the real program's window on the real back end: a clip made by ffmpeg in the
// clips folder is opened, split and exported; the file, its first frame and the stored project
// are checked with ffprobe and on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"
#include "editor_steps.h"
#include "services.h"
#include "social_backend.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The stored project names the exported file, and the hub lists it as finished.
void expect_project_finished(RealWindow& window, const fs::path& edited) {
  bool linked = false;
  for (const auto& entry : fs::directory_iterator(window.folder() / "data" / "Skorvix" / "projects")) {
    std::ifstream in(entry.path());
    const json project = json::parse(in, nullptr, false);
    if (project.is_object() && project.value("exportedPath", json()).is_string() &&
        project["exportedPath"].get<std::string>() == edited.string()) {
      linked = true;
    }
  }
  EXPECT_TRUE(linked);
  json hub = editor_step(window, R"(
    $('ed-back-projects').click();
    await until(() => [...document.querySelectorAll('#ed-exports-grid .ed-hub-badge')].some((b) => b.textContent === 'Editable Project'));
    return true;
  )");
  EXPECT_TRUE(hub.contains("ok")) << hub.dump();
}

// A 10 s clip of a test picture at 30 fps (a keyframe each second) and a 1 kHz tone; `extra` are
// further encoder options.
bool write_test_clip(const fs::path& clip, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
                                   "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-t", "10", "-c:v",
                                   "libx264", "-pix_fmt", "yuv420p", "-g", "30"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-c:a", "aac", "-ac", "2", clip.string()});
  int code = -1;
  run_capture(argv, &code);
  return code == 0;
}

fs::path clips_folder() {
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : ".") / "Videos" / "InstantReplays";
}

std::string probe(const fs::path& file, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(file.string());
  return run_capture(argv);
}

struct Colour {
  double saturation = -1;  // mean of (largest - smallest channel) / 255
  double brightness = -1;  // mean of the largest channel / 255
};

// How colourful and how bright a 64×36 copy of the frame at `at` seconds is, after the ffmpeg
// filter `crop`.
Colour frame_colour(const fs::path& file, double at, const std::string& crop) {
  const std::string rgb = run_capture({"ffmpeg", "-nostdin", "-v", "error", "-ss", std::to_string(at), "-i", file.string(),
                                       "-frames:v", "1", "-vf", crop + "scale=64:36", "-f", "rawvideo", "-pix_fmt",
                                       "rgb24", "-"});
  if (rgb.size() != 64 * 36 * 3) return {};
  double sum = 0, light = 0;
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    const auto [lo, hi] = std::minmax({static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                                       static_cast<unsigned char>(rgb[i + 2])});
    sum += (hi - lo) / 255.0;
    light += hi / 255.0;
  }
  return {sum / (64 * 36), light / (64 * 36)};
}

}  // namespace

TEST(RealWindowEditor, OpensAClipSplitsItAndExportsALosslessTrim) {
  shared_x_server();
  const fs::path folder = clips_folder();
  fs::create_directories(folder);
  const fs::path clip = folder / "Clip_EditorSource_10s.mp4";
  ASSERT_TRUE(write_test_clip(clip, {"-bf", "0", "-sc_threshold", "0"}));

  RealWindow window(PELKO_BINARY);
  ASSERT_TRUE(start_signed_in(window, "editor_tester"));

  json opened = editor_step(window, R"(
    document.querySelector('.rail-btn[data-tab="library"]').click();
    await until(() => document.querySelector('article.clip-card[data-path$="Clip_EditorSource_10s.mp4"] .clip-edit'));
    document.querySelector('article.clip-card[data-path$="Clip_EditorSource_10s.mp4"] .clip-edit').click();
    await until(() => $('ed-video').readyState >= 2 && $('ed-video').duration > 9);
    return { duration: $('ed-video').duration, summary: $('ed-trim-summary').textContent };
  )");
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << window.log();
  EXPECT_EQ(opened["ok"]["summary"], "00:00.0 → 00:10.0 (10.0s)");

  json split = editor_step(window, R"(
    await seek(3);
    $('ed-split-btn').click();
    await seek(6.5);
    $('ed-split-btn').click();
    $('ed-export-btn').click();
    // painted before the screenshot
    await new Promise((resolve) => setTimeout(resolve, 500));
    return { cuts: document.querySelectorAll('.ed-cut-diamond').length, mode: $('ed-exp-mode').value };
  )");
  ASSERT_TRUE(split.contains("ok")) << split.dump();
  EXPECT_EQ(split["ok"]["cuts"], 2);
  EXPECT_EQ(split["ok"]["mode"], "lossless");
  std::cout << "screenshot of the export dialog: " << window.screenshot("editor-real-export-dialog").string() << std::endl;

  json exported = editor_step(window, R"(
    $('ed-exp-start').click();
    await until(() => $('ed-export-modal').hidden || document.querySelector('#toast-area .toast.err'), 60000);
    return { hidden: $('ed-export-modal').hidden, toasts: toasts() };
  )");
  ASSERT_TRUE(exported.contains("ok")) << exported.dump() << window.log();
  EXPECT_EQ(exported["ok"]["hidden"], true) << exported.dump();
  std::cout << "screenshot of the workspace: " << window.screenshot("editor-real-workspace").string() << std::endl;

  fs::path edited;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("Edited_Clip_EditorSource_10s")) edited = entry.path();
  }
  ASSERT_FALSE(edited.empty()) << "no Edited_ file in " << folder;
  // The trim starts on a keyframe at 0 and keeps the whole span.
  const std::string first = probe(edited, {"-select_streams", "v", "-read_intervals", "%+#1", "-show_entries",
                                           "frame=key_frame,pts_time", "-of", "csv=p=0"});
  EXPECT_TRUE(first.starts_with("1,0.000000")) << first;
  const double duration = std::stod(probe(edited, {"-show_entries", "format=duration", "-of", "csv=p=0"}));
  EXPECT_NEAR(duration, 10.0, 0.5);
  int code = -1;
  run_capture({"ffmpeg", "-v", "error", "-i", edited.string(), "-f", "null", "-"}, &code);
  EXPECT_EQ(code, 0);

  expect_project_finished(window, edited);

  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
  fs::remove(clip);
  fs::remove(edited);
}

// The rendered export plays the project onto a canvas and records it with the shell's own
// MediaRecorder (WebKit's needs GStreamer elements Debian 12 lacks); the recording pauses while
// the video seeks, waits or plays a deleted part, so the file is as long as the span kept. The
// project has the "Noir B&W" look, which this web view's 2D context cannot apply: the export
// filters the pixels itself, and the file comes out grey where the clip is colourful.
TEST(RealWindowEditor, RendersAnEditWithTextAndALookIn9By16) {
  shared_x_server();
  shared_pulse_server();
  const fs::path folder = clips_folder();
  fs::create_directories(folder);
  const fs::path clip = folder / "Clip_EditorRender_10s.mp4";
  ASSERT_TRUE(write_test_clip(clip));
  RealWindow window(PELKO_BINARY);
  ASSERT_TRUE(start_signed_in(window, "editor_tester"));
  json prepared = editor_step(window, R"(
    document.querySelector('.rail-btn[data-tab="library"]').click();
    await until(() => document.querySelector('article.clip-card[data-path$="Clip_EditorRender_10s.mp4"] .clip-edit'));
    document.querySelector('article.clip-card[data-path$="Clip_EditorRender_10s.mp4"] .clip-edit').click();
    await until(() => $('ed-video').readyState >= 2 && $('ed-video').duration > 9);
    await seek(3); $('ed-split-btn').click();
    await seek(6); $('ed-split-btn').click();
    await seek(4.5); $('ed-delete-btn').click();
    await seek(1);
    document.querySelector('.ed-rail-tool[data-tool="text"]').click();
    [...document.querySelectorAll('#ed-text-presets-grid .ed-preset-tile')].find((t) => t.textContent.includes('Bold Title')).click();
    document.querySelector('#ed-aspect-toggle [data-aspect="9:16"]').click();
    document.querySelector('.ed-rail-tool[data-tool="filters"]').click();
    [...document.querySelectorAll('#ed-filters-grid .ed-preset-tile')].find((t) => t.textContent.includes('Noir B&W')).click();
    $('ed-export-btn').click();
    await new Promise((resolve) => setTimeout(resolve, 500));
    return { mode: $('ed-exp-mode').value };
  )");
  ASSERT_TRUE(prepared.contains("ok")) << prepared.dump() << window.log();
  EXPECT_EQ(prepared["ok"]["mode"], "render");
  std::cout << "screenshot of the render dialog: " << window.screenshot("editor-real-render-dialog").string() << std::endl;

  json started = editor_step(window, R"(
    window.__exportStarted = performance.now();
    $('ed-exp-start').click();
    return true;
  )");
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  // Waited for in steps shorter than WebDriver's limit on one script.
  json rendered;
  for (int step = 0; step < 8; ++step) {
    rendered = editor_step(window, R"(
      const over = () => $('ed-export-modal').hidden || Boolean(document.querySelector('#toast-area .toast.err'));
      await until(over, 15000).catch(() => {});
      return { over: over(), hidden: $('ed-export-modal').hidden, toasts: toasts(),
               seconds: (performance.now() - window.__exportStarted) / 1000 };
    )");
    if (!rendered.contains("ok") || rendered["ok"]["over"] == true) break;
  }
  ASSERT_TRUE(rendered.contains("ok")) << rendered.dump() << window.log();
  EXPECT_EQ(rendered["ok"]["hidden"], true) << rendered.dump();
  std::cout << "screenshot of the rendered workspace: " << window.screenshot("editor-real-render-workspace").string()
            << std::endl;
  fs::path edited;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("Edited_Clip_EditorRender_10s")) edited = entry.path();
  }
  ASSERT_FALSE(edited.empty());
  EXPECT_EQ(probe(edited, {"-select_streams", "v", "-show_entries", "stream=codec_name,width,height,r_frame_rate",
                           "-of", "csv=p=0"}),
            "h264,720,1280,30/1\n");
  EXPECT_EQ(probe(edited, {"-select_streams", "a", "-show_entries", "stream=codec_name", "-of", "csv=p=0"}), "aac\n");
  // Kept: 0-3 and 6-10.
  const double duration = std::stod(probe(edited, {"-show_entries", "format=duration", "-of", "csv=p=0"}));
  std::cout << "rendered " << duration << " s in an export that ran " << rendered["ok"]["seconds"].get<double>()
            << " s (kept span 7 s); streams "
            << probe(edited, {"-show_entries", "stream=codec_name,duration,nb_frames", "-of", "csv=p=0"}) << std::endl;
  EXPECT_NEAR(duration, 7.0, 0.5);
  // The look: the picture (720×405 in the middle of the 9:16 frame) is grey, the clip is not.
  const Colour source = frame_colour(clip, 8.0, "");
  const Colour exported = frame_colour(edited, 5.0, "crop=720:400:0:440,");
  std::cout << "saturation and brightness: clip " << source.saturation << ", " << source.brightness << "; export "
            << exported.saturation << ", " << exported.brightness << std::endl;
  EXPECT_GT(source.saturation, 0.3);
  EXPECT_GE(exported.saturation, 0.0);
  EXPECT_LT(exported.saturation, 0.06);
  EXPECT_GT(exported.brightness, 0.2);
  int code = -1;
  const std::string errors = run_capture({"sh", "-c", "ffmpeg -nostdin -v error -i \"$1\" -f null - 2>&1", "sh", edited.string()}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(errors, "");

  expect_project_finished(window, edited);

  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
  fs::remove(clip);
  fs::remove(edited);
}
