// Sound from memory on a real PulseAudio server: what is played reaches the default sink.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "app/command_table.h"
#include "platform/headless_shell.h"
#include "platform/sound.h"
#include "replay/clip_chime.h"
#include "log_capture.h"
#include "services.h"
#include "wait_until.h"

using namespace pelko;
using namespace pelko::testing;

namespace {

int loudest_sample(const std::filesystem::path& raw) {
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
  int loudest = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::int16_t s;
    std::memcpy(&s, &bytes[i], 2);
    loudest = std::max(loudest, std::abs(int(s)));
  }
  return loudest;
}

// The test server's address. Read once: asking the shared server for it points the environment
// back at it, which would undo a test that points the environment elsewhere on purpose.
const std::string& test_server() {
  static const std::string server = shared_pulse_server().server();
  return server;
}

// Records the default sink's monitor of the test's sound server while body runs and up to
// `within` after it, and returns the loudest sample (early once one is louder than enough).
int loudest_after(auto&& body, std::chrono::milliseconds within, int enough = 1 << 16) {
  TempDir dir;
  const auto raw = dir / "monitor.raw";
  const std::string monitor = std::string(kTestOutputSink) + ".monitor";
  const int recording = recording_streams(test_server(), monitor);
  int fd = open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ChildProcess parec({"parec", "-d", monitor, "--raw", "--format=s16le", "--channels=1", "--rate=48000",
                      "--latency-msec=20"},
                     {"PULSE_SERVER=" + test_server()}, fd);
  close(fd);
  // The sound counts from the moment the server records it.
  EXPECT_TRUE(wait_until([&] { return recording_streams(test_server(), monitor) > recording; }))
      << "parec never recorded from " << monitor;
  body();
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline && loudest_sample(raw) < enough) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  parec.stop();
  return loudest_sample(raw);
}

// The loudest sample of a quiet stretch on the sink, once the sound of an earlier step has died
// away (a loaded server can play a chime late); stays loud only when something keeps playing.
int loudest_once_quiet() {
  int loudest = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    loudest = loudest_after([] {}, std::chrono::milliseconds(300));
    if (loudest < 50) break;
  }
  return loudest;
}

}  // namespace

TEST(PulseSoundPlayer, ChimeReachesTheDefaultSink) {
  shared_pulse_server();
  platform::AppHandle app(std::make_shared<platform::HeadlessShell>());
  struct Case {
    const char* how;
    std::function<void()> play;
  };
  const Case cases[] = {
      {"a saved clip's chime", [] { replay::play_clip_chime(); }},
      {"the test command, also with clip sounds switched off",
       [&] {
         EXPECT_EQ(app::invoke_command(app, "set_clip_sound_enabled", R"({"enabled": false})").text, "null");
         EXPECT_EQ(app::invoke_command(app, "test_clip_sound", "").text, "null");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    EXPECT_LT(loudest_once_quiet(), 50) << "silence before";
    // The chime peaks near 0.22 of full scale. A null sink can take a second to wake up.
    EXPECT_GT(loudest_after(c.play, std::chrono::seconds(4), 3'000), 3'000);
  }
  replay::store_clip_sound_enabled(true);
}

TEST(PulseSoundPlayer, RefusesBytesThatAreNoPcmWav) {
  const auto chime = replay::build_clip_chime();
  auto float_wav = chime;
  float_wav[20] = 3;  // IEEE float samples
  const std::vector<std::vector<std::uint8_t>> refused = {
      std::vector<std::uint8_t>(100, 7), {chime.begin(), chime.begin() + 30}, float_wav};
  for (const auto& bytes : refused) EXPECT_FALSE(platform::system_sound_player().play_wav_async(bytes));
}

// Without a sound server the chime is skipped: nothing plays anywhere, the attempt in the
// background gives up, and the next sound plays once a server is there again.
TEST(PulseSoundPlayer, WithoutServerPlaysNothingAndGivesUp) {
  const std::string server = test_server();
  ASSERT_LT(loudest_once_quiet(), 50) << "silence before";
  LogCapture log;
  setenv("PULSE_SERVER", "unix:/nonexistent/pelko-no-server", 1);
  const int loudest = loudest_after([] { replay::play_clip_chime(); }, std::chrono::milliseconds(1500));
  const bool gave_up = [&] {
    for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(25)))
      if (log.count("sound: no sound server") + log.count("sound: connection failed") > 0) return true;
    return false;
  }();
  setenv("PULSE_SERVER", server.c_str(), 1);
  EXPECT_LT(loudest, 50);
  EXPECT_TRUE(gave_up) << "the sound was neither played nor given up";
  EXPECT_GT(loudest_after([] { replay::play_clip_chime(); }, std::chrono::seconds(4), 3'000), 3'000);
}
