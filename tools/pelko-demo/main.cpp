// pelko-demo: Pelko on a machine without a display. Starts a private X server with a window
// manager and a private PulseAudio server, runs the real program on them with moving content
// on the screen and a tone on the output, starts the replay buffer and saves a 10 s clip
// through the main page's own commands, then prints the clip's path, a one-line summary of
// what it holds and the path of a picture of the main window.
// Run: build/bin/pelko-demo [OUTPUT FOLDER] (default: ./pelko-demo-output).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "child_process.h"
#include "platform/process_end.h"
#include "services.h"
#include "temp_dir.h"
#include "tone_player.h"
#include "webdriver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace pelko::testing;

constexpr int kClipSecs = 10;

// Where this program's own lines go; the children's output goes to the log.
FILE* terminal = stdout;

void say(const std::string& line) {
  std::fprintf(terminal, "%s\n", line.c_str());
  std::fflush(terminal);
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The X window id of the program's 1360x860 main window, empty until it is shown.
std::string main_window() {
  std::istringstream ids(run_capture({"xdotool", "search", "--onlyvisible", "--name", "^Pelko$"}));
  for (std::string id; std::getline(ids, id);) {
    const std::string size = run_capture({"xdotool", "getwindowgeometry", id});
    if (size.find("1360x860") != std::string::npos) return id;
  }
  return "";
}

json call(WebDriver& driver, const std::string& session, const std::string& command, const json& args) {
  json reply = driver.invoke(session, command, args);
  if (reply.contains("error")) throw std::runtime_error(command + " failed: " + reply["error"].dump());
  return reply["ok"];
}

// "30/1" -> 30
double rate(const std::string& fraction) {
  const auto slash = fraction.find('/');
  const double denominator = slash == std::string::npos ? 1.0 : std::atof(fraction.c_str() + slash + 1);
  return denominator > 0 ? std::atof(fraction.c_str()) / denominator : 0.0;
}

// "h264 1280x720 30 fps (29.8 on average), aac 48000 Hz stereo, 10.9 s"
std::string clip_summary(const fs::path& clip) {
  const json probe = json::parse(
      run_capture({"ffprobe", "-v", "error", "-show_entries",
                   "stream=codec_type,codec_name,width,height,r_frame_rate,avg_frame_rate,sample_rate,channel_layout:"
                   "format=duration",
                   "-of", "json", clip.string()}),
      nullptr, false);
  if (!probe.is_object()) return "ffprobe could not read the clip";
  std::string line;
  for (const json& stream : probe.value("streams", json::array())) {
    if (!line.empty()) line += ", ";
    line += stream.value("codec_name", "?");
    if (stream.value("codec_type", "") == "video") {
      // The stream's rate, and beside it the frames per second it holds (a busy machine drops some).
      char text[96];
      std::snprintf(text, sizeof text, " %dx%d %.4g fps (%.1f on average)", stream.value("width", 0),
                    stream.value("height", 0), rate(stream.value("r_frame_rate", "0/1")),
                    rate(stream.value("avg_frame_rate", "0/1")));
      line += text;
    } else {
      line += " " + stream.value("sample_rate", "?") + " Hz " + stream.value("channel_layout", "");
    }
  }
  char duration[32];
  std::snprintf(duration, sizeof duration, ", %.1f s", std::atof(probe["format"].value("duration", "0").c_str()));
  return line + duration;
}

int run_demo(const fs::path& output) {
  fs::create_directories(output / "clips");
  // The servers' and the program's own diagnostics go to a log beside the clip; this
  // program's lines stay on the terminal.
  const fs::path log = fs::absolute(output / "demo.log");
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd >= 0) {
    terminal = ::fdopen(::dup(STDOUT_FILENO), "w");
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::close(log_fd);
  }
  TempDir home;  // the program's settings and web data stay out of the user's own
  const std::vector<std::string> env = {"HOME=" + home.path().string(),
                                        "XDG_CONFIG_HOME=" + (home / "config").string(),
                                        "XDG_DATA_HOME=" + (home / "data").string(),
                                        "XDG_CACHE_HOME=" + (home / "cache").string(), "NO_AT_BRIDGE=1"};

  say("starting a private X server, window manager and PulseAudio server...");
  XServer x_server(1920, 1080);
  PulseServer pulse;

  WebDriver driver(env);
  if (!driver.ready()) throw std::runtime_error("WebKitWebDriver did not start");
  const std::string session = driver.start_session(PELKO_BINARY, {"--skip-update"});
  if (session.empty()) throw std::runtime_error("Pelko did not start under WebKitWebDriver");
  std::string window;
  if (!wait_until([&] { return !(window = main_window()).empty(); }, std::chrono::seconds(60))) {
    throw std::runtime_error("the main window never showed");
  }
  say("Pelko is running on display " + x_server.display());

  // Moving pictures beside the main window and a tone on the default output.
  ChildProcess player({"ffplay", "-loglevel", "error", "-an", "-noborder", "-left", "0", "-top", "0", "-x", "640",
                       "-y", "360", "-f", "lavfi", "testsrc2=size=640x360:rate=30"},
                      {"SDL_AUDIODRIVER=dummy"});
  TonePlayer tone(kTestOutputSink, 0.3, 440.0, 120.0);

  const json audio = {{"desktop_enabled", true}, {"mic_enabled", false}, {"discord_enabled", false},
                      {"game_enabled", false}};
  const json config = {{"resolution", "P720"},
                       {"framerate", "Fps30"},
                       {"bitrate_mbps", 10},
                       {"buffer_duration_secs", 30},
                       {"preferred_encoder", "AutoHardware"},
                       {"target", {{"type", "PrimaryMonitor"}}},
                       {"output_directory", fs::absolute(output / "clips").string()},
                       {"audio", audio}};
  call(driver, session, "start_replay_buffer", {{"config", config}});
  say("replay buffer started; recording " + std::to_string(kClipSecs) + " s...");
  if (!wait_until(
          [&] {
            return call(driver, session, "get_replay_status", json::object()).value("buffered_duration_secs", 0.0) >=
                   kClipSecs + 1;
          },
          std::chrono::seconds(60))) {
    throw std::runtime_error("the buffer never held " + std::to_string(kClipSecs) + " s");
  }
  const fs::path clip = call(driver, session, "save_instant_replay", {{"durationSecs", kClipSecs}}).get<std::string>();
  call(driver, session, "stop_replay_buffer", json::object());

  const fs::path shot = fs::absolute(output / "main-window.png");
  run_capture({"xdotool", "windowactivate", "--sync", window});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int code = 0;
  run_capture({"import", "-window", window, shot.string()}, &code);
  driver.request("DELETE", "/session/" + session);

  say("clip: " + clip.string());
  say("ffprobe: " + clip_summary(clip));
  say("screenshot of the main window: " + (code == 0 ? shot.string() : "(import failed)"));
  say("log: " + log.string());
  return code == 0 ? 0 : 1;
}

int run(const fs::path& output) {
  try {
    return run_demo(output);
  } catch (const std::exception& e) {
    say(std::string("pelko-demo: ") + e.what() + " (log: " + fs::absolute(output / "demo.log").string() + ")");
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  pelko::platform::end_process(run(argc > 1 ? fs::path(argv[1]) : fs::current_path() / "pelko-demo-output"));
}
