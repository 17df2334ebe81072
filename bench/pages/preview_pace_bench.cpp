// The editor's preview in the real program's window, played as RealWindowEditor.PreviewPlaysAtTheProjectsSpeed
// plays it (a numbered 30 s clip, In 1 s and Out 25 s, each Play held 2 s and read every 100 ms), at
// 0.5, 0.25 and 2, with the figures that test cannot hold with room inside a 2 s hold:
//   - how far the video's currentTime runs ahead of the picture once the start-up allowance
//     (1.5 s) is over, in seconds of playing: this web view's lead while the sound goes through
//     the audio graph, about a second (reported; a picture that froze while the video played on
//     adds what it stood);
//   - the longest the picture stands still once the start-up allowance is over (reported; at 0.25
//     a frame shows 133 ms, and a 100 ms look may see it twice).
// Reports per speed: plays, p50 and max of each. A frozen picture is the test's to catch (the
// picture's pace under the speed).
//   bench_pages_preview_pace [plays per speed, default 10]
// Starts a private X server and PulseAudio.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "editor_steps.h"
#include "services.h"
#include "social_backend.h"

using namespace pelko::testing;
using nlohmann::json;

namespace {

void report(const char* what, double rate, std::vector<double> values, const char* unit) {
  if (values.empty()) {
    std::printf("at %-4g %-46s no samples\n", rate, what);
    return;
  }
  std::sort(values.begin(), values.end());
  std::printf("at %-4g %-46s plays %3zu  p50 %7.3f %s  max %7.3f %s\n", rate, what, values.size(),
              values[values.size() / 2], unit, values.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  const int plays = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  constexpr double kStartUp = 1.5, kFrame = 0.04;
  shared_x_server();
  shared_pulse_server();
  RealWindow window(PELKO_BINARY);
  std::filesystem::create_directories(window.clips_folder());
  if (!write_numbered_clip(window.clips_folder() / "Clip_PreviewPace_30s.mp4") || !start_signed_in(window, "preview_pace") ||
      !open_in_editor(window, "Clip_PreviewPace_30s.mp4").contains("ok") ||
      !editor_step(window, kPreviewBetweenInAndOut).contains("ok")) {
    std::fprintf(stderr, "the editor did not open:\n%s\n", window.log().c_str());
    return 1;
  }
  for (const double rate : {0.5, 0.25, 2.0}) {
    editor_step(window, "setSpeed(" + std::to_string(rate) + "); await seek(1); return true;");
    std::vector<double> leads, stands;
    for (int play = 0; play < plays; ++play) {
      const json hold = editor_step(window, kHeldPlay);
      if (!hold.contains("ok")) {
        std::fprintf(stderr, "a play got no reply: %s\n", hold.dump().c_str());
        return 1;
      }
      double lead = -1e9, stood = 0, still_since = kStartUp, before = -1;
      for (const json& sample : hold["ok"]["samples"]) {
        const double at = sample["at"].get<double>(), shown = sample["picture"].get<double>();
        if (at >= kStartUp) lead = std::max(lead, (sample["time"].get<double>() - shown - kFrame) / rate);
        if (shown != before || at < kStartUp) still_since = std::max(at, kStartUp);
        stood = std::max(stood, at - still_since);
        before = shown;
      }
      leads.push_back(lead);
      stands.push_back(stood);
      // from the In point again before the Out point comes near
      if (hold["ok"]["after"].get<double>() > 20) editor_step(window, "await seek(1); return true;");
    }
    report("currentTime ahead of the picture", rate, leads, "s of playing");
    report("picture stood still after the start-up", rate, stands, "s");
  }
  window.run_script("document.getElementById('win-close').click(); return true;");
  return window.wait_exit(30000) == 0 ? 0 : 1;
}
