// Pelko's own copy of the page's setup, on real temporary folders: written whole in one step,
// read back as written, never replaced by text that is not a JSON object, and texts that cannot
// be read are kept aside without ever replacing another.
#include "setup/setup_copy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "clips/clip_names.h"
#include "file_size_limit.h"
#include "temp_dir.h"
#include "text_file.h"

namespace pelko::setup {
namespace {
namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class SetupCopyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  }
  testing::TempDir home_;
  fs::path data_ = home_ / "data" / "Skorvix";
};

TEST_F(SetupCopyStore, WritesWholeBesideProjectsAndFontsAndReadsBackAsWritten) {
  EXPECT_EQ(setup_copy_file(), data_ / "setup.json");
  const SetupCopy none = read_setup_copy(1);
  EXPECT_EQ(none.file, (data_ / "setup.json").string());
  EXPECT_FALSE(none.text);
  EXPECT_FALSE(none.error);
  EXPECT_FALSE(fs::exists(data_)) << "reading makes nothing";

  const std::string first = R"({"replay_prefs_v3":{"outputDir":"/x","soundEnabled":false},"replay_favs_v2":["/x/a.mp4"]})";
  write_setup_copy(first);
  EXPECT_EQ(testing::read_text_file(data_ / "setup.json"), first);
  const std::string second = R"({"replay_prefs_v3":{"soundEnabled":true}})";
  write_setup_copy(second);
  EXPECT_EQ(names_in(data_), std::vector<std::string>{"setup.json"}) << "no temporary is left";
  const SetupCopy back = read_setup_copy(2);
  EXPECT_EQ(back.text, second);
  EXPECT_FALSE(back.error);
  nlohmann::ordered_json j = back;
  EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"file", (data_ / "setup.json").string()}, {"text", second}}).dump());
  j = none;
  EXPECT_EQ(j["text"], nullptr);
}

TEST_F(SetupCopyStore, TextThatIsNotAJsonObjectNeverReplacesTheCopy) {
  const std::string good = R"({"replay_prefs_v3":{"soundEnabled":false}})";
  write_setup_copy(good);
  const std::string refused[] = {"", "null", "[]", "\"text\"", "{\"replay_prefs_v3\": {\"sound", "{} {}",
                                 "{\"a\":\"\xff\"}"};
  for (const std::string& bad : refused) {
    EXPECT_THROW(write_setup_copy(bad), clips::ClipError) << bad;
    EXPECT_EQ(testing::read_text_file(data_ / "setup.json"), good) << bad;
  }
  // A write the file system refuses part of the way (here a file size limit, as a full disk
  // would) keeps the earlier copy whole.
  {
    testing::FileSizeLimit limit(100);
    EXPECT_THROW(write_setup_copy("{\"big\":\"" + std::string(5000, 'b') + "\"}"), clips::ClipError);
  }
  EXPECT_EQ(testing::read_text_file(data_ / "setup.json"), good);
  EXPECT_EQ(names_in(data_), std::vector<std::string>{"setup.json"});
}

// A damaged copy is reported with where its bytes were kept, since the next write replaces it.
TEST_F(SetupCopyStore, ADamagedCopyIsKeptAsideAndNamed) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut short", R"({"replay_prefs_v3":{"sound)"},
      {"not an object", "[1, 2]"},
      {"not UTF-8", std::string("{\"a\":\"\xc3\x28\"}")},
      {"empty", ""},
  };
  std::uint64_t ms = 1700000000000;
  for (const auto& c : cases) {
    fs::create_directories(data_);
    std::ofstream(data_ / "setup.json", std::ios::binary) << c.bytes;
    const SetupCopy copy = read_setup_copy(++ms);
    EXPECT_FALSE(copy.text) << c.name;
    const fs::path kept = data_ / "unreadable-setup" / ("setup-" + std::to_string(ms) + ".json");
    ASSERT_TRUE(copy.error) << c.name;
    EXPECT_EQ(*copy.error, "it is not a copy of the setup that can be read; it was kept as " + kept.string()) << c.name;
    EXPECT_EQ(testing::read_text_file(kept), c.bytes) << c.name;
  }
}

TEST_F(SetupCopyStore, UnreadableTextsAreKeptAsideAndNeverReplaced) {
  const fs::path folder = data_ / "unreadable-setup";
  const fs::path a = set_aside_unreadable("replay_prefs_v3", "{\"clipProfile\": {\"bitrat", "txt", 42);
  const fs::path b = set_aside_unreadable("replay_prefs_v3", "second", "txt", 42);
  const fs::path c = set_aside_unreadable("../../evil", "third", "txt", 42);
  EXPECT_EQ(a, folder / "replay_prefs_v3-42.txt");
  EXPECT_EQ(b, folder / "replay_prefs_v3-42_2.txt");
  EXPECT_EQ(c, folder / "evil-42.txt");
  EXPECT_EQ(testing::read_text_file(a), "{\"clipProfile\": {\"bitrat");
  EXPECT_EQ(testing::read_text_file(b), "second");
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"evil-42.txt", "replay_prefs_v3-42.txt", "replay_prefs_v3-42_2.txt"}));
}

}  // namespace
}  // namespace pelko::setup
