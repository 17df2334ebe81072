// The real program (its test build, whose update server can be a local one) on a private X
// server with private user folders: installing from a copy named PelkoSetup, a self-update of
// the installed copy, and the splash without an update server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "platform/headless_shell.h"
#include "platform/process_control.h"
#include "platform/sha256.h"
#include "services.h"
#include "temp_dir.h"
#include "update_server.h"
#include "updater/install_location.h"
#include "updater/installer.h"
#include "wait_until.h"
#include "x_window_info.h"

namespace pelko::updater {

using pelko::testing::wait_until;
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The visible window of the given size that a process shows, if any.
std::optional<testing::XWindowInfo> visible_window(pid_t pid, int width, int height) {
  std::istringstream ids(testing::run_capture({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}));
  for (std::string id; std::getline(ids, id);) {
    auto window = testing::x_window_info(id);
    if (window.viewable && window.width == width && window.height == height) return window;
  }
  return std::nullopt;
}

// The command line of every process running the given program.
std::vector<std::string> command_lines_of(const fs::path& program) {
  std::vector<std::string> lines;
  for (const auto pid : platform::processes_running(program)) {
    std::string line = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    lines.push_back(line);
  }
  return lines;
}

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::shared_x_server(); }

  void SetUp() override {
    for (const char* folder : {"home", "home/data", "home/config", "home/cache", "dl"}) fs::create_directories(dir_ / folder);
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "home" / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "home" / "config").c_str(), 1);
  }

  void TearDown() override {
    // Whatever the tests started from the install folder goes with them.
    platform::end_processes_running(installed_executable(), std::chrono::milliseconds(2000));
  }

  std::vector<std::string> env(const std::string& update_base_url) const {
    return {"HOME=" + (dir_ / "home").string(), "XDG_DATA_HOME=" + (dir_ / "home" / "data").string(),
            "XDG_CONFIG_HOME=" + (dir_ / "home" / "config").string(),
            "XDG_CACHE_HOME=" + (dir_ / "home" / "cache").string(), "NO_AT_BRIDGE=1",
            "PELKO_TEST_UPDATE_BASE_URL=" + update_base_url, "PELKO_TEST_MARKER=" + (dir_ / "marker").string()};
  }

  // The test build copied as `name` into the download folder, with what it loads beside it.
  fs::path download_copy(const std::string& name) const {
    const fs::path bin = fs::path(PELKO_TEST_BUILD).parent_path();
    fs::copy_file(PELKO_TEST_BUILD, dir_ / "dl" / name);
    for (const auto companion : kCompanionFiles) {
      if (fs::exists(bin / companion)) fs::copy(bin / companion, dir_ / "dl" / companion, fs::copy_options::recursive);
    }
    return dir_ / "dl" / name;
  }

  void install_test_build() {
    const InstallerEnvironment environment{download_copy("PelkoSetup"), [](std::chrono::milliseconds) {}};
    ASSERT_TRUE(run_installer(platform::AppHandle(std::make_shared<platform::HeadlessShell>()), {}, environment).installed);
  }

  testing::ChildProcess start(const fs::path& program, const std::string& update_base_url,
                              std::vector<std::string> args = {}) {
    args.insert(args.begin(), program.string());
    const int log = ::open((dir_ / "log.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    testing::ChildProcess child(args, env(update_base_url), log);
    ::close(log);
    return child;
  }

  std::string log() const { return read_file(dir_ / "log.txt"); }

  testing::TempDir dir_;
};

TEST_F(EndToEnd, ACopyNamedPelkoSetupInstallsAndStartsTheInstalledCopy) {
  const fs::path setup = download_copy("PelkoSetup");
  auto installer = start(setup, "http://127.0.0.1:1");
  std::optional<testing::XWindowInfo> window;
  ASSERT_TRUE(wait_until([&] { return (window = visible_window(installer.pid(), 476, 596)).has_value(); }, 60000))
      << log();
  EXPECT_EQ(window->name, "Install Pelko");
  // Keyboard only: the install button follows the two title-bar buttons and the three switches.
  // Keys go to the page once it has painted its text (more colours than a bare background).
  const fs::path shot = dir_ / "installer.png";
  ASSERT_TRUE(wait_until(
      [&] {
        testing::run_capture({"import", "-window", window->id, shot.string()});
        return std::atoi(testing::run_capture({"convert", shot.string(), "-format", "%k", "info:"}).c_str()) > 8;
      },
      30000));
  testing::run_capture({"xdotool", "windowactivate", "--sync", window->id});
  for (int i = 0; i < 6; ++i) testing::run_capture({"xdotool", "key", "--clearmodifiers", "Tab"});
  testing::run_capture({"xdotool", "key", "--clearmodifiers", "Return"});
  ASSERT_TRUE(wait_until([] { return fs::exists(install_dir()); }, 20000)) << log();
  EXPECT_EQ(installer.wait_exit(60000), 0) << log();
  const fs::path installed = installed_executable();
  EXPECT_EQ(read_file(installed), read_file(setup));
  EXPECT_TRUE(wait_until([&] { return !command_lines_of(installed).empty(); }, 10000));
  const auto lines = command_lines_of(installed);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], installed.string() + " --skip-update ");
  EXPECT_TRUE(fs::exists(dir_ / "home" / "config" / "Pelko" / "uninstall.ini"));
}

TEST_F(EndToEnd, TheInstalledCopySwapsItselfRelaunchesAndExits) {
  install_test_build();
  const std::string offered = read_file(PELKO_TEST_PROGRAM) + "offered";
  std::ofstream(dir_ / "offered.bin", std::ios::binary) << offered;
  platform::Sha256 digest;
  digest.update({reinterpret_cast<const std::uint8_t*>(offered.data()), offered.size()});
  testing::UpdateServer server;
  server.route("/updates/latest.json",
               {.body_text = nlohmann::json({{"version", "0.2.4"}, {"exe_url", server.base_url() + "/bin/pelko"},
                                             {"exe_sha256", digest.finish_hex()}})
                                 .dump()});
  server.route("/bin/pelko", {.body_file = dir_ / "offered.bin"});

  auto pelko = start(installed_executable(), server.base_url());
  // `before_download` is the last moment the offered program had not been asked for yet; the
  // process must outlive it by the download, the swap and then 550 ms.
  const auto asked = [&] {
    const auto requests = server.requests();
    return std::any_of(requests.begin(), requests.end(),
                       [](const std::string& line) { return line.starts_with("GET /bin/pelko "); });
  };
  Clock::time_point before_download = Clock::now();
  ASSERT_TRUE(wait_until(
      [&] {
        const auto now = Clock::now();
        if (asked()) return true;
        before_download = now;
        return false;
      },
      60000))
      << log();
  EXPECT_EQ(pelko.wait_exit(60000), 0) << log();
  EXPECT_GE(Clock::now() - before_download, std::chrono::milliseconds(550));
  EXPECT_EQ(read_file(dir_ / "marker"), "--just-updated\n");
  EXPECT_EQ(read_file(installed_executable()), offered);
  EXPECT_TRUE(fs::exists(installed_executable().string() + ".old"));
  EXPECT_NE(read_file(dir_ / "home" / "config" / "Pelko" / "uninstall.ini").find("\nDisplayVersion=0.2.4\n"),
            std::string::npos);
}

TEST_F(EndToEnd, WithoutAnUpdateServerTheSplashStaysAtLeast880Ms) {
  install_test_build();
  auto pelko = start(installed_executable(), "http://127.0.0.1:1");
  // Bounds from the polls themselves: the splash was not yet there at `before`, and main was
  // there at `after`; the page's check starts after the splash is mapped.
  Clock::time_point before = Clock::now();
  ASSERT_TRUE(wait_until(
      [&] {
        const auto now = Clock::now();
        if (visible_window(pelko.pid(), 340, 390)) return true;
        before = now;
        return false;
      },
      60000))
      << log();
  ASSERT_TRUE(wait_until([&] { return visible_window(pelko.pid(), 1360, 860).has_value(); }, 30000)) << log();
  const auto after = Clock::now();
  EXPECT_GE(after - before, std::chrono::milliseconds(880));
  EXPECT_NE(log().find("Update check skipped (offline/unreachable): Failed to reach update server"), std::string::npos)
      << log();
  pelko.stop();
}

}  // namespace
}  // namespace pelko::updater
