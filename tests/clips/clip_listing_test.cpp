// The listing of a real folder with every kind of entry, checked against ffprobe.
#include "clips/clip_listing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "../media/ffmpeg_fixtures.h"
#include "../media/synthetic_mp4.h"
#include "../replay/media_probe.h"
#include "clips/clip_folders.h"
#include "failing_readdir.h"
#include "temp_dir.h"

namespace pelko::clips {
namespace {
namespace fs = std::filesystem;

// Converts from Unix seconds to the file clock, whose epoch may differ. Negative values give times
// before 1970.
void set_time(const fs::path& path, std::int64_t unix_seconds) {
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix_seconds))));
}

TEST(ClipListing, ListsTheFolderAsThePageExpects) {
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("USERPROFILE");
  const fs::path dir = home / "clips";
  fs::create_directories(dir / "e.mp4");
  testing::make_ffmpeg_clip(dir / "a.MP4", 2);
  // Has the audio track before the video track, so a probe that took the first track for the video
  // would fail on f.mp4.
  testing::make_audio_first_copy(dir / "a.MP4", home / "audio_first.mp4");
  fs::rename(home / "audio_first.mp4", dir / "f.mp4");
  std::ofstream(dir / "b.WebM") << "webm bytes";
  std::ofstream(dir / "c.mkv") << "x";
  // These three have no usable extension: an empty one, a name that is nothing but the extension,
  // and one without a dot. None is a clip, and neither is c.mkv.
  std::ofstream(dir / "d.") << "x";
  std::ofstream(dir / ".mp4") << "x";
  std::ofstream(dir / "mp4") << "x";
  std::ofstream(dir / "x.mp4") << "just some text";
  std::ofstream(dir / "e.mp4" / "inner.mp4") << "x";
  // A byte that is not valid UTF-8; the listing shows it as the replacement character EF BF BD.
  std::ofstream(dir / "bad\xff.mp4") << "x";
  fs::create_symlink(dir / "a.MP4", dir / "link.mp4");
  fs::create_symlink(dir / "missing.mp4", dir / "dangling.mp4");
  set_time(dir / "a.MP4", 1'700'000'003);
  set_time(dir / "f.mp4", 1'700'000'002);
  set_time(dir / "b.WebM", 1'700'000'001);
  set_time(dir / "x.mp4", 1'700'000'001);
  // 1000 seconds before 1970, which the unsigned milliseconds cannot hold, so it is listed as 0.
  set_time(dir / "bad\xff.mp4", -1000);
  // What saves cut short by a crash left, beside files that only look like it.
  const std::vector<std::string> leftovers = {".Clip_30s_1765000000000.mp4.partial",
                                              ".Edited_My_cut_1765000000001.webm.2.partial",
                                              ".Recording_1765000000002.mp4.partial"};
  const std::vector<std::string> kept = {".Clip_30s_1765000000003.mp4.partial",  // written during this run
                                         ".notes.mp4.partial", ".Clip_30s_1765000000004.mp4.part", "Replay_1.mp4.partial",
                                         ".Replay_1765000000005.webm.partial"};
  for (const auto& name : leftovers) std::ofstream(dir / name) << "half a clip";
  for (const auto& name : kept) std::ofstream(dir / name) << "x";
  for (const auto& name : leftovers) set_time(dir / name, 1'700'000'000);
  // Made as old as the leftovers, so that only their names can save them. The first kept file is
  // left out here: its name fits and only its fresh time protects it.
  for (const auto& name : {".notes.mp4.partial", ".Clip_30s_1765000000004.mp4.part", "Replay_1.mp4.partial",
                           ".Replay_1765000000005.webm.partial"}) {
    set_time(dir / name, 1'700'000'000);
  }
  // Named like a leftover, but a link, so the clean-up must leave it alone.
  fs::create_symlink(dir / ".notes.mp4.partial", dir / ".Replay_1765000000006.mp4.partial");

  // No clip folders are passed, so this call may only list. The spaces and the tab around the path
  // are trimmed.
  const SavedClipList list = list_saved_clips("  " + dir.string() + "\t");
  for (const auto& name : leftovers) EXPECT_TRUE(fs::exists(dir / name)) << "not a clip folder: " << name;
  EXPECT_EQ(list.folder_path, dir.string());
  std::map<std::string, SavedClip> by_name;
  std::uint64_t total = 0;
  for (const auto& c : list.clips) {
    by_name[c.file_name] = c;
    total += c.size_bytes;
    EXPECT_EQ(c.file_path, (dir / c.file_name).string().find('\xff') == std::string::npos ? (dir / c.file_name).string()
                                                                                            : c.file_path);
  }
  // The link to a.MP4 counts as a clip; the dangling link, the folder e.mp4 and the file inside it
  // do not.
  const std::set<std::string> names = {"a.MP4", "f.mp4", "b.WebM", "x.mp4", "link.mp4", "bad\xef\xbf\xbd.mp4"};
  std::set<std::string> listed;
  for (const auto& [name, c] : by_name) listed.insert(name);
  EXPECT_EQ(listed, names);
  EXPECT_EQ(list.total_bytes, total);

  // Newest first, and the pre-1970 file last with time 0.
  EXPECT_EQ(list.clips.back().file_name, "bad\xef\xbf\xbd.mp4");
  EXPECT_EQ(list.clips.back().modified_unix_ms, 0u);
  const auto& a = by_name["a.MP4"];
  EXPECT_EQ(a.modified_unix_ms, 1'700'000'003'000u);
  EXPECT_EQ(a.size_bytes, fs::file_size(dir / "a.MP4"));

  // The probe agrees with ffprobe on both layouts; a link reports its target.
  const auto probe = testing::probe_streams(dir / "a.MP4");
  // Taken from a.MP4, where the video is the first stream. All three names are compared with it,
  // since f.mp4 and the link hold the same film.
  const auto& video = probe["streams"][0];
  for (const char* name : {"a.MP4", "f.mp4", "link.mp4"}) {
    const auto& c = by_name[name];
    EXPECT_EQ(c.width, video["width"].get<int>()) << name;
    EXPECT_EQ(c.height, video["height"].get<int>()) << name;
    EXPECT_EQ(c.fps, 60u) << name;
    // The tolerance is just under two frames at 60 fps.
    EXPECT_NEAR(c.duration_secs, std::stod(probe["format"]["duration"].get<std::string>()), 0.03) << name;
  }
  EXPECT_EQ(by_name["link.mp4"].size_bytes, a.size_bytes);  // a link reports its target's size
  for (const char* name : {"b.WebM", "x.mp4"}) {
    const auto& c = by_name[name];
    EXPECT_EQ(c.duration_secs, 0.0);
    EXPECT_EQ(c.width, 1920);
    EXPECT_EQ(c.height, 1080);
    EXPECT_EQ(c.fps, 60u);
  }
  EXPECT_EQ(by_name["x.mp4"].size_bytes, 14u);

  // The JSON the page gets.
  nlohmann::ordered_json j = a;
  EXPECT_EQ(j.dump().substr(0, 22), "{\"file_name\":\"a.MP4\",\"");
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"file_name", "file_path", "size_bytes", "modified_unix_ms", "duration_secs",
                                            "width", "height", "fps"}));

  // Listed as a clip folder, the leftovers go and nothing else does.
  const std::vector<fs::path> clip_folders = {dir};
  // The same folder again, now named as a clip folder, which is what allows the clean-up. The
  // number of clips must not change by it.
  EXPECT_EQ(list_saved_clips(dir.string(), clip_folders).clips.size(), list.clips.size());
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_symlink(dir / ".Replay_1765000000006.mp4.partial"));

  // An entry the system fails to deliver is skipped; the listing goes on with the rest.
  testing::fail_next_folder_entry();
  const SavedClipList partial = list_saved_clips(dir.string());
  const std::string failed = testing::failed_folder_entry();
  // Without a failed entry the comparison below would prove nothing.
  ASSERT_FALSE(failed.empty());
  std::set<std::string> rest;
  for (const auto& c : partial.clips) rest.insert(c.file_name);
  std::set<std::string> expected;
  for (const auto& name : names) {
    // The failed name is the raw one from the system, while the list shows the replacement
    // character, so the bad name has to be matched in both forms. If the failed entry is no clip,
    // the full list is expected.
    if (name != failed && !(failed == "bad\xff.mp4" && name == "bad\xef\xbf\xbd.mp4")) expected.insert(name);
  }
  EXPECT_EQ(rest, expected) << "failed on " << failed;
}

TEST(ClipListing, MissingFoldersAreEmptyAndUntouchedAndFilesAreAnError) {
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  const auto missing = list_saved_clips((home / "nope").string());
  EXPECT_EQ(missing.folder_path, (home / "nope").string());
  EXPECT_TRUE(missing.clips.empty());
  EXPECT_FALSE(fs::exists(home / "nope"));
  // A blank path means the default clips folder, which is reported but not created.
  const auto fallback = list_saved_clips("   ");
  EXPECT_EQ(fallback.folder_path, (home / "Videos" / "InstantReplays").string());
  EXPECT_FALSE(fs::exists(home / "Videos"));
  std::ofstream(home / "file") << "x";
  try {
    list_saved_clips((home / "file").string());
    ADD_FAILURE();
  } catch (const ClipError& e) {
    EXPECT_STREQ(e.what(), "Failed to read clip folder: Not a directory (os error 20)");
  }
}

TEST(ClipListing, FragmentedAndZeroDurationMovies) {
  testing::TempDir dir;
  testing::make_ffmpeg_clip(dir / "plain.mp4", 2);
  testing::make_fragmented_copy(dir / "plain.mp4", dir / "frag.mp4");
  // The fragmented copy yields no duration, but its size is still read: 1280x720 is the real one,
  // not the 1920x1080 given to unreadable clips.
  const ClipFacts facts = probe_clip(dir / "frag.mp4", fs::file_size(dir / "frag.mp4"));
  EXPECT_EQ(facts.duration_secs, 0.0);
  EXPECT_EQ(facts.fps, 60u);
  EXPECT_EQ(facts.width, 1280);
  EXPECT_EQ(facts.height, 720);
}

}  // namespace
}  // namespace pelko::clips
