// The editor in the real program's window on the real back end: a clip made by ffmpeg in the
// window's own clips folder is opened, split and exported; the file, its first frame and the
// stored project are checked with ffprobe and on disk. A rendered export also meets a sound
// server that goes away and comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "child_process.h"
#include "editor_steps.h"
#include "services.h"
#include "social_backend.h"
#include "temp_dir.h"
#include "timed_check.h"
#include "tone_analysis.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Opens the Speed tool of the editor's rail; whether the page took the click.
bool open_speed_tool(RealWindow& window) {
  return editor_step(window, "document.querySelector('.ed-rail-tool[data-tool=\"speed\"]').click(); return true;")
      .contains("ok");
}

// Every exportedPath of the stored projects.
std::vector<std::string> exported_paths(RealWindow& window) {
  std::vector<std::string> paths;
  for (const auto& [path, text] : stored_projects(window)) {
    const json project = json::parse(text, nullptr, false);
    if (project.is_object() && project.value("exportedPath", json()).is_string()) {
      paths.push_back(project["exportedPath"].get<std::string>());
    }
  }
  return paths;
}

// The stored project names the exported file, and the hub lists it as finished.
void expect_project_finished(RealWindow& window, const fs::path& edited) {
  bool linked = false;
  for (const auto& [path, text] : stored_projects(window)) {
    const json project = json::parse(text, nullptr, false);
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

// The program's window on the private X server with its clips folder made; sign_in() starts it
// signed in, close() closes it as the user does and gives its exit code.
struct EditorWindow {
  explicit EditorWindow(std::vector<std::string> env = {}) : window(PELKO_BINARY, {}, std::move(env)) {
    fs::create_directories(window.clips_folder());
  }
  ::testing::AssertionResult sign_in() { return start_signed_in(window, "editor_tester"); }
  int close() {
    window.run_script("document.getElementById('win-close').click(); return true;");
    return window.wait_exit(30000);
  }
  RealWindow window;
};

std::string probe(const fs::path& file, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(file.string());
  return run_capture(argv);
}

// How far a rendered export is from the edit's length, in seconds: the worst of the file, its
// pictures and its sound (each a stream's own duration), said as the timed check `check`. The
// export records in real time and makes up what a part's recording missed with the next part's,
// so the file is as long as the edit whatever the machine took.
// worst of 20 runs alone: <TBD>; the fault: 3.0 s (9:16), 20 s (30 s span), 45 s (six parts at
// half) with the deleted parts played through, each refused by the export's own check
constexpr double kLengthOff = 0.5;
::testing::AssertionResult export_length(const std::string& check, const fs::path& file, double length) {
  double off = 0;
  for (const std::vector<std::string>& entry : {std::vector<std::string>{"-show_entries", "format=duration"},
                                                {"-select_streams", "v", "-show_entries", "stream=duration"},
                                                {"-select_streams", "a", "-show_entries", "stream=duration"}}) {
    std::vector<std::string> args = entry;
    args.insert(args.end(), {"-of", "csv=p=0"});
    const std::string seconds = probe(file, args);
    off = std::max(off, seconds.empty() ? length : std::abs(std::stod(seconds) - length));
  }
  return timed_check(check + ": export length off the edit's", off, "s", kLengthOff);
}

struct Colour {
  double saturation = -1;  // mean of (largest - smallest channel) / 255
  double brightness = -1;  // mean of the largest channel / 255
  double red = -1, green = -1, blue = -1;  // means of the channels, 0 to 255
};

// The colours of a 64×36 copy of the frame at `at` seconds, after the ffmpeg filter `crop`,
// decoded by the matrix the file says it uses (this ffmpeg's scaler takes the matrix only when
// it converts at the picture's own size).
Colour frame_colour(const fs::path& file, double at, const std::string& crop) {
  const bool bt709 = probe(file, {"-select_streams", "v", "-show_entries", "stream=color_space", "-of", "csv=p=0"})
                         .starts_with("bt709");
  const std::string to_rgb = std::string("scale=in_color_matrix=") + (bt709 ? "bt709" : "bt601") + ":in_range=tv,format=rgb24,";
  const std::string rgb = run_capture({"ffmpeg", "-nostdin", "-v", "error", "-ss", std::to_string(at), "-i", file.string(),
                                       "-frames:v", "1", "-vf", crop + to_rgb + "scale=64:36", "-f", "rawvideo", "-"});
  if (rgb.size() != 64 * 36 * 3) return {};
  double sum = 0, light = 0, red = 0, green = 0, blue = 0;
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    const auto r = static_cast<unsigned char>(rgb[i]), g = static_cast<unsigned char>(rgb[i + 1]),
               b = static_cast<unsigned char>(rgb[i + 2]);
    const auto [lo, hi] = std::minmax({r, g, b});
    sum += (hi - lo) / 255.0;
    light += hi / 255.0;
    red += r, green += g, blue += b;
  }
  constexpr double n = 64 * 36;
  return {sum / n, light / n, red / n, green / n, blue / n};
}

}  // namespace

// The window's clips folder also holds 40 more clips (hard links of the source): the editor must
// not depend on the folder holding only what the test needs.
TEST(RealWindowEditor, OpensAClipSplitsItAndExportsALosslessTrim) {
  shared_x_server();
  EditorWindow editor;
  RealWindow& window = editor.window;
  const fs::path folder = window.clips_folder();
  const fs::path clip = folder / "Clip_EditorSource_10s.mp4";
  ASSERT_TRUE(write_test_clip(clip, {"-bf", "0", "-sc_threshold", "0"}));
  for (int i = 0; i < 40; ++i) fs::create_hard_link(clip, folder / ("Clip_30s_17650000" + std::to_string(10000 + i) + ".mp4"));
  ASSERT_TRUE(editor.sign_in());

  json opened = open_in_editor(window, "Clip_EditorSource_10s.mp4");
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
    return { cuts: document.querySelectorAll('.ed-cut-diamond').length, mode: $('ed-exp-mode').value, toasts: toasts() };
  )");
  ASSERT_TRUE(split.contains("ok")) << split.dump();
  EXPECT_EQ(split["ok"]["cuts"], 2) << split.dump();
  EXPECT_EQ(split["ok"]["mode"], "lossless");
  std::cout << "screenshot of the export dialog: " << window.screenshot("editor-real-export-dialog").string() << std::endl;

  json exported = export_and_wait(window, 60);
  ASSERT_TRUE(exported.contains("ok")) << exported.dump() << window.log();
  EXPECT_EQ(exported["ok"]["hidden"], true) << exported.dump();
  std::cout << "screenshot of the workspace: " << window.screenshot("editor-real-workspace").string() << std::endl;

  const auto edited = files_named(folder, "Edited_Clip_EditorSource_10s");
  ASSERT_EQ(edited.size(), 1u) << "no single Edited_ file in " << folder;
  // The trim starts on a keyframe at 0 and keeps the whole span.
  const std::string first = probe(edited[0], {"-select_streams", "v", "-read_intervals", "%+#1", "-show_entries",
                                              "frame=key_frame,pts_time", "-of", "csv=p=0"});
  EXPECT_TRUE(first.starts_with("1,0.000000")) << first;
  const double duration = std::stod(probe(edited[0], {"-show_entries", "format=duration", "-of", "csv=p=0"}));
  EXPECT_NEAR(duration, 10.0, 0.5);
  int code = -1;
  run_capture({"ffmpeg", "-v", "error", "-i", edited[0].string(), "-f", "null", "-"}, &code);
  EXPECT_EQ(code, 0);

  expect_project_finished(window, edited[0]);

  EXPECT_EQ(editor.close(), 0) << window.log();
}

// The rendered export plays the project onto a canvas and records it with the shell's own
// MediaRecorder (WebKit's needs GStreamer elements Debian 12 lacks); the recording pauses while
// the video seeks, waits or jumps over a deleted part, so the file is as long as the span kept.
// The project has the "Noir B&W" look, which this web view's 2D context cannot apply: the export
// filters the pixels itself, and the file comes out grey where the clip is colourful.
TEST(RealWindowEditor, RendersAnEditWithTextAndALookIn9By16) {
  shared_x_server();
  shared_pulse_server();
  EditorWindow editor;
  RealWindow& window = editor.window;
  const fs::path folder = window.clips_folder();
  const fs::path clip = folder / "Clip_EditorRender_10s.mp4";
  ASSERT_TRUE(write_test_clip(clip));
  ASSERT_TRUE(editor.sign_in());
  ASSERT_TRUE(open_in_editor(window, "Clip_EditorRender_10s.mp4").contains("ok")) << window.log();
  json prepared = editor_step(window, R"(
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
    return { mode: $('ed-exp-mode').value, summary: $('ed-trim-summary').textContent };
  )");
  ASSERT_TRUE(prepared.contains("ok")) << prepared.dump() << window.log();
  EXPECT_EQ(prepared["ok"]["mode"], "render");
  EXPECT_EQ(prepared["ok"]["summary"], "00:00.0 → 00:10.0 (7.0s)");
  std::cout << "screenshot of the render dialog: " << window.screenshot("editor-real-render-dialog").string() << std::endl;

  json rendered = export_and_wait(window);
  ASSERT_TRUE(rendered.contains("ok")) << rendered.dump() << window.log();
  EXPECT_EQ(rendered["ok"]["hidden"], true) << rendered.dump();
  std::cout << "screenshot of the rendered workspace: " << window.screenshot("editor-real-render-workspace").string()
            << std::endl;
  const auto edited = files_named(folder, "Edited_Clip_EditorRender_10s");
  ASSERT_EQ(edited.size(), 1u);
  EXPECT_EQ(probe(edited[0], {"-select_streams", "v", "-show_entries", "stream=codec_name,width,height,r_frame_rate",
                              "-of", "csv=p=0"}),
            "h264,720,1280,30/1\n");
  EXPECT_EQ(probe(edited[0], {"-select_streams", "a", "-show_entries", "stream=codec_name", "-of", "csv=p=0"}), "aac\n");
  // Kept: 0-3 and 6-10.
  const double duration = std::stod(probe(edited[0], {"-show_entries", "format=duration", "-of", "csv=p=0"}));
  std::cout << "rendered " << duration << " s in an export that ran " << rendered["ok"]["seconds"].get<double>()
            << " s (kept span 7 s); streams "
            << probe(edited[0], {"-show_entries", "stream=codec_name,duration,nb_frames", "-of", "csv=p=0"}) << std::endl;
  EXPECT_TRUE(export_length("9:16 render keeping 7 s", edited[0], 7.0));
  // The look: the picture (720×405 in the middle of the 9:16 frame) is grey, the clip is not.
  const Colour source = frame_colour(clip, 8.0, "");
  const Colour exported = frame_colour(edited[0], 5.0, "crop=720:400:0:440,");
  std::cout << "saturation and brightness: clip " << source.saturation << ", " << source.brightness << "; export "
            << exported.saturation << ", " << exported.brightness << std::endl;
  EXPECT_GT(source.saturation, 0.3);
  EXPECT_GE(exported.saturation, 0.0);
  EXPECT_LT(exported.saturation, 0.06);
  EXPECT_GT(exported.brightness, 0.2);
  int code = -1;
  const std::string errors = run_capture({"sh", "-c", "ffmpeg -nostdin -v error -i \"$1\" -f null - 2>&1", "sh", edited[0].string()}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(errors, "");

  expect_project_finished(window, edited[0]);

  EXPECT_EQ(editor.close(), 0) << window.log();
}

// A 30 s clip with two 10 s parts deleted: the export jumps over them (each switch, to the next
// part's first frame, is printed) and takes well under the uncut span. The kept 10 s come out with
// their colours described as BT.709, and pure green stays pure green.
TEST(RealWindowEditor, RendersOverDeletedPartsByJumpingThem) {
  shared_x_server();
  shared_pulse_server();
  EditorWindow editor;
  RealWindow& window = editor.window;
  const fs::path folder = window.clips_folder();
  const fs::path clip = folder / "Clip_EditorJumps_30s.mp4";
  {
    // the test picture above, pure green below; BT.709 and saying so
    int code = -1;
    run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x180:rate=30", "-f", "lavfi", "-i",
                 "color=c=0x00ff00:size=640x180:rate=30", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                 "-filter_complex", "[0][1]vstack,scale=out_color_matrix=bt709:out_range=tv,format=yuv420p[v]", "-map",
                 "[v]", "-map", "2", "-t", "30", "-c:v", "libx264", "-g", "30", "-colorspace", "bt709",
                 "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv", "-c:a", "aac", "-ac", "2",
                 clip.string()},
                &code);
    ASSERT_EQ(code, 0);
  }
  ASSERT_TRUE(editor.sign_in());
  ASSERT_TRUE(open_in_editor(window, "Clip_EditorJumps_30s.mp4").contains("ok")) << window.log();
  // Cuts at 3, 13, 17 and 27; the parts 3-13 and 17-27 deleted: 0-3, 13-17 and 27-30 kept.
  json prepared = editor_step(window, R"(
    for (const t of [3, 13, 17, 27]) { await seek(t); $('ed-split-btn').click(); }
    for (const t of [8, 22]) { await seek(t); $('ed-delete-btn').click(); }
    await seek(0);
    $('ed-export-btn').click();
    return { mode: $('ed-exp-mode').value, summary: $('ed-trim-summary').textContent,
             deleted: document.querySelectorAll('.ed-deleted-range').length };
  )");
  ASSERT_TRUE(prepared.contains("ok")) << prepared.dump() << window.log();
  EXPECT_EQ(prepared["ok"]["deleted"], 2);
  EXPECT_EQ(prepared["ok"]["mode"], "render");
  EXPECT_EQ(prepared["ok"]["summary"], "00:00.0 → 00:30.0 (10.0s)");

  json rendered = export_and_wait(window);
  ASSERT_TRUE(rendered.contains("ok")) << rendered.dump() << window.log();
  const double wall = rendered["ok"]["seconds"].get<double>();
  // What the export takes past the 10 s it keeps: its start, its switches and the file's end. It
  // took 3.1-3.2 s past them in earlier rounds; an export that plays the deleted parts through
  // took 25.2 s past them, and the bound of 14 s this check had (0.8 of the 30 s span) sat past
  // half of that.
  // worst of 20 runs alone: <TBD>; the fault: 25.2 s (the deleted parts played through)
  constexpr double kOverKept = 8;
  EXPECT_TRUE(timed_check("export of a 30 s span keeping 10 s: time past the kept 10 s", wall - 10, "s", kOverKept));
  ASSERT_EQ(rendered["ok"]["hidden"], true) << rendered.dump() << window.log();
  const json jumps = window.run_script(
      "return performance.getEntriesByName('pelko:export-skip').map((e) => Math.round(e.duration));");
  std::cout << "switches over the deleted parts (end of one part to the first frame of the next, ms) " << jumps.dump()
            << std::endl;
  EXPECT_EQ(jumps.size(), 2u);
  // A switch took 350-390 ms in earlier rounds; one that waits as long as the deleted part would
  // play took 10.6 s. (A next part's video made ready while the part before it played once held
  // its first frame for as long on play, 3 and 7 s; this web view now starts it in 607 ms.)
  // worst of 20 runs alone: <TBD>; the fault: 10563 ms (a switch that waits out the deleted part)
  constexpr double kSwitchMs = 2000;
  double slowest = 0;
  for (const auto& jump : jumps) slowest = std::max(slowest, jump.get<double>());
  EXPECT_TRUE(timed_check("export of a 30 s span keeping 10 s: slowest switch over a deleted part", slowest, "ms",
                          kSwitchMs)) << jumps.dump();

  const auto edited = files_named(folder, "Edited_Clip_EditorJumps_30s");
  ASSERT_EQ(edited.size(), 1u);
  EXPECT_TRUE(export_length("export of a 30 s span keeping 10 s", edited[0], 10.0));
  EXPECT_EQ(probe(edited[0], {"-select_streams", "v", "-show_entries",
                              "stream=color_space,color_primaries,color_transfer,color_range", "-of", "csv=p=0"}),
            "tv,bt709,bt709,bt709\n");
  // The green half of the 16:9 frame (its lower picture rows, off the edges).
  const Colour green = frame_colour(edited[0], 5.0, "crop=1200:300:40:380,");
  std::cout << "green part of the export: " << green.red << ", " << green.green << ", " << green.blue << std::endl;
  EXPECT_GE(green.green, 240);
  EXPECT_LE(green.red, 20);
  EXPECT_LE(green.blue, 20);

  EXPECT_EQ(editor.close(), 0) << window.log();
}

// Each kept part plays in a video of its own and is recorded only while that video moves, so
// whatever a part's recording misses at its start or end adds up over the parts, and at a slow
// speed each source second lasts longer: short parts of a 30 s clip at half and at a quarter of
// the speed, the last one of the second case running to the clip's end, still give a file as long
// as the edit (which the export itself also checks before it saves). Each part's video takes its
// slow speed as it starts, which could hang the page's thread for good in this web view: thirty
// parts at half speed end, and each step gets its reply.
TEST(RealWindowEditor, RendersManyShortPartsAtASlowSpeedAsLongAsTheEdit) {
  shared_x_server();
  shared_pulse_server();
  EditorWindow editor;
  RealWindow& window = editor.window;
  const fs::path folder = window.clips_folder();
  ASSERT_TRUE(write_test_clip(folder / "Clip_EditorSlow_30s.mp4", {}, 30));
  ASSERT_TRUE(editor.sign_in());
  struct Case {
    const char* name;
    double rate;
    std::vector<double> cuts;
    std::vector<double> deleted;  // a time inside each segment deleted, in order (the last one last)
    double length;                // of the edit, in seconds
  };
  std::vector<double> quarter_cuts, quarter_deleted;
  for (int second = 0; second < 30; ++second) {
    quarter_cuts.push_back(second + 0.25);
    if (second < 29) quarter_cuts.push_back(second + 1);
    quarter_deleted.push_back(second + 0.5);
  }
  const Case cases[] = {
      // kept: 0-0.5, 5-5.5, 10-10.5, 15-15.5, 20-20.5, 25-25.5
      {"SixPartsAtHalf", 0.5, {0.5, 5, 5.5, 10, 10.5, 15, 15.5, 20, 20.5, 25, 25.5}, {2, 7, 12, 17, 22, 27}, 6},
      // kept: 0-0.5, 15-15.5, 29.5-30
      {"ThreePartsAtAQuarter", 0.25, {0.5, 15, 15.5, 29.5}, {8, 22}, 6},
      // kept: the first quarter of each second
      {"ThirtyPartsAtHalf", 0.5, quarter_cuts, quarter_deleted, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(open_in_editor(window, "Clip_EditorSlow_30s.mp4").contains("ok")) << window.log();
    auto list = [](const std::vector<double>& v) { return json(v).dump(); };
    json prepared = editor_step(window, R"(
      for (const t of )" + list(c.cuts) + R"() { await seek(t); $('ed-split-btn').click(); }
      for (const t of )" + list(c.deleted) + R"() { await seek(t); $('ed-delete-btn').click(); }
      await seek(0);
      document.querySelector('.ed-rail-tool[data-tool="speed"]').click();
      setSpeed()" + std::to_string(c.rate) + R"();
      $('ed-export-btn').click();
      $('ed-exp-name').value = ')" + c.name + R"(';
      return { mode: $('ed-exp-mode').value, rate: $('ed-speed-val').textContent,
               length: Number.parseFloat($('ed-speed-dur-val').textContent) };
    )");
    ASSERT_TRUE(prepared.contains("ok")) << prepared.dump() << window.log();
    ASSERT_EQ(prepared["ok"]["mode"], "render");
    const double length = prepared["ok"]["length"].get<double>();
    EXPECT_DOUBLE_EQ(length, c.length) << prepared.dump();

    json rendered = export_and_wait(window);
    ASSERT_TRUE(rendered.contains("ok")) << rendered.dump() << window.log();
    ASSERT_EQ(rendered["ok"]["hidden"], true) << rendered.dump() << window.log();
    const auto edited = files_named(folder, std::string("Edited_") + c.name);
    ASSERT_EQ(edited.size(), 1u);
    std::cout << c.name << ": the edit lasts " << length << " s; the export ran " << rendered["ok"]["seconds"].get<double>()
              << " s" << std::endl;
    // The file, and each of its pictures and its sound, as long as the edit.
    EXPECT_TRUE(export_length(std::string("render of many short parts, ") + c.name, edited[0], length));
    int code = -1;
    const std::string errors =
        run_capture({"sh", "-c", "ffmpeg -nostdin -v error -i \"$1\" -f null - 2>&1", "sh", edited[0].string()}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(errors, "");
  }
  EXPECT_EQ(editor.close(), 0) << window.log();
}

// The preview plays at the project's speed, set on the Speed tool's slider: at 0.5, 0.25 and 2,
// five Plays held 2 s each, the first from the Out point (so from the In point), the others from
// where the Pause before left the playhead (a first Play, untimed, builds the sound's graph). The
// clip carries its frame's number in a strip of sixteen black or white blocks, read back from the
// stage video every 100 ms: once the stage has left the frame Play was pressed at, each hold moves
// the picture by the speed times the time held (less a start-up allowance, ±30 %), never ahead of
// that, never back; the time code under the stage shows the picture's time and Pause leaves the
// playhead there. Once the start-up allowance is over, the video's currentTime is never behind the
// picture and the preview plays on. How far that time runs ahead of the picture (this web view's
// lead while the sound goes through the audio graph, about a second of playing), and how long the
// picture stands between two of its frames, have no bound with room inside a 2 s hold: a picture
// that froze after the start-up would add at most half a second to either, and at 0.25 a frame
// shows 133 ms. bench_pages_preview_pace measures both; a picture that froze fails the pace under
// the speed here.
TEST(RealWindowEditor, PreviewPlaysAtTheProjectsSpeed) {
  shared_x_server();
  shared_pulse_server();
  EditorWindow editor;
  RealWindow& window = editor.window;
  ASSERT_TRUE(write_numbered_clip(window.clips_folder() / "Clip_EditorPreview_30s.mp4"));
  ASSERT_TRUE(editor.sign_in());
  ASSERT_TRUE(open_in_editor(window, "Clip_EditorPreview_30s.mp4").contains("ok")) << window.log();
  constexpr double kIn = 1, kOut = 25;
  constexpr double kStartUp = 1.5;   // s a Play may take to start moving (a new video's, see stage.js)
  constexpr double kFrame = 0.04;    // s of slack either way: a frame
  // How far the picture's pace may go over the speed, and under it once started (a share of the
  // speed; under it, over the hold less the start-up allowance). A preview that does not take the
  // speed played 1.39 over at 0.25 and 0.38 under at 2, but only 0.03 over at 0.5: on a machine
  // where a Play takes 1-1.6 s of the 2 s held to start (as here, loaded), the start-up hides the
  // pace at 0.5, and the time code and Pause checks are what caught it (0.6 and 0.5 s).
  // worst of 20 runs alone: <TBD>; the fault: 1.39 at 0.25, 0.03 at 0.5 (the speed not taken)
  constexpr double kPaceOver = 0.3;
  // worst of 20 runs alone: <TBD>; the fault: 0.38 at 2 (the speed not taken); 1.0 for a picture
  // that stands
  constexpr double kPaceUnder = 0.3;
  // s of playing the time code may be from the picture, beside its own tenth
  // worst of 20 runs alone: <TBD>; the fault: 0.6 s at 0.5, 0.3 at 0.25, 2.17 at 2 (the playhead
  // at the reported time)
  constexpr double kCodeOff = 0.1;
  // s of playing the picture may move on between the last look and the Pause, beside a frame
  // worst of 20 runs alone: <TBD>; the fault: 0.53 s at 0.5, 0.3 at 0.25, 2.5 at 2 (the playhead
  // at the reported time)
  constexpr double kPauseMoves = 0.15;
  const json bounds = editor_step(window, kPreviewBetweenInAndOut);
  ASSERT_EQ(bounds, json({{"ok", "00:01.0 → 00:25.0 (24.0s)"}})) << bounds.dump();
  for (const double rate : {0.5, 0.25, 2.0}) {
    const json set = editor_step(window, R"(
      setSpeed()" + std::to_string(rate) + R"();
      await seek()" + std::to_string(kOut) + R"();
      return $('ed-speed-val').textContent;
    )");
    ASSERT_TRUE(set.contains("ok")) << set.dump() << window.log();
    // The worst of the five Plays: how far the picture's pace went over the speed (past the hold's
    // start, a frame's slack), and under it (past the start-up allowance); how far the time code
    // was from the picture; how far Pause left the picture from where it stood.
    double pace_over = -1e9, pace_under = -1e9, code_off = 0, paused_off = 0;
    double from = kIn;
    for (int play = 1; play <= 5; ++play) {
      SCOPED_TRACE("at " + set["ok"].get<std::string>() + ", Play " + std::to_string(play));
      const double pressed_at = play == 1 ? kOut : from;
      const json hold = editor_step(window, kHeldPlay);
      ASSERT_TRUE(hold.contains("ok")) << hold.dump() << window.log();
      const json& samples = hold["ok"]["samples"];
      ASSERT_FALSE(samples.empty());
      const json& last = samples.back();
      const double held = last["at"].get<double>();
      const double moved = last["picture"].get<double>() - from;
      // The stage shows the frame Play was pressed at until it shows the start.
      std::size_t shows_start = 0;
      while (shows_start < samples.size() && std::abs(samples[shows_start]["picture"].get<double>() - pressed_at) < kFrame &&
             pressed_at != from) {
        ++shows_start;
      }
      double started = -1;
      for (std::size_t i = shows_start; i < samples.size() && started < 0; ++i) {
        if (samples[i]["picture"].get<double>() > from + kFrame) started = samples[i]["at"].get<double>();
      }
      std::cout << "at " << rate << "x, Play " << play << ": from " << from << " s the picture moved " << moved
                << " s in " << held << " s held (" << rate * held << " s at its speed), first moving at " << started
                << " s; currentTime moved " << last["time"].get<double>() - from << " s" << std::endl;
      pace_over = std::max(pace_over, moved / (rate * held) - 1);
      pace_under = std::max(pace_under, 1 - moved / (rate * (held - kStartUp)));
      // The first sample that breaks a rule, said.
      std::string fault;
      double before = from;
      for (std::size_t i = shows_start; i < samples.size(); ++i) {
        const json& sample = samples[i];
        const double at = sample["at"].get<double>(), shown = sample["picture"].get<double>();
        const double time = sample["time"].get<double>(), code = sample["code"].get<double>();
        const std::string when = " at " + std::to_string(at) + " s";
        pace_over = std::max(pace_over, (shown - from - kFrame) / (rate * at) - 1);
        code_off = std::max(code_off, std::abs(code - shown));
        if (!fault.empty()) continue;
        if (shown < before - kFrame) fault = "the picture went back" + when;
        else if (at >= kStartUp && time < shown - kFrame) fault = "currentTime fell behind the picture" + when;
        else if (at >= kStartUp && !sample["playing"].get<bool>()) fault = "the preview stopped" + when;
        before = shown;
      }
      EXPECT_EQ(fault, "") << samples.dump();
      // Pause leaves the picture, the playhead and the video's time where the picture stood.
      const double after = hold["ok"]["after"].get<double>();
      paused_off = std::max(paused_off, std::abs(hold["ok"]["picture"].get<double>() - last["picture"].get<double>()));
      EXPECT_NEAR(after, hold["ok"]["picture"].get<double>(), kFrame) << hold.dump();
      EXPECT_NEAR(hold["ok"]["code"].get<double>(), after, 0.1) << hold.dump();
      from = after;
    }
    const std::string check = "preview at " + set["ok"].get<std::string>() + ": ";
    EXPECT_TRUE(timed_check(check + "picture's pace over the speed", pace_over, "share", kPaceOver));
    EXPECT_TRUE(timed_check(check + "picture's pace under the speed", pace_under, "share", kPaceUnder));
    EXPECT_TRUE(timed_check(check + "time code from the picture", code_off, "s", kCodeOff * rate + 0.1));
    EXPECT_TRUE(timed_check(check + "Pause from the picture as it stood", paused_off, "s", kPauseMoves * rate + kFrame));
  }
  EXPECT_EQ(editor.close(), 0) << window.log();
}

// Where the preview stands, as the user sees it. The clip's frames carry their number, which is
// read back from the stage's picture with the playhead in every frame the page paints, through
// Plays at 1, 0.5, 0.25 and 2, Pauses 30-300 ms after Play (at 1 and 2) and speed changes while the
// preview plays. The playhead never steps back, nor forward by more than the time played and two
// frames' worth at the speed; while the preview plays, the picture (which came from the player
// since the paint before) is never more than three frames from the playhead's span since then
// (before the picture moves both are at the start); above speed 1 that is three frames' worth of
// play, as the clip's frames then come faster than the page paints and this web view's player
// moves its picture on by two to four of them a paint, more after a stall (a speed change carries
// over the faster speed's, as the new play starts where the old one stood); a paused stage, once
// its video stands, shows the very frame the playhead is on; the time code says the playhead's
// time. This web view reports a video time about a second ahead of the picture while the sound
// goes through the audio graph, so none of this may follow that time.
TEST(RealWindowEditor, PreviewPictureAndPlayheadAgreeAtEveryFrame) {
  shared_x_server();
  shared_pulse_server();
  EditorWindow editor;
  RealWindow& window = editor.window;
  ASSERT_TRUE(write_numbered_clip(window.clips_folder() / "Clip_EditorAgree_30s.mp4", 30, 640, 360));
  ASSERT_TRUE(editor.sign_in());
  ASSERT_TRUE(open_in_editor(window, "Clip_EditorAgree_30s.mp4").contains("ok")) << window.log();
  ASSERT_TRUE(open_speed_tool(window)) << window.log();
  constexpr double kFps = 30;
  // Frames' worth of play the picture may be from the playhead's span while playing. Earlier
  // rounds saw 1.72 at 1, 1.55 at 0.5 and 1.6 at 2 (3.2 frames): half as much again sat past the
  // two this check had. A playhead that follows the video's reported time, the fault this check
  // is for, is 7.4 (at 0.25) to 40 (at 2) frames' worth from the picture: three leaves room
  // both ways.
  // worst of 20 runs alone: <TBD>; the fault: 7.4 at 0.25, 14.3 at 0.5, 30.4 at 1, 40 at 2 (the
  // playhead at the reported time)
  constexpr double kApart = 3;
  // Frames' worth of play a step of the playhead may go past what played between two paints.
  // worst of 20 runs alone: <TBD>; the fault: 24-31 (the playhead at the reported time)
  constexpr double kStepPast = 2;
  // Frames the playhead may stand from the frame a settled paused stage shows: its own (the time
  // is kept to a millisecond).
  // worst of 20 runs alone: <TBD>; the fault: 30.4 (the playhead at the reported time)
  constexpr double kPausedOff = 0.03;
  // Each sample: [ms since the case began, frame shown (null: none drawn), playhead s, time code s,
  // speed]; a mark: [ms, "play" | "pause" | "speed", speed].
  // The picture is the one the stage's clock looked at in that paint (kLookedFrame).
  const std::string sampler = std::string(kReadFrameNumber) + kLookedFrame + kPaintedFrames + R"(
    const samples = [];
    const began = performance.now();
    let speed = 1;
    const sample = (at) => samples.push([at - began, lookedFrame(), playhead(), timeCode(), speed]);
    const mark = (what) => samples.push([performance.now() - began, what, speed]);
    const watch = async (ms) => {
      const end = performance.now() + ms;
      do {
        sample(await painted());
      } while (performance.now() < end);
    };
    const press = (what) => {
      mark(what);
      $('ed-play-btn').click();
    };
    const changeSpeed = (rate) => {
      speed = rate;
      mark('speed');
      setSpeed(rate);
    };
    const begin = async (rate, at) => {
      setSpeed(rate);
      speed = rate;
      await seek(at);
      await new Promise((resolve) => setTimeout(resolve, 400));
      await watch(100);
    };
  )";
  struct Case {
    const char* name;
    const char* steps;
  };
  const Case cases[] = {
      {"Plays at 1", R"(
        await begin(1, 2);
        for (let k = 0; k < 5; k++) {
          press('play'); await watch(1200); press('pause'); await watch(600);
        }
      )"},
      {"Play at 0.5", "await begin(0.5, 6); press('play'); await watch(2500); press('pause'); await watch(600);"},
      {"Play at 0.25", "await begin(0.25, 8); press('play'); await watch(2500); press('pause'); await watch(600);"},
      {"Play at 2", "await begin(2, 9.5); press('play'); await watch(2500); press('pause'); await watch(600);"},
      {"Pauses 30-300 ms after Play at 1", R"(
        await begin(1, 16);
        for (const hold of [30, 60, 90, 120, 160, 200, 250, 300]) {
          press('play'); await watch(hold); press('pause'); await watch(500);
        }
      )"},
      {"Pauses 30-300 ms after Play at 2", R"(
        await begin(2, 19);
        for (const hold of [30, 90, 160, 250, 300]) {
          press('play'); await watch(hold); press('pause'); await watch(500);
        }
      )"},
      {"Speed changes while playing", R"(
        await begin(1, 22);
        press('play'); await watch(1500);
        changeSpeed(0.5); await watch(1800);
        changeSpeed(1); await watch(1500);
        changeSpeed(2); await watch(1200);
        changeSpeed(0.25); await watch(1500);
        press('pause'); await watch(600);
      )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json run = editor_step(window, sampler + c.steps + "return samples;");
    ASSERT_TRUE(run.contains("ok")) << run.dump() << window.log();
    const json& samples = run["ok"];
    // The first sample that breaks each rule after each Play, Pause and speed change, said with
    // the samples around it.
    std::vector<std::pair<std::string, std::size_t>> faults;
    std::string since = "the start";
    std::set<std::string> said;
    const auto fault = [&](const std::string& rule, std::size_t i) {
      if (said.insert(rule + since).second) faults.emplace_back(rule + " after " + since, i);
    };
    int marks = 0;
    bool playing = false;
    double paused_at = 0;
    int undrawn = 0;
    // In frames' worth of play at the speed (a frame, below speed 1): how far the picture was
    // from the playhead's span while playing, and how far a step of the playhead went past what
    // played; in frames: how far the playhead stood from the paused stage's frame.
    double worst_apart = 0, worst_step = 0, worst_paused = 0;
    double carried_rate = 0;  // the speed before the last speed change
    const json* before = nullptr;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const json& s = samples[i];
      const double at = s[0].get<double>();
      if (s[1].is_string()) {
        const std::string what = s[1].get<std::string>();
        since = what + " #" + std::to_string(++marks);
        if (what == "play") playing = true;
        if (what == "pause") playing = false, paused_at = at;
        carried_rate = what == "speed" && before ? (*before)[4].get<double>() : 0;
        continue;
      }
      const double head = s[2].get<double>(), code = s[3].get<double>(), rate = s[4].get<double>();
      const double head_before = before ? (*before)[2].get<double>() : head;
      if (std::abs(code - head) > 0.051) fault("the time code is not the playhead's time", i);
      if (before) {
        const double step = head - head_before;
        const double fastest = std::max(rate, (*before)[4].get<double>());
        const double played = fastest * (at - (*before)[0].get<double>()) / 1000;
        const double past = (step - played) / (fastest / kFps);
        worst_step = std::max(worst_step, past);
        if (step < -0.001) fault("the playhead stepped back", i);
        if (past > kStepPast) fault("the playhead stepped forward by more than it played and two frames' worth", i);
      }
      before = &s;
      if (s[1].is_null()) {
        ++undrawn;
        continue;
      }
      // the frame's span, and the playhead's since the paint before, in frames
      const double frame = s[1].get<double>();
      const double from = std::min(head_before, head) * kFps, to = std::max(head_before, head) * kFps;
      const double apart = std::max({0.0, from - (frame + 1), frame - to});
      if (playing) {
        const double worths = apart / std::max({1.0, rate, carried_rate});
        worst_apart = std::max(worst_apart, worths);
        if (worths > kApart) fault("the picture is further from the playhead than three frames' worth of play", i);
      }
      // once the paused video stands, its frame is the playhead's
      const bool settled = !playing && (paused_at == 0 || at - paused_at >= 300);
      const double off = std::max({0.0, frame - head * kFps, head * kFps - (frame + 1)});
      if (settled) worst_paused = std::max(worst_paused, off);
      if (settled && off > kPausedOff) fault("the paused stage shows another frame than the playhead's", i);
    }
    std::cout << c.name << ": " << samples.size() << " samples, " << undrawn << " without a picture" << std::endl;
    const std::string check = std::string("preview agreement, ") + c.name + ": ";
    // said only: a rule broken fails below, with the samples around the first paint that broke it
    timed_check(check + "picture from the playhead", worst_apart, "frame-worths", kApart);
    timed_check(check + "playhead step past what played", worst_step, "frame-worths", kStepPast);
    timed_check(check + "paused stage from the playhead", worst_paused, "frames", kPausedOff);
    for (const auto& [rule, i] : faults) {
      json around = json::array();
      for (std::size_t k = i > 8 ? i - 8 : 0; k < std::min(samples.size(), i + 4); ++k) around.push_back(samples[k]);
      ADD_FAILURE() << rule << " at " << samples[i][0].get<double>() << " ms ([ms, frame, playhead s, time code s, speed]): "
                    << around.dump();
    }
  }
  EXPECT_EQ(editor.close(), 0) << window.log();
}

// An edit at the playhead lands where the picture is, from the first moment of Play: Split pressed
// 100 ms to 0.8 s after each Play, at 1 and at 0.5, cuts within a frame and a half of the frame the
// stage shows as it is pressed (the frame read just before the press).
TEST(RealWindowEditor, SplitWhilePlayingCutsAtTheFrameShown) {
  shared_x_server();
  shared_pulse_server();
  EditorWindow editor;
  RealWindow& window = editor.window;
  ASSERT_TRUE(write_numbered_clip(window.clips_folder() / "Clip_EditorSplitPlaying_30s.mp4", 30, 640, 360));
  ASSERT_TRUE(editor.sign_in());
  ASSERT_TRUE(open_in_editor(window, "Clip_EditorSplitPlaying_30s.mp4").contains("ok")) << window.log();
  constexpr double kFps = 30;
  // Frames a cut may lie from the frame shown as Split is pressed: a frame and a half, and the cut's
  // hundredth of a second.
  // worst of 20 runs alone: <TBD>; the fault: 33.3 frames at 1, 15.2 at 0.5 (the playhead at the
  // reported time)
  constexpr double kApart = 1.5 + 0.005 * kFps;
  for (const double rate : {1.0, 0.5}) {
    SCOPED_TRACE("at " + std::to_string(rate));
    double worst = 0;
    std::string worst_press;
    const json split = editor_step(window, std::string(kReadFrameNumber) + R"(
      const rate = )" + std::to_string(rate) + R"(;
      document.querySelector('.ed-rail-tool[data-tool="speed"]').click();
      setSpeed(rate);
      $('ed-reset-trim-btn').click();
      const cuts = () => [...document.querySelectorAll('.ed-cut-diamond')].map((d) => Number(d.dataset.cut));
      const presses = [];
      let from = 2;
      for (const hold of [100, 120, 140, 160, 180, 220, 260, 400, 800]) {
        await seek(from);
        await new Promise((resolve) => setTimeout(resolve, 300));
        $('ed-play-btn').click();
        await new Promise((resolve) => setTimeout(resolve, hold));
        const frame = frameShown(stagePicture());
        const before = cuts();
        $('ed-split-btn').click();
        const cut = cuts().find((c) => !before.includes(c)) ?? null;
        $('ed-play-btn').click();
        presses.push({ hold, frame, cut });
        from += 2.4;
      }
      return presses;
    )");
    ASSERT_TRUE(split.contains("ok")) << split.dump() << window.log();
    for (const json& press : split["ok"]) {
      ASSERT_FALSE(press["cut"].is_null() || press["frame"].is_null()) << press.dump();
      const double frame = press["frame"].get<double>(), cut = press["cut"].get<double>() * kFps;
      // the cut's distance from the frame's span, in frames (the cut is kept to a hundredth)
      const double apart = std::max({0.0, frame - cut, cut - (frame + 1)});
      if (apart >= worst) {
        worst = apart;
        worst_press = "Split " + press["hold"].dump() + " ms after Play cut at " + std::to_string(cut) +
                      " frames, with frame " + std::to_string(frame) + " shown";
      }
    }
    EXPECT_TRUE(timed_check("split while playing at " + std::to_string(rate).substr(0, 3) + ": cut from the frame shown",
                            worst, "frames", kApart)) << worst_press;
  }
  EXPECT_EQ(editor.close(), 0) << window.log();
}

// Leaving the editor's workspace while the preview plays (for another tab, or for the project
// list) pauses it: afterwards no video the editor made or showed plays on, in sight or not.
TEST(RealWindowEditor, LeavingTheEditorWhileThePreviewPlaysStopsIt) {
  shared_x_server();
  shared_pulse_server();
  EditorWindow editor;
  RealWindow& window = editor.window;
  ASSERT_TRUE(write_test_clip(window.clips_folder() / "Clip_EditorLeave_20s.mp4", {}, 20));
  ASSERT_TRUE(editor.sign_in());
  struct Case {
    const char* name;
    const char* leave;
  };
  const Case cases[] = {
      {"for the Library", "document.querySelector('.rail-btn[data-tab=\"library\"]').click();"},
      {"for the settings", "document.querySelector('.rail-btn[data-tab=\"settings\"]').click();"},
      {"for the project list", "$('ed-back-projects').click();"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(open_in_editor(window, "Clip_EditorLeave_20s.mp4").contains("ok")) << window.log();
    const json left = editor_step(window, std::string(R"(
      await seek(2);
      // every video the editor shows or makes for the Play
      const videos = [$('ed-video')];
      const make = document.createElement.bind(document);
      document.createElement = (tag, ...rest) => {
        const node = make(tag, ...rest);
        if (String(tag).toLowerCase() === 'video') videos.push(node);
        return node;
      };
      try {
        const head = () => $('ed-playhead').style.left;
        const still = head();
        $('ed-play-btn').click();
        await until(() => head() !== still, 10000);
        await new Promise((resolve) => setTimeout(resolve, 500));
      } finally {
        document.createElement = make;
      }
      )") + c.leave + R"(
      await new Promise((resolve) => setTimeout(resolve, 300));
      const times = videos.map((v) => v.currentTime);
      await new Promise((resolve) => setTimeout(resolve, 1500));
      return videos.map((v, k) => ({ paused: v.paused, moved: v.currentTime - times[k], shown: v.isConnected }))
        .filter((v) => !v.paused || Math.abs(v.moved) > 0.01);
    )");
    ASSERT_TRUE(left.contains("ok")) << left.dump() << window.log();
    EXPECT_EQ(left["ok"], json::array()) << "videos of the editor that play on: " << left.dump();
  }
  EXPECT_EQ(editor.close(), 0) << window.log();
}

// The preview's sound plays at the speed through the audio graph, its pitch kept: the clip's 1 kHz
// tone, recorded from the sound server while the preview plays at 1.5 and at 0.5, sounds at 1 kHz.
// (This web view keeps the pitch whatever the video's preservesPitch says; with it off, it mutes
// the sound at speeds under 0.8 or over 2 instead, unless the video is unmuted after it took its
// speed, as the preview's are.)
TEST(RealWindowEditor, PreviewSoundPlaysAtTheSpeedWithItsPitchKept) {
  shared_x_server();
  const std::string server = shared_pulse_server().server();
  EditorWindow editor;
  RealWindow& window = editor.window;
  ASSERT_TRUE(write_test_clip(window.clips_folder() / "Clip_EditorPitch_20s.mp4", {}, 20));
  ASSERT_TRUE(editor.sign_in());
  ASSERT_TRUE(open_in_editor(window, "Clip_EditorPitch_20s.mp4").contains("ok")) << window.log();
  ASSERT_TRUE(open_speed_tool(window)) << window.log();
  for (const double rate : {1.5, 0.5}) {
    SCOPED_TRACE("at " + std::to_string(rate));
    const json set = editor_step(window, R"(
      setSpeed()" + std::to_string(rate) + R"();
      await seek(1);
      return $('ed-pitch-chk').checked;
    )");
    ASSERT_EQ(set, json({{"ok", true}})) << set.dump();
    TempDir dir;
    const fs::path raw = dir / "sink.raw";
    const std::string monitor = std::string(kTestOutputSink) + ".monitor";
    const int recording = recording_streams(server, monitor);
    const int fd = open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ChildProcess parec({"parec", "-d", monitor, "--raw", "--format=s16le", "--channels=1", "--rate=48000"},
                       {"PULSE_SERVER=" + server}, fd);
    close(fd);
    ASSERT_TRUE(wait_until([&] { return recording_streams(server, monitor) > recording; })) << "parec records nothing";
    const json played = editor_step(window, R"(
      $('ed-play-btn').click();
      await until(() => $('ed-video').currentTime > 1.2, 10000);
      await new Promise((resolve) => setTimeout(resolve, 1500));
      $('ed-play-btn').click();
      return true;
    )");
    parec.stop();
    ASSERT_TRUE(played.contains("ok")) << played.dump();
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    // the tone as it is, and as it would sound shifted with the speed
    const double kept = tone_power(samples, 1000), shifted = tone_power(samples, 1000 * rate);
    std::cout << "at " << rate << ": power at 1000 Hz " << kept << ", at " << 1000 * rate << " Hz " << shifted << " ("
              << samples.size() / 48000.0 << " s recorded)" << std::endl;
    EXPECT_GT(kept, 1.0) << "the tone is not heard";
    EXPECT_GT(kept, 100 * shifted);
  }
  EXPECT_EQ(editor.close(), 0) << window.log();
}

// A sound server that goes away before or during a rendered export ends it within seconds with
// a text about the sound (or, cancelled at once, the dialog closes at once); Cancel closes the
// dialog, no file is left and no project lists one. Once the server is back, "Export Now" starts
// the page over in a new web process (the old one cannot make sound again), which reopens the
// project and goes on with the export: the file comes, the program running on all along. A new
// page process ends the WebDriver session, so that last part is seen on disk. The program talks
// to a PulseAudio of this test's own, which the test kills and starts again.
TEST(RealWindowEditor, ALostSoundServerEndsARenderAndItsReturnLetsItWork) {
  shared_x_server();
  enum class Loss { BeforeTheExport, DuringTheExport, CancelledAtOnce };
  for (const Loss loss : {Loss::BeforeTheExport, Loss::DuringTheExport, Loss::CancelledAtOnce}) {
    const char* name = loss == Loss::BeforeTheExport   ? "killed before the export"
                       : loss == Loss::DuringTheExport ? "killed during the export"
                                                       : "killed during the export, cancelled at once";
    SCOPED_TRACE(name);
    PulseServer pulse;
    EditorWindow editor({"PULSE_SERVER=" + pulse.server()});
    RealWindow& window = editor.window;
    const fs::path folder = window.clips_folder();
    ASSERT_TRUE(write_test_clip(folder / "Clip_EditorSound_10s.mp4"));
    ASSERT_TRUE(editor.sign_in());
    ASSERT_TRUE(open_in_editor(window, "Clip_EditorSound_10s.mp4").contains("ok")) << window.log();
    // A text layer makes it a render; Out at 5 s keeps it short. The preview plays first, so the
    // editor's audio graph runs when the server goes.
    json prepared = editor_step(window, R"(
      $('ed-play-btn').click();
      // each Play plays a video of its own, which takes the stage video's place
      const v = () => $('ed-video');
      await until(() => v().currentTime > 1.5, 10000).catch(() => {
        throw new Error(`the preview did not play on: ${JSON.stringify({ time: v().currentTime, paused: v().paused,
          ready: v().readyState, network: v().networkState, error: v().error?.code ?? null })}`);
      });
      $('ed-play-btn').click();
      await seek(1);
      document.querySelector('.ed-rail-tool[data-tool="text"]').click();
      [...document.querySelectorAll('#ed-text-presets-grid .ed-preset-tile')].find((t) => t.textContent.includes('Bold Title')).click();
      await seek(5);
      $('ed-set-out-btn').click();
      $('ed-export-btn').click();
      for (const toast of document.querySelectorAll('#toast-area .toast')) toast.remove();
      return $('ed-exp-mode').value;
    )");
    ASSERT_TRUE(prepared.contains("ok")) << prepared.dump() << window.log();
    ASSERT_EQ(prepared["ok"], "render");

    json over;
    if (loss == Loss::BeforeTheExport) {
      pulse.kill();
      over = editor_step(window, R"(
        const at = performance.now();
        $('ed-exp-start').click();
        await until(() => $('ed-export-modal').hidden || document.querySelector('#toast-area .toast.err'), 20000).catch(() => {});
        return { hidden: $('ed-export-modal').hidden, toasts: toasts(), seconds: (performance.now() - at) / 1000 };
      )");
    } else {
      json started = editor_step(window, R"(
        $('ed-exp-start').click();
        await until(() => Number.parseInt($('ed-exp-pct').textContent, 10) >= 20, 20000);
        return true;
      )");
      ASSERT_TRUE(started.contains("ok")) << started.dump();
      pulse.kill();
      over = editor_step(window, loss == Loss::DuringTheExport ? R"(
        const at = performance.now();
        await until(() => $('ed-export-modal').hidden || document.querySelector('#toast-area .toast.err'), 20000).catch(() => {});
        return { hidden: $('ed-export-modal').hidden, toasts: toasts(), seconds: (performance.now() - at) / 1000 };
      )" : R"(
        const at = performance.now();
        $('ed-exp-cancel').click();
        await until(() => $('ed-export-modal').hidden, 5000).catch(() => {});
        return { hidden: $('ed-export-modal').hidden, toasts: toasts(), seconds: (performance.now() - at) / 1000,
                 start: $('ed-exp-start').textContent };
      )");
    }
    ASSERT_TRUE(over.contains("ok")) << over.dump() << window.log();
    std::cout << name << ": " << over.dump() << std::endl;
    if (loss == Loss::CancelledAtOnce) {
      EXPECT_EQ(over["ok"]["hidden"], true) << over.dump();
      EXPECT_EQ(over["ok"]["start"], "Export Now");
      // worst of 20 runs alone: <TBD>; the fault: 5.0 s, not closed in the 5 s waited (Cancel not
      // ending the export)
      EXPECT_TRUE(timed_check(std::string("lost sound server, ") + name + ": dialog closed after Cancel",
                              over["ok"]["seconds"].get<double>(), "s", 2.0));
    } else {
      EXPECT_EQ(over["ok"]["hidden"], false) << over.dump();
      ASSERT_EQ(over["ok"]["toasts"].size(), 1u) << over.dump();
      const std::string text = over["ok"]["toasts"][0].get<std::string>();
      EXPECT_NE(text.find("sound"), std::string::npos) << text;
      EXPECT_EQ(text.find("video"), std::string::npos) << text;
      // The export ended 0.21-0.23 s after the sound server went. One that takes no notice of the
      // media error runs on until its stall watch ends it, 10.2 s: the 15 s this check allowed
      // sat past that, so the bound is under half of it.
      // worst of 20 runs alone: <TBD>; the fault: 10.23 s (a media error not ending the export)
      constexpr double kLossNoticedS = 3;
      EXPECT_TRUE(timed_check(std::string("lost sound server, ") + name + ": export ended with the sound's text",
                              over["ok"]["seconds"].get<double>(), "s", kLossNoticedS)) << over.dump();
      json closed = editor_step(window, R"(
        $('ed-exp-cancel').click();
        await until(() => $('ed-export-modal').hidden, 3000);
        return $('ed-exp-start').textContent;
      )");
      EXPECT_EQ(closed, json({{"ok", "Export Now"}})) << closed.dump();
    }
    EXPECT_TRUE(files_named(folder, "Edited_").empty());
    EXPECT_TRUE(exported_paths(window).empty());

    // The server comes back; the same export, asked again, works in the page started over.
    ASSERT_TRUE(pulse.restart());
    std::ifstream pid_file(window.folder() / "pid");
    int pid = 0;
    pid_file >> pid;
    ASSERT_GT(pid, 0);
    json asked = editor_step(window, "$('ed-export-btn').click(); $('ed-exp-start').click(); return true;");
    // On a busy machine the page may start over before the driver hands this step's reply back.
    ASSERT_TRUE(asked.contains("ok") || window.log().find("starts over in a new process") != std::string::npos)
        << asked.dump() << window.log();
    std::vector<fs::path> edited;
    std::vector<std::string> stored;
    ASSERT_TRUE(wait_until([&] {
      edited = files_named(folder, "Edited_");
      stored = exported_paths(window);
      return edited.size() == 1 && std::find(stored.begin(), stored.end(), edited[0].string()) != stored.end();
    }, 90000)) << edited.size() << " Edited_ files, the projects name " << json(stored).dump() << "; the program "
               << window.program_state() << "\n" << window.log();
    EXPECT_TRUE(export_length(std::string("lost sound server, ") + name + ", once back", edited[0], 5.0));
    EXPECT_EQ(probe(edited[0], {"-select_streams", "a", "-show_entries", "stream=codec_name", "-of", "csv=p=0"}), "aac\n");
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid))) << "the program ended";
    EXPECT_NE(window.log().find("starts over in a new process"), std::string::npos) << window.log();
  }
}

// While the preview plays at 2, the player's picture is made to stand for 700 ms (the web view's
// thread that hands the picture its decoded frames is held, as when the player stalls; the page
// may wait for it meanwhile), as the picture leaves the start and in mid play. What the user sees:
// at every paint the playhead is never more than kAhead frames ahead of the picture shown, nor the
// time code more than that and its own tenth; and once the picture moves again, the playhead is
// back within two frames' worth of play of it within kCatchUpMs of wall time: how long the
// playhead stays further behind a moving picture than that is held, not how it closes in. After
// the stall the picture jumps on by as long as it stood, 80-odd frames. A picture that stands
// again (kStandsMs) starts that time afresh, as the playhead waits for it: after a long stall the
// player often shows a frame it held back and stands on it while it catches up with its clock,
// and the page cannot tell how far on that frame is. The play is watched for 10 s after the
// picture moves again, so a playhead that does not catch up stays behind that long.
TEST(RealWindowEditor, PreviewPlayheadWaitsForAPictureThatStands) {
  shared_x_server();
  shared_pulse_server();
  EditorWindow editor;
  RealWindow& window = editor.window;
  ASSERT_TRUE(write_numbered_clip(window.clips_folder() / "Clip_EditorStand_45s.mp4", 45, 640, 360));
  ASSERT_TRUE(editor.sign_in());
  ASSERT_TRUE(open_in_editor(window, "Clip_EditorStand_45s.mp4").contains("ok")) << window.log();
  ASSERT_TRUE(open_speed_tool(window)) << window.log();
  constexpr double kFps = 30, kRate = 2;
  // Frames the playhead may lead the picture's span by. It led by up to 3.0-3.3 frames in earlier
  // rounds, half as much again past the two frames' worth of play this check had; a playhead that
  // does not wait for the standing picture runs on with the player's clock, 85-87 frames ahead
  // (the time code 2.8-2.9 s).
  // worst of 20 runs alone: <TBD>; the fault: 85.1 / 86.7 frames (the playhead not waiting)
  constexpr double kAhead = 3 * kRate;
  // worst of 20 runs alone: <TBD>; the fault: 2.83 / 2.90 s (the playhead not waiting)
  constexpr double kCodeAhead = kAhead / kFps + 0.1;  // and the time code's own tenth
  constexpr double kNear = 2 * kRate;   // frames behind the picture that count as caught up
  // How long the playhead may stay further than that behind a moving picture. After the 700 ms
  // hold the player stands on one more frame for about as long, then jumps 80-odd frames on; the
  // page gains a frame's worth of play a look on it and closed the jump in 1.77-2.21 s (16 cases
  // on a quiet machine; 0.3-0.5 s where the jump was 20-odd frames). A playhead that gains a
  // tenth of that stayed behind for the rest of the 10 s watched.
  // worst of 20 runs alone: <TBD>; the fault: 9245 / 9349 ms (a tenth of the catch-up)
  constexpr double kCatchUpMs = 4000;
  // A picture that stands this long starts that time afresh (the page's own sign of a stand); one
  // that stands for a paint or two does not.
  constexpr double kStandsMs = 200;
  constexpr auto kStand = std::chrono::milliseconds(700);
  const auto wall_ms = [] {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  struct Case {
    const char* name;
    double from;  // s
    int moved;    // frames the picture has moved when it is held
  };
  const Case cases[] = {{"as the picture leaves the start", 6, 1}, {"in mid play", 14, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each paint from Play on: [ms of the wall clock, frame shown (null: none drawn), playhead s, time code s].
    const json started = editor_step(window, std::string(kReadFrameNumber) + kLookedFrame + kPaintedFrames + R"(
      setSpeed()" + std::to_string(kRate) + R"();
      await seek()" + std::to_string(c.from) + R"();
      await until(() => Math.abs(playhead() - )" + std::to_string(c.from) + R"() < 0.01, 5000);
      const watching = window.watching = { samples: [], on: true };
      window.frameShown = () => frameShown(stagePicture());
      (async () => {
        while (watching.on) {
          await painted();
          // stamped once read: a read that waits on the held player belongs to when it returns
          const frame = lookedFrame();
          watching.samples.push([Date.now(), frame, playhead(), timeCode()]);
        }
      })();
      $('ed-play-btn').click();
      await until(() => window.frameShown() >= )" + std::to_string(static_cast<int>(c.from * kFps) + c.moved) + R"(, 10000);
      return true;
    )");
    ASSERT_TRUE(started.contains("ok")) << started.dump() << window.log();
    double held = 0, let_go = 0;
    {
      HeldThreads player(window.program_pid(), "WebKitWebProces", "vqueue:src");
      held = wall_ms();
      ASSERT_GT(player.count(), 0u) << "no thread of the player to hold";
      std::this_thread::sleep_for(kStand);
      let_go = wall_ms();
    }
    const json run = editor_step(window, R"(
      const { samples } = window.watching;
      const stood = samples.findLast((s) => s[0] <= )" + std::to_string(let_go) + R"()?.[1];
      await until(() => window.frameShown() !== stood, 5000);
      const moved = Date.now();
      await until(() => Date.now() - moved > 10000, 12000);
      window.watching.on = false;
      $('ed-play-btn').click();
      return samples;
    )");
    ASSERT_TRUE(run.contains("ok")) << run.dump() << window.log();
    const json& samples = run["ok"];
    double moved_again = -1, worst_ahead = -1e9, worst_code = -1e9;
    int stood_at = -1, stood_from = -1, last_frame = -1;
    double frame_since = 0;   // wall ms the picture first showed its frame
    // The stretch of paints since the release in which the playhead has stayed more than kNear
    // behind a moving picture: its first paint, and the longest such stretch, first to last paint.
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::size_t behind_from = kNone;
    double worst_behind_ms = 0;
    std::pair<std::size_t, std::size_t> worst_stretch{0, 0};
    std::optional<std::size_t> first_ahead, first_code;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const json& s = samples[i];
      if (s[1].is_null()) continue;
      const double at = s[0].get<double>();
      const int frame = s[1].get<int>();
      const double head = s[2].get<double>(), code = s[3].get<double>();
      // the picture's span ends at frame + 1
      const double ahead = head * kFps - (frame + 1), code_ahead = code - (frame + 1) / kFps;
      worst_ahead = std::max(worst_ahead, ahead);
      worst_code = std::max(worst_code, code_ahead);
      if (ahead > kAhead && !first_ahead) first_ahead = i;
      if (code_ahead > kCodeAhead && !first_code) first_code = i;
      // the picture held, from a paint after the hold began (frames on their way may still come);
      // the page may paint nothing while the player is held
      if (at >= held + 150 && at <= let_go && stood_from < 0) stood_from = frame;
      if (at <= let_go) stood_at = frame;
      if (at > let_go && moved_again < 0 && frame != stood_at) moved_again = at;
      if (frame != last_frame) frame_since = at;
      last_frame = frame;
      if (moved_again < 0) continue;
      if (at - frame_since >= kStandsMs || frame - head * kFps <= kNear) {
        behind_from = kNone;
        continue;
      }
      if (behind_from == kNone) behind_from = i;
      const double behind_ms = at - samples[behind_from][0].get<double>();
      if (behind_ms >= worst_behind_ms) worst_behind_ms = behind_ms, worst_stretch = {behind_from, i};
    }
    ASSERT_GE(moved_again, 0) << "the picture never moved again: " << samples.dump();
    if (stood_from >= 0) {
      ASSERT_EQ(stood_from, stood_at) << "the picture moved while the player was held: " << samples.dump();
    }
    std::cout << c.name << ": " << samples.size() << " paints, the picture stood " << (moved_again - held) / 1000
              << " s" << std::endl;
    // The paints from `from` to `to`, and a few either side.
    const auto around = [&](std::size_t from, std::size_t to) {
      json paints = json::array();
      for (std::size_t k = from > 6 ? from - 6 : 0; k < std::min(samples.size(), to + 4); ++k) paints.push_back(samples[k]);
      return " (the hold began at " + std::to_string(held) + ", let go at " + std::to_string(let_go) +
             "; [wall ms, frame, playhead s, time code s]): " + paints.dump();
    };
    const std::string check = std::string("preview stand at 2, ") + c.name + ": ";
    EXPECT_TRUE(timed_check(check + "playhead ahead of the picture", worst_ahead, "frames", kAhead))
        << around(first_ahead.value_or(0), first_ahead.value_or(0));
    EXPECT_TRUE(timed_check(check + "time code ahead of the picture", worst_code, "s", kCodeAhead))
        << around(first_code.value_or(0), first_code.value_or(0));
    EXPECT_TRUE(timed_check(check + "playhead behind the moving picture", worst_behind_ms, "ms", kCatchUpMs))
        << "more than " << kNear << " frames behind" << around(worst_stretch.first, worst_stretch.second);
  }
  EXPECT_EQ(editor.close(), 0) << window.log();
}
