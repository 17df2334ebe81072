// Listing and levels against a private PulseAudio server with null sinks and a virtual microphone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/command_table.h"
#include "audio/audio_levels.h"
#include "audio/audio_sources.h"
#include "platform/fake/audio/fake_audio.h"
#include "platform/headless_shell.h"
#include "services.h"
#include "tone_player.h"

namespace pelko::audio {
namespace {

using pelko::testing::TonePlayer;
using platform::fake::wait_for;

// Looks through the names the kernel keeps for this process's threads. A thread may end during the
// walk; its file then cannot be read and it counts as no match.
bool thread_running(const std::string& comm) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream file(task.path() / "comm");
    std::string name;
    if (std::getline(file, name) && name == comm) return true;
  }
  return false;
}

// Reduces the devices to id and default mark, in list order, so that one comparison covers order,
// membership and default.
std::vector<std::pair<std::string, bool>> ids_of(const std::vector<AudioDeviceInfo>& devices) {
  std::vector<std::pair<std::string, bool>> ids;
  for (const auto& d : devices) ids.emplace_back(d.id, d.is_default);
  return ids;
}

class AudioOnPulse : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the server is there before a test starts a player
  // or asks for a list.
  static void SetUpTestSuite() { pelko::testing::shared_pulse_server(); }
};

TEST_F(AudioOnPulse, ListsTheSinksTheMicrophoneAndThePlayingApplication) {
  // Started before the listing, since an application is listed for its sound session.
  TonePlayer tone(pelko::testing::kTestOutputSink);
  auto list = list_audio_sources_blocking();
  // Sinks are outputs; of the sources only the virtual microphone is one (monitors are not).
  // The null sinks share one name, so after the default they keep the server's order.
  EXPECT_EQ(ids_of(list.outputs), (std::vector<std::pair<std::string, bool>>{
                                      {"pelko_out", true}, {"pelko_other", false}, {"pelko_mic_feed", false}}));
  EXPECT_EQ(ids_of(list.inputs), (std::vector<std::pair<std::string, bool>>{{"pelko_mic", true}}));
  for (const auto& device : list.outputs) EXPECT_FALSE(device.name.empty());
  ASSERT_EQ(list.apps.size(), 1U);
  EXPECT_EQ(list.apps[0].process_name, "pacat");  // paplay is pacat under another name
  EXPECT_EQ(list.apps[0].display_name, "Pacat");
  // The pid has to be the player's own, which ties the entry to this process and not merely to its
  // name.
  EXPECT_EQ(list.apps[0].pid, static_cast<std::uint32_t>(tone.pid()));
}

TEST_F(AudioOnPulse, LevelsFollowThePlayingTone) {
  TonePlayer tone(pelko::testing::kTestOutputSink, 0.5);
  AudioLevels levels;
  // The tone takes a while to reach the sink, so the poll is repeated. The snapshot is kept
  // outside the lambda, and the checks below look at the very one that passed.
  EXPECT_TRUE(wait_for([&] {
    levels = poll_audio_levels(false);
    return levels.default_output > 0.4F;
  }));
  // Together with the wait this brackets the level at 0.4 to 0.6 for a tone played at 0.5.
  EXPECT_LT(levels.default_output, 0.6F);
  EXPECT_EQ(levels.devices.at("pelko_out"), levels.default_output);
  // Silence on the other sink shows that a level belongs to its own endpoint and is not shared.
  EXPECT_EQ(levels.devices.at("pelko_other"), 0.0F);
  EXPECT_GT(levels.apps.at("pacat"), 0.4F);
  EXPECT_EQ(levels.default_input, 0.0F) << "nothing records from the microphone";
}

TEST_F(AudioOnPulse, MonitoringTheMicrophoneShowsItsLevel) {
  // What plays into the feed sink comes out of the virtual microphone, so this tone stands for a
  // voice.
  TonePlayer voice(pelko::testing::kTestMicFeedSink, 0.5);
  AudioLevels levels;
  EXPECT_TRUE(wait_for([&] {
    // Each poll with true also renews the request that keeps the meter's thread alive.
    levels = poll_audio_levels(true);
    return levels.default_input > 0.4F;
  }));
  // Linux keeps at most 15 characters of a thread's name, and this text is exactly that long.
  EXPECT_TRUE(thread_running("wasapi-mic-mete"));
  EXPECT_EQ(levels.devices.at("pelko_mic"), levels.default_input);
  // Without further requests the meter's thread lets go of the microphone.
  EXPECT_TRUE(wait_for([] { return !thread_running("wasapi-mic-mete"); }, 5000));
}

TEST_F(AudioOnPulse, CommandsAnswerThePages) {
  platform::AppHandle app(std::make_shared<platform::HeadlessShell>());
  auto sources = app::invoke_command(app, "list_audio_sources", std::string("{}"));
  ASSERT_EQ(sources.kind, platform::CommandReply::Kind::Json) << sources.text;
  EXPECT_TRUE(sources.text.starts_with(R"({"outputs":[{"id":"pelko_out",)")) << sources.text;

  // A missing, null or false monitorMic all mean the same: levels without the meter.
  for (const char* args : {"{}", R"({"monitorMic":null})", R"({"monitorMic":false})"}) {
    auto levels = app::invoke_command(app, "get_audio_levels", std::string(args));
    ASSERT_EQ(levels.kind, platform::CommandReply::Kind::Json) << levels.text;
    EXPECT_TRUE(levels.text.starts_with(R"({"default_output":)")) << levels.text;
  }
  // A value of the wrong type is refused, not taken as true or false, and the error names the
  // argument.
  auto refused = app::invoke_command(app, "get_audio_levels", std::string(R"({"monitorMic":"yes"})"));
  EXPECT_EQ(refused.kind, platform::CommandReply::Kind::Error);
  EXPECT_NE(refused.text.find("monitorMic"), std::string::npos) << refused.text;
  // The monitoring test waits for its thread to end, so a thread found here would have been
  // started by this test's own calls.
  EXPECT_FALSE(thread_running("wasapi-mic-mete")) << "only monitorMic true starts the meter";
}

}  // namespace
}  // namespace pelko::audio
