/*
 * Runs the endpoint and process loopback capture loops on real threads against a scripted sound
 * system. A test starts one loop, waits until the fake reports an open stream, feeds packets or
 * edits the shared settings, then watches the sample queue, the stream counts and the log. The
 * loops run on the system clock, so effects that take time are polled with wait_for. The choice of
 * a loopback target is also tested directly, without a thread.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "log_capture.h"
#include "platform/clock.h"
#include "platform/fake/audio/fake_audio.h"
#include "replay/audio_capture/endpoint_capture.h"
#include "replay/audio_capture/process_loopback.h"

namespace pelko::audio_capture {
namespace {

using platform::DataFlow;
using platform::fake::FakeAudioSystem;
using platform::fake::FakePacket;
using platform::fake::wait_for;

// Holds two floats per frame, so 480 frames make 960 samples. The queue counts samples, which is
// why the tests expect twice the frame count.
FakePacket stereo_packet(std::uint32_t frames, float value) {
  std::vector<float> samples(frames * 2, value);
  std::vector<std::byte> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return {std::move(bytes), frames, 0, std::nullopt};
}

// One capture thread on a scripted sound system with two outputs and two microphones.
class CaptureThread {
 public:
  explicit CaptureThread(AudioCaptureConfig config) : settings(std::move(config)) {
    audio.add_endpoint({.id = "speakers", .name = "Speakers", .flow = DataFlow::Render});
    audio.add_endpoint({.id = "usb", .name = "USB", .flow = DataFlow::Render});
    audio.add_endpoint({.id = "mic", .name = "Mic", .flow = DataFlow::Capture});
    audio.add_endpoint({.id = "mic2", .name = "Mic 2", .flow = DataFlow::Capture});
    audio.set_default(DataFlow::Render, "speakers");
    audio.set_default(DataFlow::Capture, "mic");
  }
  // The loop works on this object's members, so it must be joined before they go; destroying a
  // joinable std::thread would also end the test program.
  ~CaptureThread() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  // Call one run method, once per object: assigning over a joinable std::thread terminates the
  // program.
  void run_endpoint(EndpointSource source) {
    thread = std::thread([this, source] { capture_endpoint_audio(source, context()); });
  }
  void run_loopback(LoopbackSource source, ProcessDirectory processes) {
    thread = std::thread([this, source, processes] { capture_process_loopback(source, context(), processes); });
  }
  // The edit works on a private copy that then replaces the whole config. Two overlapping calls
  // could lose one edit, so call it from the test's thread only.
  void change(const std::function<void(AudioCaptureConfig&)>& edit) {
    AudioCaptureConfig config = settings.copy();
    edit(config);
    settings.replace(config);
  }

  FakeAudioSystem audio;
  SharedAudioSettings settings;
  SampleQueue queue;
  std::atomic<bool> stop{false};
  std::thread thread;

 private:
  CaptureContext context() { return {stop, settings, queue, audio, platform::system_clock()}; }
};

TEST(EndpointCapture, OpensTheConfiguredDeviceOrTheDefault) {
  // Padding and letter case do not matter in the word "default", and an id without an endpoint
  // falls back to the default output, as does no setting at all.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"usb", "usb"}, {" Default ", "speakers"}, {"unplugged", "speakers"}, {std::nullopt, "speakers"}};
  for (const auto& [device, opened] : cases) {
    AudioCaptureConfig config;
    config.desktop_device_id = device;
    CaptureThread capture(config);
    capture.run_endpoint(EndpointSource::Desktop);
    ASSERT_TRUE(wait_for([&] { return capture.audio.open_streams(opened) == 1; })) << opened;
    capture.audio.feed(opened, stereo_packet(480, 0.5F));
    EXPECT_TRUE(wait_for([&] { return capture.queue.size() == 960; })) << opened;
  }
}

TEST(EndpointCapture, ReopensAStreamWhoseDeviceWasUnplugged) {
  // Declared before the capture, so it is destroyed only after the capture thread has been joined.
  pelko::testing::LogCapture log;
  AudioCaptureConfig config;
  config.desktop_device_id = "usb";
  CaptureThread capture(config);
  capture.run_endpoint(EndpointSource::Desktop);
  ASSERT_TRUE(wait_for([&] { return capture.audio.open_streams("usb") == 1; }));
  capture.audio.remove_endpoint("usb");
  // Warned once, then reopened on the default output, which now delivers sound.
  ASSERT_TRUE(wait_for([&] { return capture.audio.open_streams("speakers") == 1; }));
  // Read without waiting: this relies on the loop reporting the interruption before it opens the
  // next stream, which was just seen open.
  EXPECT_EQ(log.count("warning WASAPI desktop stream interrupted (GetNextPacketSize: the endpoint was removed "
                      "(0x88890004)); retrying shortly"),
            1);
  capture.audio.feed("speakers", stereo_packet(10, 0.5F));
  EXPECT_TRUE(wait_for([&] { return capture.queue.size() == 20; }));
}

TEST(EndpointCapture, FollowsTheEnableFlagAndDeviceSetting) {
  CaptureThread capture({});
  capture.run_endpoint(EndpointSource::Microphone);
  ASSERT_TRUE(wait_for([&] { return capture.audio.open_streams("mic") == 1; }));

  capture.change([](auto& c) { c.mic_enabled = false; });
  ASSERT_TRUE(wait_for([&] { return capture.audio.open_streams("mic") == 0; }));
  capture.queue.append(std::vector<float>(100, 0.1F), platform::Clock::time_point{});
  EXPECT_TRUE(wait_for([&] { return capture.queue.size() == 0; })) << "a disabled source keeps its queue empty";

  capture.change([](auto& c) { c.mic_enabled = true; });
  ASSERT_TRUE(wait_for([&] { return capture.audio.open_streams("mic") == 1; }));
  capture.change([](auto& c) { c.mic_device_id = "default"; });  // still the default: no reopen
  // A setting that changes nothing gives no event to wait for, so the loop gets a little time to
  // react wrongly. Two starts are right, one at the beginning and one after re-enabling; a
  // needless reopen would make three.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(capture.audio.streams_started("mic"), 2);

  capture.change([](auto& c) { c.mic_device_id = "mic2"; });
  ASSERT_TRUE(wait_for([&] { return capture.audio.open_streams("mic2") == 1; }));
  // Checked at once, so the old stream must already be closed when the new one counts as open.
  EXPECT_EQ(capture.audio.open_streams("mic"), 0);
}

// Each lambda that reads the table keeps its own copy, so the directory can go to a capture thread
// and outlive the arguments. An empty name makes exe_name return nullopt, while process_ids still
// lists the id.
ProcessDirectory scripted_processes(std::vector<std::pair<std::uint32_t, std::string>> table,
                                    std::optional<std::uint32_t> foreground, std::uint32_t own_pid = 1) {
  ProcessDirectory directory;
  directory.process_ids = [table] {
    std::vector<std::uint32_t> ids;
    for (const auto& [pid, name] : table) ids.push_back(pid);
    return ids;
  };
  directory.exe_name = [table](std::uint32_t pid) -> std::optional<std::string> {
    for (const auto& [id, name] : table) {
      if (id == pid && !name.empty()) return name;
    }
    return std::nullopt;
  };
  directory.foreground_process = [foreground] { return foreground; };
  directory.own_pid = own_pid;
  return directory;
}

TEST(ProcessLoopback, ResolvesItsTarget) {
  // Process 1 equals the default own_pid, so it must be passed over although its name matches.
  const std::vector<std::pair<std::uint32_t, std::string>> running = {
      {1, "discord.exe"},  // this program: never a target
      {5, "explorer.exe"},
      {7, "DiscordPTB.exe"},
      {9, "discord.exe"},
      {11, "Game.exe"},
      {13, ""},  // cannot be queried
  };
  struct Case {
    const char* name;
    LoopbackSource source;
    std::optional<std::string> process;
    std::optional<std::uint32_t> foreground;
    std::optional<std::uint32_t> expected;
  };
  // Names match in any letter case: DISCORD.EXE gives 9, since 1 is this program. A configured
  // game name decides alone: game.exe gives 11 with Explorer in front, and other.exe gives nothing
  // although 11 is in front. Only without a name does the foreground process count, and then not
  // if it is Explorer, Discord, this program, process 0 or unnamed.
  const Case cases[] = {
      {"Discord: the first built-in name in list order", LoopbackSource::Discord, std::nullopt, {}, 7},
      {"Discord: auto in any case is unset", LoopbackSource::Discord, " AuTo ", {}, 7},
      {"Discord: a configured name", LoopbackSource::Discord, "DISCORD.EXE", {}, 9},
      {"Discord: a configured name not running", LoopbackSource::Discord, "vesktop.exe", {}, std::nullopt},
      {"game: a configured name", LoopbackSource::Game, "game.exe", 5, 11},
      {"game: configured but not running ignores the foreground", LoopbackSource::Game, "other.exe", 11,
       std::nullopt},
      {"game: the foreground process", LoopbackSource::Game, std::nullopt, 11, 11},
      {"game: Explorer in front", LoopbackSource::Game, std::nullopt, 5, std::nullopt},
      {"game: Discord in front", LoopbackSource::Game, std::nullopt, 7, std::nullopt},
      {"game: this program in front", LoopbackSource::Game, std::nullopt, 1, std::nullopt},
      {"game: no window", LoopbackSource::Game, std::nullopt, std::nullopt, std::nullopt},
      {"game: process 0", LoopbackSource::Game, std::nullopt, 0, std::nullopt},
      {"game: an unnamed process", LoopbackSource::Game, std::nullopt, 13, std::nullopt},
  };
  for (const auto& c : cases) {
    AudioCaptureConfig config;
    (c.source == LoopbackSource::Discord ? config.discord_process : config.game_process) = c.process;
    EXPECT_EQ(resolve_loopback_target(c.source, config, scripted_processes(running, c.foreground)), c.expected)
        << c.name;
  }
}

TEST(ProcessLoopback, CapturesTheTargetAndStandsAsideForTheDesktop) {
  AudioCaptureConfig config;
  // The loopback stands aside while the desktop is captured, so the desktop must be off for a
  // stream to open here.
  config.desktop_enabled = false;
  config.game_enabled = true;
  config.game_process = "game.exe";
  CaptureThread capture(config);
  capture.run_loopback(LoopbackSource::Game, scripted_processes({{42, "Game.exe"}}, std::nullopt));
  ASSERT_TRUE(wait_for([&] { return capture.audio.open_streams("process:42") == 1; }));
  capture.audio.feed_process(42, stereo_packet(100, 0.25F));
  ASSERT_TRUE(wait_for([&] { return capture.queue.size() == 200; }));

  capture.change([](auto& c) { c.desktop_enabled = true; });
  EXPECT_TRUE(wait_for([&] { return capture.audio.open_streams("process:42") == 0 && capture.queue.size() == 0; }));
  // One entry means process 42 was activated once in the whole run, with no new try after standing
  // aside.
  EXPECT_EQ(capture.audio.activations(), std::vector<std::uint32_t>{42});
}

TEST(ProcessLoopback, FailedActivationsAreRetriedQuietly) {
  struct Case {
    platform::fake::FakeActivation mode;
    platform::HResult result;
    std::string logged;
    int wait_ms;
  };
  // A refused activation is reported at once, so a short limit is enough. One that never completes
  // is logged only after the loop's own time-out, hence the longer limit.
  const Case cases[] = {
      {platform::fake::FakeActivation::Immediate, platform::hr::kNotImplemented,
       "debug Process loopback (42) ended: Process loopback HR: Not implemented (0x80004001)", 1500},
      {platform::fake::FakeActivation::Never, {}, "debug Process loopback (42) ended: Process loopback activation timed out",
       4500},
  };
  for (const auto& c : cases) {
    pelko::testing::LogCapture log;
    AudioCaptureConfig config;
    config.desktop_enabled = false;
    config.discord_enabled = true;
    CaptureThread capture(config);
    capture.audio.set_activation(c.mode, c.result);
    capture.run_loopback(LoopbackSource::Discord, scripted_processes({{42, "discord.exe"}}, std::nullopt));
    EXPECT_TRUE(wait_for([&] { return log.count(c.logged) == 1; }, c.wait_ms)) << c.logged;
    EXPECT_EQ(log.count("warning"), 0);
  }
}

}  // namespace
}  // namespace pelko::audio_capture
