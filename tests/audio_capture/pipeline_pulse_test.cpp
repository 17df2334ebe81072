// The whole audio pipeline on a private PulseAudio server: tones played with paplay must come
// out of the ring as AAC frames carrying the tone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "aac_decode.h"
#include "log_capture.h"
#include "platform/fake/audio/fake_audio.h"
#include "replay/audio_capture/audio_run.h"
#include "replay/audio_capture/pipeline.h"
#include "replay/fake/fixture_media.h"
#include "replay/ring_save.h"
#include "services.h"
#include "timed_check.h"
#include "tone_player.h"

namespace pelko::audio_capture {
namespace {

using namespace std::chrono_literals;
using pelko::testing::ChildProcess;
using pelko::testing::TonePlayer;
using platform::fake::wait_for;

// Names of this process's threads as the system shows them (at most 15 bytes).
std::vector<std::string> audio_thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("audio-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the last second in the ring carries a tone of this RMS level. A private sound server
// on a busy machine may take a while to deliver sound, so this waits for it up to 8 s.
bool ring_reaches_level(const replay::RingBuffer& ring, double rms, double tolerance);

// The packets of the last `seconds` in the ring.
std::vector<replay::AudioPacket> last_packets(const replay::RingBuffer& ring, double seconds) {
  auto audio = ring.snapshot().audio;
  auto keep = static_cast<std::size_t>(seconds * 48000 / 1024);
  if (audio.size() > keep) audio.erase(audio.begin(), audio.end() - static_cast<std::ptrdiff_t>(keep));
  return audio;
}

bool ring_reaches_level(const replay::RingBuffer& ring, double rms, double tolerance) {
  return wait_for([&] { return std::abs(testing::tone_level(last_packets(ring, 1.0)) - rms) < tolerance; }, 8000);
}

class PipelineOnPulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pelko::testing::shared_pulse_server(); }

  void start(AudioCaptureConfig config) {
    pipeline = start_audio_pipeline(std::move(config), ring, platform::system_clock().now());
  }
  void TearDown() override { stop_audio_pipeline(pipeline); }

  std::shared_ptr<replay::RingBuffer> ring = replay::RingBuffer::create(60);
  AudioPipeline pipeline;
};

TEST_F(PipelineOnPulse, RecordsTheDesktopTone) {
  TonePlayer tone(pelko::testing::kTestOutputSink, 0.5);
  AudioCaptureConfig config;
  config.mic_enabled = false;
  config.bitrate_kbps = 128;
  start(config);
  EXPECT_EQ(ring->snapshot().audio_bitrate, 128000U);
  const std::vector<std::string> five = {"audio-desktop-l", "audio-discord-l", "audio-game-loop", "audio-mic-captu",
                                         "audio-mixer-aac"};
  EXPECT_TRUE(wait_for([&] { return audio_thread_names() == five; }));
  EXPECT_TRUE(ring_reaches_level(*ring, 0.5 / std::sqrt(2.0), 0.05));
  // One packet per block of the time since the start, and the encoder's priming frame before
  // them, give or take the encoder's delay.
  auto packets = ring->snapshot().audio;
  ASSERT_FALSE(packets.empty());
  // worst of 20 runs alone: <TBD>; the fault: 9 packets (the mixer skipping every tenth block)
  EXPECT_TRUE(pelko::testing::timed_check("desktop tone: packets off one a block since the start",
                                          std::abs(static_cast<double>(packets.size()) - (packets.back().pts_us / 21333.3 + 1)),
                                          "packets", 2));

  stop_audio_pipeline(pipeline);
  EXPECT_TRUE(audio_thread_names().empty());
  stop_audio_pipeline(pipeline);  // a second stop waits for nothing
}

TEST_F(PipelineOnPulse, RecordsOnlyTheGameProcessTree) {
  // The "game" is a copy of sleep under a game's name; its sound is a paplay stream that names
  // the game's process as its own, played on the second output next to an untagged stream.
  pelko::testing::TempDir dir;
  std::filesystem::copy_file("/bin/sleep", dir / "pelkogame.exe");
  ChildProcess game({(dir / "pelkogame.exe").string(), "60"});
  TonePlayer tagged(pelko::testing::kTestSecondSink, 0.25, 1000, 60,
                    {"PULSE_PROP=application.process.id=" + std::to_string(game.pid())});
  TonePlayer other(pelko::testing::kTestSecondSink, 0.8, 440);

  AudioCaptureConfig config;
  config.desktop_enabled = false;
  config.mic_enabled = false;
  config.game_enabled = true;
  config.game_process = "pelkogame.exe";
  start(config);
  // Only the quieter tagged tone: the louder one on the same output is another process's.
  EXPECT_TRUE(ring_reaches_level(*ring, 0.25 / std::sqrt(2.0), 0.03));
}

TEST_F(PipelineOnPulse, ReopensWhenTheOutputIsUnplugged) {
  pelko::testing::LogCapture log;
  int code = 0;
  std::string module = pelko::testing::run_capture(
      {"pactl", "load-module", "module-null-sink", "sink_name=pelko_unplugged"}, &code);
  ASSERT_EQ(code, 0);
  AudioCaptureConfig config;
  config.mic_enabled = false;
  config.desktop_device_id = "pelko_unplugged";
  start(config);
  // The desktop stream records from the sink before the sink goes.
  const std::string server = pelko::testing::shared_pulse_server().server();
  ASSERT_TRUE(wait_for([&] { return pelko::testing::recording_streams(server, "pelko_unplugged.monitor") == 1; }, 10000))
      << "nothing recorded from pelko_unplugged";
  pelko::testing::run_capture({"pactl", "unload-module", module.substr(0, module.find('\n'))}, &code);
  ASSERT_EQ(code, 0);
  // Warned once, then recording the default output instead of staying silent.
  EXPECT_TRUE(wait_for([&] { return log.count("warning WASAPI desktop stream interrupted") == 1; }, 3000));
  TonePlayer tone(pelko::testing::kTestOutputSink, 0.5);
  EXPECT_TRUE(ring_reaches_level(*ring, 0.5 / std::sqrt(2.0), 0.05));
  EXPECT_EQ(log.count("warning WASAPI desktop stream interrupted"), 1);
}

TEST_F(PipelineOnPulse, ASavedClipCarriesTheTone) {
  TonePlayer tone(pelko::testing::kTestOutputSink, 0.5);
  auto start = platform::system_clock().now();
  AudioCaptureConfig config;
  config.mic_enabled = false;
  auto run = start_audio_run(config, ring, start);
  ASSERT_TRUE(ring_reaches_level(*ring, 0.5 / std::sqrt(2.0), 0.05));
  std::this_thread::sleep_for(2500ms);
  // Video from the fixture up to now, on the same time base as the sound.
  auto media = replay::fake::load_fixture_media();
  ring->set_codec_headers(media.headers);
  const auto now_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(platform::system_clock().now() - start).count());
  for (std::uint64_t i = 0; i * media.frame_duration_us() < now_us; ++i) {
    auto frame = media.frame_at(i);
    frame.pts_us = i * media.frame_duration_us();
    ring->push_video(frame);
  }
  pelko::testing::TempDir clips;
  auto clip = replay::save_ring_now(replay::saturating_sub(now_us, 2'000'000), *ring, clips.path(), "Clip_2s");
  run->stop();

  EXPECT_EQ(pelko::testing::run_capture({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                         "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", clip.string()}),
            "aac,48000,2\n");
  std::string stats = pelko::testing::run_capture(
      {"sh", "-c", "ffmpeg -v info -i '" + clip.string() + "' -map 0:a -af astats=measure_overall=RMS_level "
                   "-f null - 2>&1 | grep 'RMS level dB' | tail -1"});
  auto at = stats.find("RMS level dB:");
  ASSERT_NE(at, std::string::npos) << stats;
  double rms_db = std::stod(stats.substr(at + 13));
  // A 0.5 full-scale sine is at -9 dB; silence would be far below.
  EXPECT_GT(rms_db, -12.0) << stats;
  EXPECT_LT(rms_db, -8.0) << stats;
}

}  // namespace
}  // namespace pelko::audio_capture
