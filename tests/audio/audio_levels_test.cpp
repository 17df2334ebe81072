/*
 * Checks the level snapshot the pages poll and the microphone meter behind it, on a scripted sound
 * system and a clock moved by hand. The snapshot tests pass a spawner that starts nothing, so
 * poll_audio_levels is seen alone. The meter tests run its real thread, which reads the fixture's
 * sound system and clock and therefore has to end before the fixture does.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "audio/audio_levels.h"
#include "platform/clock.h"
#include "platform/fake/audio/fake_audio.h"
#include "scripted_names.h"

namespace pelko::audio {
namespace {

using namespace std::chrono_literals;
using platform::DataFlow;
using platform::fake::FakeAudioSystem;
using platform::fake::FakeSession;
using testing::scripted_names;
using platform::fake::wait_for;

TEST(AudioLevels, PeaksAreFiniteAndWithinRange) {
  // Pairs of what the meter reads and the level reported: numbers are clamped to 0..1, while NaN,
  // infinity and an unreadable meter become 0, so infinity does not end up as 1.
  const std::pair<std::optional<float>, float> cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), 0.0F},
      {std::numeric_limits<float>::infinity(), 0.0F},
      {1.3F, 1.0F},
      {-0.2F, 0.0F},
      {0.4F, 0.4F},
      {std::nullopt, 0.0F},  // the meter cannot be read
  };
  for (const auto& [peak, level] : cases) {
    FakeAudioSystem audio;
    audio.add_endpoint({.id = "out", .name = "Out", .peak = peak});
    audio.set_default(DataFlow::Render, "out");
    platform::ManualClock clock;
    // With monitorMic false the poll must not ask for a thread, so a call of this spawner fails
    // the test.
    MicMeter meter(audio, clock, [](auto) { FAIL() << "no meter thread without monitorMic"; });
    auto levels = poll_audio_levels(audio, meter, scripted_names({}), false);
    EXPECT_EQ(levels.default_output, level) << peak.value_or(-1);
    EXPECT_EQ(levels.devices.at("out"), level);
  }
}

TEST(AudioLevels, SnapshotOfEndpointsAndApplications) {
  FakeAudioSystem audio;
  // Sessions 10 and 11 share a name once lower-cased and give one entry with the louder peak, 0.6.
  // Session 12 has no readable peak and is listed at 0. The others are left out: pid 0, pid 1 (the
  // program's own in scripted_names) and 13, which has no name in the table.
  audio.add_endpoint({.id = "out",
                      .name = "Out",
                      .peak = 0.5F,
                      .sessions = {FakeSession{10, 0.2F}, FakeSession{11, 0.6F}, FakeSession{12, std::nullopt},
                                   FakeSession{0, 0.9F}, FakeSession{1, 0.9F}, FakeSession{13, 0.9F}}});
  audio.add_endpoint({.id = "spare", .name = "Spare", .peak = 0.25F});
  audio.add_endpoint({.id = "mic", .name = "Mic", .flow = DataFlow::Capture, .peak = 0.125F});
  audio.set_default(DataFlow::Render, "out");
  audio.set_default(DataFlow::Capture, "mic");
  platform::ManualClock clock;
  MicMeter meter(audio, clock, [](auto) {});
  auto levels = poll_audio_levels(audio, meter, scripted_names({{10, "Game.exe"}, {11, "game.exe"}, {12, "Discord.exe"}}),
                                  false);
  nlohmann::ordered_json json = levels;
  // Devices come out ordered by id, not in the order they were added. The input's level is its
  // endpoint's peak, although the microphone is not monitored.
  EXPECT_EQ(json.dump(), R"({"default_output":0.5,"default_input":0.125,"devices":{"mic":0.125,"out":0.5,"spare":0.25},)"
                         R"("apps":{"discord.exe":0.0,"game.exe":0.6}})");

  // A sound system that cannot be opened is no error for the page: the shape stays, with zeros and
  // empty maps.
  audio.set_enumerator_result(platform::hr::kAudioServiceNotRunning);
  json = poll_audio_levels(audio, meter, scripted_names({}), false);
  EXPECT_EQ(json.dump(), R"({"default_output":0.0,"default_input":0.0,"devices":{},"apps":{}})");
}

// The microphone meter on a manual clock; its thread is real, so each test lets it end.
class MicMeterTest : public ::testing::Test {
 protected:
  MicMeterTest() {
    audio.add_endpoint({.id = "mic", .name = "Mic", .flow = DataFlow::Capture});
    audio.set_default(DataFlow::Capture, "mic");
  }
  // The meter's thread is detached and uses the members below, so it has to end before they are
  // destroyed.
  ~MicMeterTest() override { advance_until_idle(); }

  MicMeter::Spawner counting_spawner() {
    return [this](std::function<void()> body) {
      // Counted on the requesting thread before the new one starts, so the count is right as soon
      // as request() returns.
      ++spawned;
      std::thread(std::move(body)).detach();
    };
  }
  // Moves the clock in 80 ms ticks until the meter's thread has ended; returns the time moved.
  std::chrono::milliseconds advance_until_idle() {
    std::chrono::milliseconds moved{0};
    // The meter is null in a test that has not made one. The 10 s limit keeps a thread that never
    // ends from hanging the run.
    while (meter && meter->started() && moved < 10s) {
      clock.advance(80ms);
      moved += 80ms;
      // Gives the thread real time to notice each tick. Without the pause the manual time would
      // run ahead and the returned sum would be too large.
      wait_for([&] { return !meter->started(); }, 40);
    }
    return moved;
  }

  FakeAudioSystem audio;
  platform::ManualClock clock;
  std::atomic<int> spawned{0};
  // Declared last, so it is destroyed before the sound system and the clock it was built on.
  std::unique_ptr<MicMeter> meter;
};

TEST_F(MicMeterTest, OneThreadServesRequestsAndEndsAfterTheLastOne) {
  meter = std::make_unique<MicMeter>(audio, clock, counting_spawner());
  std::vector<std::thread> polls;
  // Ten requests at the same moment must still start only one thread.
  for (int i = 0; i < 10; ++i) polls.emplace_back([&] { meter->request(); });
  for (auto& t : polls) t.join();
  EXPECT_EQ(spawned.load(), 1);
  // The clock may move only once the thread has its stream open, or the measured time would not
  // start from a running meter.
  ASSERT_TRUE(wait_for([&] { return audio.open_streams("mic") == 1; }));
  auto moved = advance_until_idle();
  // The first 80 ms tick past 2,500 ms is the 32nd, at 2,560 ms. The upper bound of 2,720 ms
  // allows the thread two more ticks to react.
  EXPECT_GT(moved, 2500ms);
  EXPECT_LE(moved, 2720ms);
  EXPECT_EQ(audio.open_streams("mic"), 0);

  meter->request();  // a later request starts a new thread
  EXPECT_EQ(spawned.load(), 2);
}

TEST_F(MicMeterTest, WithoutAMicrophoneTheThreadEndsAtOnce) {
  audio.set_default(DataFlow::Capture, std::nullopt);
  meter = std::make_unique<MicMeter>(audio, clock, counting_spawner());
  meter->request();
  // The clock is not moved here: without a default microphone the thread must not wait for its
  // idle time.
  ASSERT_TRUE(wait_for([&] { return !meter->started(); }));
  meter->request();
  EXPECT_EQ(spawned.load(), 2);
}

TEST_F(MicMeterTest, AThreadThatCannotStartIsTriedAgain) {
  bool fail = true;
  meter = std::make_unique<MicMeter>(audio, clock, [&](std::function<void()> body) {
    ++spawned;
    // The exception std::thread itself throws when the system has no thread to give. request()
    // must not let it through.
    if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
  });
  meter->request();
  EXPECT_FALSE(meter->started());
  fail = false;
  meter->request();
  // Counts attempts, the failed one included, since the counter goes up before the throw.
  EXPECT_EQ(spawned.load(), 2);
  EXPECT_TRUE(wait_for([&] { return audio.open_streams("mic") == 1; }));
}

}  // namespace
}  // namespace pelko::audio
