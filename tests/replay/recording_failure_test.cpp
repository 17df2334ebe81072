// A recording whose disk fills up or whose folder is removed stops with a clear error, on the
// "replay-error" event and in the status; what it wrote stays readable, a later Stop reports no
// saved file, and the replay buffer goes on. The full disk is a small tmpfs mounted in a mount
// namespace of this process alone (the tests run as root; without the right they skip).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "media/mp4/reader.h"
#include "media_probe.h"
#include "replay/recording/recording.h"
#include "replay/recording/recording_recovery.h"
#include "replay_engine_fixture.h"

namespace pelko::replay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::error_of;
using testing::ReplayEngineFixture;
using testing::run;
using testing::wait_until;

std::uint32_t video_frames(const fs::path& file) {
  media::mp4::FileSource source(file);
  const media::mp4::Movie movie = media::mp4::read_movie(source);
  const media::mp4::Track* video = movie.first_track("vide");
  return video ? video->sample_count : 0;
}

std::optional<std::string> replay_error(const ReplayEngineFixture& f) {
  for (const auto& e : f.shell->events())
    if (e.name == "replay-error") return nlohmann::json::parse(e.payload_json).get<std::string>();
  return std::nullopt;
}

// The recording's file in the folder, hidden or named.
std::optional<fs::path> recording_in(const fs::path& folder) {
  for (const auto& path : pelko::testing::files_in(folder)) {
    const std::string name = path.filename().string();
    if (name.starts_with("Recording_") || recording_file_time(name)) return path;
  }
  return std::nullopt;
}

class RecordingFailure : public ::testing::Test {
 protected:
  // The mount namespace is made while this process has a single thread, as unshare() needs.
  static void SetUpTestSuite() {
    if (::unshare(CLONE_NEWNS) != 0) {
      refused = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refused = std::string("making the mounts private: ") + std::strerror(errno);
    }
  }

  // A tmpfs of 8 MiB at `at`, filled but for about `room` bytes.
  void small_disk(const fs::path& at, std::uint64_t room) {
    if (!refused.empty()) GTEST_SKIP() << "no private mount namespace: " << refused;
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=8m") != 0) {
      GTEST_SKIP() << "mounting a tmpfs was refused: " << std::strerror(errno);
    }
    mounted = at;
    std::ofstream filler(at / "filler", std::ios::binary);
    const std::vector<char> block(64 * 1024, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
    filler.close();
    fs::resize_file(at / "filler", fs::file_size(at / "filler") - room);
  }

  void TearDown() override {
    if (!mounted.empty()) ::umount2(mounted.c_str(), MNT_DETACH);
  }

  static inline std::string refused;
  fs::path mounted;
};

TEST_F(RecordingFailure, AFullDiskStopsTheRecordingKeepsWhatItWroteAndTheBufferGoesOn) {
  ReplayEngineFixture f;
  const fs::path disk = f.dir / "disk";
  small_disk(disk, 600 * 1024);  // about four seconds of the fixture's media
  const fs::path folder = disk / "clips";
  core::ReplayConfig config = f.config();
  config.output_directory = folder;

  run(f.state->start(config, std::nullopt, true));
  run(f.state->start_recording(config));
  ASSERT_TRUE(wait_until([&] { return replay_error(f).has_value(); }, 30s)) << "the disk never filled up";
  const std::string text = *replay_error(f);
  std::printf("%s\n", text.c_str());
  EXPECT_TRUE(text.starts_with("Recording stopped: writing to " + folder.string() + " failed: ")) << text;
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  EXPECT_NE(text.find("What was recorded until then is kept in " + folder.string() + "/"), std::string::npos) << text;

  const auto status = f.state->status();
  EXPECT_FALSE(status.recording_active);
  EXPECT_EQ(status.recording_error, text);
  EXPECT_TRUE(status.running) << "the replay buffer goes on";
  EXPECT_EQ(error_of(f.state->stop_recording()), "MP4 muxing failed: " + text) << "no saved file is reported";
  EXPECT_FALSE(status.last_saved_path.has_value());

  // What was written reads, in ffprobe and in our reader; a file left fragmented is finished
  // once there is room again, as the next start does.
  const std::optional<fs::path> kept = recording_in(folder);
  ASSERT_TRUE(kept);
  EXPECT_NE(text.find(kept->string()), std::string::npos) << "the text names the file";
  EXPECT_GE(video_frames(*kept), 30u);
  EXPECT_GE(pelko::testing::video_seconds(*kept), 1.0);
  fs::remove(disk / "filler");
  if (recording_file_time(kept->filename().string())) {
    EXPECT_NE(text.find("will be finished at the next start"), std::string::npos) << text;
    const auto recovered = recover_recordings(folder);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_GE(video_frames(recovered[0]), 30u);
  }

  // The buffer went on all along: frames keep coming and a clip saves.
  const std::uint64_t frames = f.state->status().encoded_frames;
  ASSERT_TRUE(wait_until([&] { return f.state->status().encoded_frames > frames + 30; }));
  const fs::path clip = run(f.state->save_clip(5));
  EXPECT_TRUE(pelko::testing::decodes_cleanly(clip));
  run(f.state->stop());
}

TEST_F(RecordingFailure, ARemovedFolderStopsTheRecordingAndWhatItWroteIsSavedAgain) {
  ReplayEngineFixture f;
  const fs::path folder = f.dir / "removable" / "clips";
  core::ReplayConfig config = f.config();
  config.output_directory = folder;
  run(f.state->start(config, std::nullopt, true));
  run(f.state->start_recording(config));
  ASSERT_TRUE(wait_until([&] { return f.state->status().recording_elapsed_secs >= 0.5; }));  // 5 s of media
  ASSERT_TRUE(wait_until([&] { return recording_in(folder) && fs::file_size(*recording_in(folder)) > 300'000; }));
  fs::remove_all(f.dir / "removable");

  ASSERT_TRUE(wait_until([&] { return replay_error(f).has_value(); }));
  const std::string text = *replay_error(f);
  std::printf("%s\n", text.c_str());
  EXPECT_TRUE(text.starts_with("Recording stopped: its folder " + folder.string() + " was removed. ")) << text;
  EXPECT_NE(text.find("What was recorded until then was saved again in " + folder.string() + "/Recording_"),
            std::string::npos)
      << text;
  const std::optional<fs::path> kept = recording_in(folder);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->filename().string().starts_with("Recording_")) << *kept;
  EXPECT_GE(video_frames(*kept), 2u * 30);
  EXPECT_TRUE(pelko::testing::decodes_cleanly(*kept));

  const auto status = f.state->status();
  EXPECT_FALSE(status.recording_active);
  EXPECT_EQ(status.recording_error, text);
  EXPECT_TRUE(status.running);
  EXPECT_EQ(error_of(f.state->stop_recording()), "MP4 muxing failed: " + text);
  const fs::path clip = run(f.state->save_clip(3));
  EXPECT_TRUE(fs::exists(clip)) << "the buffer goes on";

  // The next recording starts afresh: the error is gone from the status.
  run(f.state->start_recording(config));
  EXPECT_FALSE(f.state->status().recording_error.has_value());
  EXPECT_TRUE(f.state->status().recording_active);
  run(f.state->stop_recording());
  run(f.state->stop());
}

}  // namespace
}  // namespace pelko::replay
