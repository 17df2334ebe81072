// The Library in the real program's window while a listing of the clips folder is under way:
// a clip deleted after the listing counted it does not come back with that listing. The
// listing is held at that moment by a stand-in loaded into the program (listing_hold.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "child_process.h"
#include "services.h"
#include "social_backend.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

void make_clip(const fs::path& file) {
  int code = 0;
  run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-t", "2", "-c:v",
               "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-movflags", "+faststart", file.string()},
              &code);
  ASSERT_EQ(code, 0) << file;
}

const char* kTitles = "return [...document.querySelectorAll('#clip-grid .clip-title')].map((t) => t.textContent);";

}  // namespace

TEST(RealWindowLibraryListing, AClipDeletedWhileAListingRunsDoesNotComeBack) {
  shared_x_server();
  TempDir home;
  const fs::path clips = home.path() / "Videos" / "InstantReplays";
  fs::create_directories(clips);
  const fs::path kept = clips / "Clip_2s_1765000000000.mp4";
  const fs::path deleted = clips / "Clip_2s_1765000100000.mp4";
  make_clip(kept);
  make_clip(deleted);
  fs::last_write_time(kept, fs::last_write_time(deleted) - std::chrono::minutes(5));
  TempDir gate;
  ASSERT_EQ(mkfifo((gate / "release").c_str(), 0600), 0);

  RealWindow window(PELKO_BINARY, {},
                    {"HOME=" + home.path().string(), "USERPROFILE=" + home.path().string(),
                     "LD_PRELOAD=" PELKO_LISTING_HOLD, "PELKO_TEST_HOLD_FOLDER=" + fs::canonical(clips).string(),
                     "PELKO_TEST_HOLD_CLIP=" + deleted.filename().string(), "PELKO_TEST_HOLD_GATE=" + gate.path().string()});
  ASSERT_TRUE(start_signed_in(window, "listing_tester"));
  window.run_script("document.querySelector('.rail-btn[data-tab=\"library\"]').click(); return true;");
  const json both = {deleted.stem().string(), kept.stem().string()};
  ASSERT_TRUE(wait_until([&] { return window.run_script(kTitles) == both; }, 30000)) << window.run_script(kTitles);

  // Refresh: the listing counts the clip, then stops as it reads it.
  std::ofstream(gate / "arm").close();
  window.run_script("document.getElementById('lib-refresh-btn').click(); return true;");
  ASSERT_TRUE(wait_until([&] { return fs::exists(gate / "held"); }, 30000)) << window.log();

  // Delete on its card, confirmed, while that listing is under way.
  ASSERT_TRUE(window.click("#clip-grid article.clip-card:first-child .clip-delete"));
  ASSERT_TRUE(window.click("#del-confirm-btn"));
  const std::string toasts = "return [...document.querySelectorAll('#toast-area .toast')].map((el) => el.textContent);";
  ASSERT_TRUE(wait_until([&] { return window.run_script(toasts).dump().find("Clip deleted") != std::string::npos; }, 15000))
      << window.run_script(toasts);
  EXPECT_FALSE(fs::exists(deleted));

  // The listing goes on and answers with what it counted before the delete.
  int release = -1;
  ASSERT_TRUE(wait_until([&] { return (release = open((gate / "release").c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 10000));
  close(release);
  EXPECT_TRUE(wait_until([&] { return window.run_script(kTitles) == json{kept.stem().string()}; }, 15000))
      << "cards shown: " << window.run_script(kTitles);
  EXPECT_EQ(window.run_script("return document.getElementById('lib-storage-meta').textContent.split(' ')[0];"), "1");

  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
}
