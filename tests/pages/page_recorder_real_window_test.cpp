// The shell's MediaRecorder in the real program's window: a canvas changing colour every frame
// and a 1 kHz tone from Web Audio, recorded for 3 s with pauses between, saved through the real
// back end and read back with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "services.h"
#include "timed_check.h"
#include "social_backend.h"
#include "tone_analysis.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Records stretches of `stretches_ms` (with pauses of `pause_ms` between, which the file leaves
// out) of a 640×360 canvas whose colour changes at every animation frame plus a 1 kHz tone, as
// the editor's export records: canvas.captureStream(30) with a Web Audio track. The page is busy
// for the last `busy_ms` of each pause, as the export is while it readies the next part: the sound
// heard meanwhile reaches the recorder only after it resumed.
std::string record_script(const std::vector<int>& stretches_ms, int pause_ms, int busy_ms) {
  return "const STRETCHES = " + json(stretches_ms).dump() + ", PAUSE_MS = " + std::to_string(pause_ms) +
         ", BUSY_MS = " + std::to_string(busy_ms) + ";" + R"(
  const done = arguments[arguments.length - 1];
  (async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 640;
    canvas.height = 360;
    const ctx = canvas.getContext('2d');
    const audio = new AudioContext();
    const osc = audio.createOscillator();
    osc.frequency.value = 1000;
    const gain = audio.createGain();
    gain.gain.value = 0.5;
    const dest = audio.createMediaStreamDestination();
    osc.connect(gain).connect(dest);
    osc.start();
    await audio.resume();
    const stream = canvas.captureStream(30);
    for (const track of dest.stream.getAudioTracks()) stream.addTrack(track);
    const supported = MediaRecorder.isTypeSupported('video/mp4;codecs=avc1.42E01E,mp4a.40.2');
    const recorder = new MediaRecorder(stream, { mimeType: 'video/mp4', videoBitsPerSecond: 4000000 });
    const chunks = [];
    recorder.addEventListener('dataavailable', (e) => { if (e.data && e.data.size > 0) chunks.push(e.data); });
    const stopped = new Promise((resolve) => recorder.addEventListener('stop', resolve, { once: true }));
    let frame = 0;
    let painting = true;
    const paint = () => {
      if (!painting) return;
      ctx.fillStyle = `hsl(${(frame++ * 47) % 360}, 90%, 50%)`;
      ctx.fillRect(0, 0, canvas.width, canvas.height);
      requestAnimationFrame(paint);
    };
    paint();
    const events = [];
    for (const name of ['pause', 'resume']) recorder.addEventListener(name, () => events.push(name));
    const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    // The recording runs from the return of start() or resume() to the call of pause() or stop().
    recorder.start(1000);
    let since = performance.now();
    let recordedMs = 0;
    const state = recorder.state;
    let pausedState = null;
    for (const [i, ms] of STRETCHES.entries()) {
      await wait(ms);
      if (i === STRETCHES.length - 1) break;
      recordedMs += performance.now() - since;
      recorder.pause();
      pausedState ??= recorder.state;
      await wait(PAUSE_MS - BUSY_MS);
      for (const until = performance.now() + BUSY_MS; performance.now() < until;);
      recorder.resume();
      since = performance.now();
    }
    recordedMs += performance.now() - since;
    recorder.stop();
    const seconds = recordedMs / 1000;
    painting = false;
    await stopped;
    osc.stop();
    audio.close();
    const blob = new Blob(chunks, { type: recorder.mimeType });
    const bytes = new Uint8Array(await blob.arrayBuffer());
    const path = await window.__pelkoShell.commands.invoke('save_rendered_edit', {
      bytes, projectName: 'RecorderCheck', extension: 'mp4', outputDirectory: null,
    });
    return { supported, state, pausedState, events, type: blob.type, size: blob.size, painted: frame, path, seconds };
  })().then((v) => done({ ok: v }), (e) => done({ error: String(e) }));
)";
}

std::string probe(const fs::path& file, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(file.string());
  return run_capture(argv);
}

}  // namespace

TEST(RealWindowPageRecorder, RecordsACanvasAndAToneToAnMp4) {
  shared_x_server();
  shared_pulse_server();
  RealWindow window(PELKO_BINARY);
  ASSERT_TRUE(start_signed_in(window, "recorder_tester"));

  struct Case {
    const char* name;
    std::vector<int> stretches_ms;
    int pause_ms;
    int busy_ms;
  };
  const Case cases[] = {
      {"one pause", {1500, 1500}, 1000, 0},
      {"ten stretches, the page busy before each resumes", {300, 300, 300, 300, 300, 300, 300, 300, 300, 300}, 300, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json result = window.run_async_script(record_script(c.stretches_ms, c.pause_ms, c.busy_ms));
    ASSERT_TRUE(result.contains("ok")) << result.dump() << window.log();
    const json& ok = result["ok"];
    EXPECT_EQ(ok["supported"], true);
    EXPECT_EQ(ok["state"], "recording");
    EXPECT_EQ(ok["pausedState"], "paused");
    json events = json::array();
    for (std::size_t k = 1; k < c.stretches_ms.size(); ++k) {
      events.push_back("pause");
      events.push_back("resume");
    }
    EXPECT_EQ(ok["events"], events);
    EXPECT_EQ(ok["type"], "video/mp4");
    const fs::path file = ok["path"].get<std::string>();
    ASSERT_TRUE(fs::exists(file)) << file;
    std::cout << "recorded " << ok["size"] << " bytes, " << ok["painted"] << " canvas paints in " << ok["seconds"] << " s: " << file << std::endl;

    EXPECT_EQ(probe(file, {"-select_streams", "v", "-show_entries", "stream=codec_name,width,height,r_frame_rate,avg_frame_rate",
                           "-of", "csv=p=0"}),
              "h264,640,360,30/1,30/1\n");
    EXPECT_EQ(probe(file, {"-select_streams", "a", "-show_entries", "stream=codec_name", "-of", "csv=p=0"}), "aac\n");
    const double duration = std::stod(probe(file, {"-select_streams", "v", "-show_entries", "stream=duration", "-of", "csv=p=0"}));
    // As long as the recording ran (3 s and however late the timers were), the pauses left out; the
    // sound as long as the pictures, however often the recording paused.
    // worst of 20 runs alone: <TBD>; the fault: 1.03 s with one pause, 2.75 s with ten stretches (the
    // pictures' clock running on through the pauses)
    EXPECT_TRUE(timed_check(std::string("page recorder, ") + c.name + ": pictures off the time recorded",
                            std::abs(duration - ok["seconds"].get<double>()), "s", 0.1));
    const double audio_duration =
        std::stod(probe(file, {"-select_streams", "a", "-show_entries", "stream=duration", "-of", "csv=p=0"}));
    // worst of 20 runs alone: <TBD>; the fault: 0.98 s with ten stretches (the sound not held to the
    // pictures, and taken while paused); one pause takes it back at the resume (0.018 s)
    EXPECT_TRUE(timed_check(std::string("page recorder, ") + c.name + ": sound off the pictures",
                            std::abs(audio_duration - duration), "s", 0.1));
    std::cout << "pictures " << duration << " s, sound " << audio_duration << " s" << std::endl;

    // The pictures change: the colour of the decoded frames differs from frame to frame.
    int code = -1;
    const std::string pixels = run_capture({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-vf", "scale=1:1",
                                            "-pix_fmt", "rgb24", "-f", "rawvideo", "-"},
                                           &code);
    ASSERT_EQ(code, 0);
    std::set<std::uint32_t> colours;
    int changes = 0;
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
      const auto px = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(pixels[at])) / 16 << 8) | (std::uint32_t(std::uint8_t(pixels[at + 1])) / 16 << 4) |
               std::uint32_t(std::uint8_t(pixels[at + 2])) / 16;
      };
      colours.insert(px(i));
      if (i >= 3 && px(i) != px(i - 3)) ++changes;
    }
    std::cout << "frames " << pixels.size() / 3 << ", colour changes " << changes << ", colours " << colours.size() << std::endl;
    EXPECT_GE(colours.size(), 5u);

    // The tone is there at 1 kHz, and it fills the file from its start.
    const auto decoded = decoded_mono_48k(file);
    ASSERT_TRUE(decoded);
    const std::vector<std::int16_t>& mono = *decoded;
    ASSERT_GT(mono.size(), 48000u);
    const std::vector<std::int16_t> middle(mono.begin() + 24000, mono.end() - 24000);
    const double at_1k = tone_power(middle, 1000), at_3k = tone_power(middle, 3000);
    std::cout << "tone power 1 kHz " << at_1k << ", 3 kHz " << at_3k << std::endl;
    EXPECT_GT(at_1k, 0.01);
    EXPECT_GT(at_1k, 100 * at_3k);
    fs::remove(file);
  }

  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
}
