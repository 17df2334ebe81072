// The instance on real processes: later starts hand their launch to the running copy, a killed
// copy leaves nothing that stops the next start, starts at the same moment leave one copy, a copy
// still starting is waited for, an ending one is not handed launches, a copy that does not answer
// ends the wait, each data folder has its own copy, and the instance's files lie in a folder only
// the user can enter.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

namespace fs = std::filesystem;
using pelko::testing::ChildProcess;
using pelko::testing::TempDir;
using pelko::testing::wait_until;

constexpr const char* kName = "pelko-test";

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int count_lines(const std::string& text, const std::string& prefix) {
  int count = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    if (text.compare(at, prefix.size(), prefix) == 0) ++count;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return count;
}

// One start of the holder program; its output in a file of its own.
struct Start {
  std::unique_ptr<ChildProcess> process;
  fs::path output;
  std::string text() const { return read_text(output); }
  bool says(const std::string& line) const { return text().find(line + "\n") != std::string::npos; }
  bool wait_says(const std::string& line, int timeout_ms = 10000) const {
    return wait_until([&] { return says(line); }, timeout_ms);
  }
  int pid() const { return process->pid(); }
};

// How one start is run.
struct Options {
  std::string data = "data";
  int wait_ms = 20000;
  std::string startup_id;
  std::vector<std::string> env;  // replaces the runtime and home folders when given
};
Options data_folder(std::string data) {
  Options o;
  o.data = std::move(data);
  return o;
}
Options waiting(int wait_ms) {
  Options o;
  o.wait_ms = wait_ms;
  return o;
}
Options started_with(std::string startup_id) {
  Options o;
  o.startup_id = std::move(startup_id);
  return o;
}
Options environment(std::vector<std::string> env) {
  Options o;
  o.env = std::move(env);
  return o;
}

class Instances : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(run_folder());
    fs::permissions(run_folder(), fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(dir_ / "home");
  }

  fs::path run_folder() const { return dir_ / "run"; }

  Start start(std::vector<std::string> steps, Options options) {
    std::vector<std::string> argv = {PELKO_INSTANCE_HOLDER, kName, (dir_ / options.data).string(),
                                     std::to_string(options.wait_ms), options.startup_id};
    argv.insert(argv.end(), steps.begin(), steps.end());
    std::vector<std::string> env = options.env;
    if (env.empty()) env = {"XDG_RUNTIME_DIR=" + run_folder().string(), "HOME=" + (dir_ / "home").string(), "XDG_CACHE_HOME="};
    Start s;
    s.output = dir_ / ("out-" + std::to_string(++starts_));
    const int fd = ::open(s.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    s.process = std::make_unique<ChildProcess>(argv, env, fd);
    ::close(fd);
    return s;
  }
  Start start(std::vector<std::string> steps) { return start(std::move(steps), Options()); }

  // A copy that runs and takes launches.
  Start running_copy(Options options = Options()) {
    Start copy = start({"take", "hold"}, std::move(options));
    EXPECT_TRUE(copy.wait_says("taking")) << copy.text();
    return copy;
  }

  TempDir dir_;
  int starts_ = 0;
};

TEST_F(Instances, ALaterStartHandsItsLaunchToTheRunningCopy) {
  Start first = running_copy();
  EXPECT_TRUE(first.says("claimed " + std::to_string(first.pid())));
  Start second = start({"take", "hold"}, started_with("pelko-42_TIME1234"));
  EXPECT_EQ(second.process->wait_exit(10000), 0) << second.text();
  EXPECT_EQ(second.text(), "handed " + std::to_string(first.pid()) + "\n");
  EXPECT_TRUE(first.wait_says("launch pelko-42_TIME1234")) << first.text();
  // A start without a startup id hands an empty one.
  Start third = start({});
  EXPECT_EQ(third.process->wait_exit(10000), 0) << third.text();
  EXPECT_TRUE(first.wait_says("launch ")) << first.text();
  EXPECT_EQ(count_lines(first.text(), "launch"), 2);
}

TEST_F(Instances, AKilledCopyLeavesNothingThatStopsTheNextStart) {
  Start first = running_copy();
  ASSERT_TRUE(first.process->send_signal(SIGKILL));
  EXPECT_EQ(first.process->wait_exit(10000), -SIGKILL);
  // Its lock file and socket are still there; the next start takes over at once, without a wait.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(run_folder() / kName)) left.push_back(entry.path().filename());
  EXPECT_EQ(left.size(), 2u);
  Start second = start({"take", "hold"}, waiting(0));
  ASSERT_TRUE(second.wait_says("taking")) << second.text();
  EXPECT_TRUE(second.says("claimed " + std::to_string(second.pid())));
  // And it listens where the killed copy did.
  Start third = start({});
  EXPECT_EQ(third.process->wait_exit(10000), 0) << third.text();
  EXPECT_EQ(third.text(), "handed " + std::to_string(second.pid()) + "\n");
  EXPECT_TRUE(second.wait_says("launch ")) << second.text();
}

TEST_F(Instances, StartsAtTheSameMomentLeaveOneCopy) {
  constexpr int kStarts = 8;
  std::vector<Start> starts;
  for (int i = 0; i < kStarts; ++i) starts.push_back(start({"take", "hold"}));
  std::vector<int> holders;
  for (Start& s : starts) {
    ASSERT_TRUE(wait_until([&] { return s.says("taking") || s.text().starts_with("handed "); }, 20000)) << s.text();
    if (s.says("taking")) holders.push_back(s.pid());
  }
  ASSERT_EQ(holders.size(), 1u);
  for (Start& s : starts) {
    if (s.pid() == holders[0]) continue;
    EXPECT_EQ(s.process->wait_exit(10000), 0) << s.text();
    EXPECT_EQ(s.text(), "handed " + std::to_string(holders[0]) + "\n");
  }
  const auto holder = std::find_if(starts.begin(), starts.end(), [&](const Start& s) { return s.pid() == holders[0]; });
  EXPECT_TRUE(wait_until([&] { return count_lines(holder->text(), "launch") == kStarts - 1; })) << holder->text();
}

// A copy between its claim and its first window takes no launch yet: a later start waits for it
// rather than starting beside it.
TEST_F(Instances, ACopyStillStartingIsWaitedFor) {
  Start first = start({"sleep=1500", "take", "hold"});
  ASSERT_TRUE(first.wait_says("claimed " + std::to_string(first.pid())));
  Start second = start({"take", "hold"});
  EXPECT_EQ(second.process->wait_exit(20000), 0) << second.text();
  EXPECT_EQ(second.text(), "handed " + std::to_string(first.pid()) + "\n");
  EXPECT_TRUE(first.says("taking"));
}

// A copy that is ending (an updated copy handing over to the new version, or a quit under way)
// is never handed a launch: the later start runs itself once the copy has ended. One that takes
// launches again (the successor did not start) gets them again.
TEST_F(Instances, AnEndingCopyIsNotHandedTheLaunchAndOneThatGoesOnIs) {
  Start ending = start({"take", "stop", "sleep=1500"});
  ASSERT_TRUE(ending.wait_says("stopped")) << ending.text();
  Start successor = start({"take", "hold"});
  ASSERT_TRUE(successor.wait_says("taking", 20000)) << successor.text();
  EXPECT_EQ(ending.process->wait_exit(1000), 0) << "the successor ran before the ending copy let go";
  EXPECT_EQ(count_lines(ending.text(), "launch"), 0) << ending.text();
  successor.process.reset();

  Start goes_on = start({"take", "stop", "sleep=500", "resume", "hold"});
  ASSERT_TRUE(goes_on.wait_says("stopped")) << goes_on.text();
  Start later = start({"take", "hold"});
  EXPECT_EQ(later.process->wait_exit(20000), 0) << later.text();
  EXPECT_EQ(later.text(), "handed " + std::to_string(goes_on.pid()) + "\n");
  EXPECT_TRUE(goes_on.wait_says("launch ")) << goes_on.text();
}

TEST_F(Instances, ACopyThatDoesNotAnswerEndsTheWaitBusy) {
  Start hung = running_copy();
  ASSERT_TRUE(hung.process->send_signal(SIGSTOP));
  Start later = start({"take", "hold"}, waiting(500));
  EXPECT_EQ(later.process->wait_exit(10000), 1) << later.text();
  EXPECT_TRUE(later.text().starts_with("busy process " + std::to_string(hung.pid()) + " holds ")) << later.text();
  hung.process->send_signal(SIGCONT);
}

TEST_F(Instances, EachDataFolderHasItsOwnCopy) {
  Start first = running_copy(data_folder("one"));
  Start second = running_copy(data_folder("two"));
  EXPECT_TRUE(first.says("claimed " + std::to_string(first.pid())));
  EXPECT_TRUE(second.says("claimed " + std::to_string(second.pid())));
  // The same folder written another way is the same folder.
  Start again = start({}, data_folder("one/../one/"));
  EXPECT_EQ(again.process->wait_exit(10000), 0) << again.text();
  EXPECT_EQ(again.text(), "handed " + std::to_string(first.pid()) + "\n");
}

// The instance lives in the user's runtime folder when it is a private one, else in the user's
// cache folder; the program's folder there is the user's alone.
TEST_F(Instances, TheFilesLieInAFolderOnlyTheUserCanEnter) {
  const fs::path open_run = dir_ / "open-run";
  fs::create_directories(open_run);
  fs::permissions(open_run, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all,
                  fs::perm_options::replace);
  const fs::path home = dir_ / "home";
  const fs::path cache = dir_ / "cache";
  struct Case {
    const char* what;
    std::vector<std::string> env;
    fs::path folder;
  } cases[] = {
      {"the runtime folder", {"XDG_RUNTIME_DIR=" + run_folder().string(), "HOME=" + home.string()}, run_folder() / kName},
      {"no runtime folder: the cache folder", {"XDG_RUNTIME_DIR=", "XDG_CACHE_HOME=" + cache.string(), "HOME=" + home.string()},
       cache / kName},
      {"a runtime folder others may enter: the cache folder",
       {"XDG_RUNTIME_DIR=" + open_run.string(), "XDG_CACHE_HOME=" + cache.string(), "HOME=" + home.string()},
       cache / kName},
      {"neither: the home's cache folder", {"XDG_RUNTIME_DIR=", "XDG_CACHE_HOME=", "HOME=" + home.string()},
       home / ".cache" / kName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(c.folder);
    Start copy = start({"take"}, environment(c.env));
    EXPECT_EQ(copy.process->wait_exit(10000), 0) << copy.text();
    EXPECT_TRUE(copy.says("taking")) << copy.text();
    struct stat info {};
    ASSERT_EQ(::lstat(c.folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(std::distance(fs::directory_iterator(c.folder), fs::directory_iterator()), 1) << "the lock file alone";
  }
  // A program folder that is a link somewhere else is not used.
  fs::remove_all(run_folder() / kName);
  fs::create_directory_symlink(dir_ / "home", run_folder() / kName);
  Start linked = start({"take"});
  EXPECT_EQ(linked.process->wait_exit(10000), 1) << linked.text();
  EXPECT_TRUE(linked.text().starts_with("unavailable " + (run_folder() / kName).string() + " is not a folder"))
      << linked.text();
}

}  // namespace
