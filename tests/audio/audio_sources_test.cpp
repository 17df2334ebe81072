/*
 * Checks how endpoints and sound sessions become the lists of outputs, inputs and applications the
 * pages show. A scripted sound system supplies devices and sessions, and a table supplies process
 * names; one test uses a real process and the system's own names instead. The listing's order, its
 * skipped entries, its fallback names and its JSON are compared as a whole, so a change in any of
 * them shows.
 */
#include <gtest/gtest.h>

#include "audio/audio_sources.h"
#include "platform/fake/audio/fake_audio.h"
#include "scripted_names.h"
#include "updated_program.h"

namespace pelko::audio {
namespace {

using platform::DataFlow;
using platform::fake::FakeAudioSystem;
using platform::fake::FakeEndpoint;
using platform::fake::FakeSession;
using testing::scripted_names;

// Marks the default device with a star, so one list of texts shows both order and default:
// "speakers*" comes first when speakers is the default.
std::vector<std::string> names_of(const std::vector<AudioDeviceInfo>& devices) {
  std::vector<std::string> names;
  for (const auto& d : devices) names.push_back(d.name + (d.is_default ? "*" : ""));
  return names;
}

TEST(AudioSources, EndpointsDefaultFirstThenByName) {
  struct Case {
    const char* name;
    std::optional<std::string> default_id;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no default", std::nullopt, {"Headphones", "Monitor", "speakers"}},
      {"speakers default", "s", {"speakers*", "Headphones", "Monitor"}},
  };
  for (const auto& c : cases) {
    FakeAudioSystem audio;
    // Added in an order that neither case expects, so the listing has to sort. The padded "
    // Monitor  " must come out trimmed.
    audio.add_endpoint({.id = "s", .name = "speakers"});
    audio.add_endpoint({.id = "h", .name = "Headphones"});
    audio.add_endpoint({.id = "m", .name = " Monitor  "});
    audio.set_default(DataFlow::Render, c.default_id);
    auto list = list_audio_sources_blocking(audio, scripted_names({}));
    EXPECT_EQ(names_of(list.outputs), c.expected) << c.name;
    EXPECT_TRUE(list.inputs.empty());
  }
}

// A device without a usable name is still listed, under its position; one without a usable id is
// dropped.
TEST(AudioSources, UnusableEndpointsAreSkippedOrNamedByPosition) {
  FakeAudioSystem audio;
  audio.add_endpoint({.id = "mic-a", .name = "", .flow = DataFlow::Capture});
  // Dropped devices still use up a number: out-1 and out-2 are skipped, yet out-3 becomes "Output
  // Device 3". Inputs are counted apart, or mic-a, added first, would move every output up by one.
  audio.add_endpoint({.id = "out-1", .name = "Out", .fetch_fails = true});
  audio.add_endpoint({.id = "out-2", .name = "Two", .id_unreadable = true});
  audio.add_endpoint({.id = "out-3", .name = " \t "});
  audio.add_endpoint({.id = "out-4", .name = "Four", .name_unreadable = true});
  // An empty id is treated like an unreadable one, although this device has a name.
  audio.add_endpoint({.id = "", .name = "Empty id"});
  auto list = list_audio_sources_blocking(audio, scripted_names({}));
  EXPECT_EQ(names_of(list.outputs), (std::vector<std::string>{"Output Device 3", "Output Device 4"}));
  EXPECT_EQ(list.outputs[0].id, "out-3");
  EXPECT_EQ(names_of(list.inputs), (std::vector<std::string>{"Microphone 1"}));
}

TEST(AudioSources, AppsAreTheDefaultOutputsSessionsByLowerCasedName) {
  FakeAudioSystem audio;
  // Pids 100, 200 and 300 have one name apart from case and make one entry, with the spelling and
  // pid of the first. Pid 0, the program's own pid 1, a session without a pid and the nameless 500
  // give none, which leaves Discord and Zoom.
  audio.add_endpoint({.id = "out",
                      .name = "Out",
                      .sessions = {FakeSession{100}, FakeSession{200}, FakeSession{300}, FakeSession{0},
                                   FakeSession{1}, FakeSession{std::nullopt}, FakeSession{400}, FakeSession{500}}});
  // Has a nameable session, 600, but is not the default output, so elsewhere.exe must not appear.
  audio.add_endpoint({.id = "other", .name = "Other", .sessions = {FakeSession{600}}});
  audio.set_default(DataFlow::Render, "out");
  auto names = scripted_names({{100, "Discord.exe"},
                               {200, "Discord.exe"},
                               {300, "discord.exe"},
                               {1, "pelko.exe"},
                               {400, "Zoom.exe"},
                               {600, "elsewhere.exe"}});  // 500 cannot be queried
  auto list = list_audio_sources_blocking(audio, names);
  ASSERT_EQ(list.apps.size(), 2U);
  EXPECT_EQ(list.apps[0].process_name, "Discord.exe");
  EXPECT_EQ(list.apps[0].display_name, "Discord");
  EXPECT_EQ(list.apps[0].pid, 100U);
  EXPECT_EQ(list.apps[1].process_name, "Zoom.exe");

  // ordered_json writes keys in the order they were added, so this comparison also fixes the order
  // of the fields.
  nlohmann::ordered_json json = list;
  EXPECT_EQ(json.dump(),
            R"({"outputs":[{"id":"out","name":"Out","is_default":true},{"id":"other","name":"Other","is_default":false}],)"
            R"("inputs":[],"apps":[{"process_name":"Discord.exe","display_name":"Discord","pid":100},)"
            R"({"process_name":"Zoom.exe","display_name":"Zoom","pid":400}]})");
}

// A program whose file an update replaced while it plays keeps its name in the list.
TEST(AudioSources, AProgramUpdatedWhileItRunsKeepsItsName) {
  // A real process, because the name has to come from the system. When a running program's file is
  // replaced, Linux adds " (deleted)" to the target of its exe link, and that must not reach the
  // list.
  const pelko::testing::UpdatedProgram browser("/bin/sleep", "firefox");
  FakeAudioSystem audio;
  audio.add_endpoint({.id = "out", .name = "Out", .sessions = {FakeSession{browser.pid()}}});
  audio.set_default(DataFlow::Render, "out");
  const auto list = list_audio_sources_blocking(audio, system_process_names());
  ASSERT_EQ(list.apps.size(), 1U);
  EXPECT_EQ(list.apps[0].process_name, "firefox");
  EXPECT_EQ(list.apps[0].display_name, "Firefox");
}

TEST(AudioSources, NoSoundSystemGivesEmptyLists) {
  FakeAudioSystem audio;
  // A sound service that is not running gives three empty lists, not an error the page would have
  // to handle.
  audio.set_enumerator_result(platform::hr::kAudioServiceNotRunning);
  nlohmann::ordered_json json = list_audio_sources_blocking(audio, scripted_names({}));
  EXPECT_EQ(json.dump(), R"({"outputs":[],"inputs":[],"apps":[]})");
}

TEST(AudioSources, DisplayNames) {
  // The ending goes when it is all lower or all upper case, so "tool.Exe" keeps it, and ".exe"
  // alone stays because nothing would be left. The first letter is then raised as a whole
  // character, not a byte: "ü" becomes "Ü", and "ß" grows into "SS".
  const std::pair<const char*, const char*> cases[] = {
      {"chrome.exe", "Chrome"}, {"APP.EXE", "APP"},       {"tool.Exe", "Tool.Exe"}, {"ümlaut.exe", "Ümlaut"},
      {".exe", ".exe"},         {"straße", "Straße"},     {"ßig.exe", "SSig"},      {"паплай", "Паплай"},
  };
  for (const auto& [process, display] : cases) EXPECT_EQ(display_name_of(process), display) << process;
}

}  // namespace
}  // namespace pelko::audio
