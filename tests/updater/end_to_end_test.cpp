// The real program (its test build, whose update server can be a local one) on a private X
// server with private user folders: installing from a copy named PelkoSetup, the installed
// program's own social backend through a sign-up, a restart, an uninstall and a reinstall, a
// self-update of the installed copy, and the splash without an update server.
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
#include "social_backend.h"
#include "temp_dir.h"
#include "update_server.h"
#include "updater/install_location.h"
#include "updater/installer.h"
#include "wait_until.h"
#include "webdriver.h"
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

// An update server address where nothing answers.
constexpr const char* kNoUpdateServer = "http://127.0.0.1:1";

// Every running copy of the installation: the installed executable's, and one an update renamed
// out of its way while it ends.
std::vector<std::uint32_t> installed_copies() {
  auto pids = platform::processes_running(installed_executable());
  const auto renamed = platform::processes_running(installed_executable().string() + ".old");
  pids.insert(pids.end(), renamed.begin(), renamed.end());
  return pids;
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
    const auto again = fs::copy_options::overwrite_existing;
    fs::copy_file(PELKO_TEST_BUILD, dir_ / "dl" / name, again);
    for (const auto companion : kCompanionFiles) {
      if (fs::exists(bin / companion)) fs::copy(bin / companion, dir_ / "dl" / companion, fs::copy_options::recursive | again);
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

  // Has `server` offer version 0.2.4, `program` with a few bytes after it (so that it differs from
  // the installed copy), with its digest; returns the bytes offered.
  std::string offer_update(testing::UpdateServer& server, const fs::path& program) {
    const std::string offered = read_file(program) + "offered";
    std::ofstream(dir_ / "offered.bin", std::ios::binary) << offered;
    platform::Sha256 digest;
    digest.update({reinterpret_cast<const std::uint8_t*>(offered.data()), offered.size()});
    server.route("/updates/latest.json",
                 {.body_text = nlohmann::json({{"version", "0.2.4"}, {"exe_url", server.base_url() + "/bin/pelko"},
                                               {"exe_sha256", digest.finish_hex()}})
                                   .dump()});
    server.route("/bin/pelko", {.body_file = dir_ / "offered.bin"});
    return offered;
  }

  // Presses the install button of the installer's window, keyboard only: it follows the two
  // title-bar buttons and the three switches. Keys go to the page once it has painted its text
  // (more colours than a bare background).
  void press_install(testing::ChildProcess& installer) {
    std::optional<testing::XWindowInfo> window;
    ASSERT_TRUE(wait_until([&] { return (window = visible_window(installer.pid(), 476, 596)).has_value(); }, 60000))
        << log();
    EXPECT_EQ(window->name, "Install Pelko");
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
  }

  // Waits until exactly one copy of the installation runs and shows its main window: the user's
  // one Pelko, to which a further start (a normal one, offline) hands its launch over. Returns its id.
  std::uint32_t expect_one_copy_left() {
    std::vector<std::uint32_t> copies;
    const bool one = wait_until(
        [&] {
          copies = installed_copies();
          return copies.size() == 1 && visible_window(static_cast<pid_t>(copies[0]), 1360, 860).has_value();
        },
        60000);
    EXPECT_TRUE(one) << copies.size() << " copies run\n" << log();
    if (!one) return 0;
    auto further = start(installed_executable(), kNoUpdateServer);
    EXPECT_EQ(further.wait_exit(30000), 0) << "a further start runs beside it\n" << log();
    EXPECT_EQ(installed_copies(), copies);
    return copies[0];
  }

  testing::TempDir dir_;
};

TEST_F(EndToEnd, ACopyNamedPelkoSetupInstallsAndStartsTheInstalledCopy) {
  const fs::path setup = download_copy("PelkoSetup");
  auto installer = start(setup, "http://127.0.0.1:1");
  press_install(installer);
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

namespace {

// The arguments of the Exec line in the group `group` of a desktop entry, unquoted as the
// desktop's launcher does: the value's own escapes, then quoted arguments with \", \`, \$ and
// \\, and "%%" for "%".
std::vector<std::string> exec_arguments(const std::string& entry, const std::string& group) {
  std::istringstream lines(entry);
  bool in_group = false;
  std::string value;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[")) in_group = line == "[" + group + "]";
    if (in_group && line.starts_with("Exec=")) {
      value = line.substr(5);
      break;
    }
  }
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    const char next = value[++i];
    text += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
  }
  std::vector<std::string> args;
  std::string current;
  bool quoted = false;
  bool has = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted && c == '\\' && i + 1 < text.size()) {
      current += text[++i];
    } else if (c == '"') {
      quoted = !quoted;
      has = true;
    } else if (!quoted && c == ' ') {
      if (has) args.push_back(current);
      current.clear();
      has = false;
    } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      current += '%';
      ++i;
      has = true;
    } else {
      current += c;
      has = true;
    }
  }
  if (has) args.push_back(current);
  return args;
}

std::string page_text(testing::RealWindow& window, const std::string& expression) {
  const auto value = window.run_script("return " + expression + ";");
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

// A user's whole road with the installed program and no backend of the test's: install from a
// copy named PelkoSetup, start from the desktop entry's Exec line, sign up through the gate's
// form, post (a row and a stored object), quit (the backend ends with the program), start again (no
// gate), uninstall while it runs, install again, start: the same account, its post and object, and
// its password still sign in.
TEST_F(EndToEnd, TheInstalledProgramRunsItsOwnBackendAndKeepsTheAccountThroughAnUninstall) {
  install_test_build();
  const fs::path folder = install_dir();
  EXPECT_TRUE(fs::exists(folder / "pelko-social-backend.js"));
  const fs::path desktop_entry = dir_ / "home" / "Desktop" / "Pelko.desktop";
  const fs::path menu_entry = dir_ / "home" / "data" / "applications" / "Pelko.desktop";
  const auto exec = exec_arguments(read_file(desktop_entry), "Desktop Entry");
  ASSERT_EQ(exec, std::vector<std::string>{installed_executable().string()}) << read_file(desktop_entry);
  const fs::path data_file = dir_ / "home" / "data" / "Skorvix" / "local-backend.json";
  const std::vector<std::string> user = {"HOME=" + (dir_ / "home").string(),
                                         "XDG_DATA_HOME=" + (dir_ / "home" / "data").string(),
                                         "XDG_CONFIG_HOME=" + (dir_ / "home" / "config").string()};
  // A start from the entry shows the splash first: the main window is the user's once it shows.
  const auto start_from_entry = [&](testing::RealWindow& window) {
    ASSERT_TRUE(window.start({exec.begin() + 1, exec.end()})) << window.log();
    ASSERT_TRUE(window.wait_for_mark("pelko:boot-done", 90000)) << window.log();
    ASSERT_TRUE(wait_until([&] { return page_text(window, "document.visibilityState") == "visible"; }, 30000))
        << window.log();
  };
  const std::string feedback = "document.getElementById('gate-auth-feedback').textContent";
  const std::string title = "Kept through an uninstall";
  const std::string object_text = "the bytes of a posted clip";
  const fs::path objects_folder = dir_ / "home" / "data" / "Skorvix" / "local-backend-objects";

  std::string first_backend;
  {
    testing::RealWindow window(exec[0], dir_ / "home" / "cache", user);
    start_from_entry(window);
    EXPECT_TRUE(testing::gate_locked(window));
    // The backend the page talks to is the installed program's, started by it alone.
    first_backend = testing::page_backend_url(window);
    const auto backends = testing::backend_processes(data_file);
    ASSERT_EQ(backends.size(), 1u) << window.log();
    EXPECT_NE(read_file("/proc/" + std::to_string(backends[0]) + "/cmdline").find((folder / "pelko-social-backend.js").string()),
              std::string::npos);
    ASSERT_TRUE(testing::submit_gate_form(window, {.email = "e2e@pelko.test", .password = "e2e-password",
                                                   .display_name = "End To End", .username = "end_to_end"}));
    ASSERT_TRUE(testing::wait_gate_open(window)) << page_text(window, feedback) << window.log();
    const auto posted = window.run_async_script(R"(
      const done = arguments[arguments.length - 1];
      const s = JSON.parse(localStorage.getItem('vpgmi_nx_ehkeksl_h0'));
      window.__pelkoShell.social.backend().then((b) => fetch(b.url + '/rest/v1/social_posts', {
        method: 'POST', body: JSON.stringify({ author_id: s.user.id, title: )" + nlohmann::json(title).dump() + R"(, game_tag: 'VALORANT' }),
        headers: { apikey: b.key, Authorization: 'Bearer ' + s.access_token, 'Content-Type': 'application/json' },
      })).then((r) => done(r.status), (e) => done(String(e)));
    )");
    ASSERT_EQ(posted, 201);
    // And a stored object, as a post's clip is.
    const auto stored = window.run_async_script(R"(
      const done = arguments[arguments.length - 1];
      const s = JSON.parse(localStorage.getItem('vpgmi_nx_ehkeksl_h0'));
      window.__pelkoShell.social.backend().then((b) => fetch(b.url + '/storage/v1/object/pelko-media/' + s.user.id + '/kept.bin', {
        method: 'POST', body: )" + nlohmann::json(object_text).dump() + R"(,
        headers: { apikey: b.key, Authorization: 'Bearer ' + s.access_token, 'Content-Type': 'application/octet-stream' },
      })).then((r) => done(r.status), (e) => done(String(e)));
    )");
    ASSERT_EQ(stored, 200);
    window.run_script("document.getElementById('win-close').click(); return true;");
    EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
  }
  EXPECT_FALSE(testing::accepts_connections(first_backend)) << "the backend ends with the program";
  EXPECT_TRUE(testing::backend_processes(data_file).empty());

  // Started again: signed in at once, on a backend of its own.
  testing::RealWindow running(exec[0], dir_ / "home" / "cache", user);
  start_from_entry(running);
  EXPECT_TRUE(testing::wait_gate_open(running, 20000)) << running.log();
  ASSERT_EQ(platform::processes_running(installed_executable()).size(), 1u);

  // Uninstalled as the menu entry's action does it, while that copy runs.
  const auto uninstall = exec_arguments(read_file(menu_entry), "Desktop Action Uninstall");
  ASSERT_EQ(uninstall, (std::vector<std::string>{installed_executable().string(), "--uninstall"}));
  int code = -1;
  const std::string note = testing::run_capture(uninstall, &code, user);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(platform::processes_running(installed_executable()).empty()) << "the running copy was ended";
  EXPECT_EQ(running.wait_exit(10000), 0) << "it quit as its own quit does, within the uninstaller's grace\n" << running.log();
  EXPECT_TRUE(wait_until([&] { return testing::backend_processes(data_file).empty(); }, 10000));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(desktop_entry));
  EXPECT_TRUE(fs::exists(data_file));
  EXPECT_NE(note.find("Your Pelko accounts and posts: " + data_file.string()), std::string::npos) << note;
  // Where the backend keeps its objects in a folder beside the rows, the note names it too.
  EXPECT_EQ(note.find("The clips and pictures of your Pelko posts: " + objects_folder.string()) != std::string::npos,
            fs::exists(objects_folder))
      << note;
  EXPECT_NE(note.find("Your settings: "), std::string::npos) << note;
  running.end_session();

  // Installed again and started from the entry: the same account, with its post.
  install_test_build();
  testing::RealWindow window(exec[0], dir_ / "home" / "cache", user);
  start_from_entry(window);
  ASSERT_TRUE(testing::wait_gate_open(window, 20000)) << window.log();
  EXPECT_EQ(page_text(window, "document.getElementById('top-acct-label').textContent"), "@end_to_end");
  EXPECT_TRUE(wait_until([&] { return page_text(window, "document.getElementById('soc-feed-list').textContent").find(title) !=
                                      std::string::npos; },
                         20000))
      << page_text(window, "document.getElementById('soc-feed-list').textContent");
  const auto kept_object = window.run_async_script(R"(
    const done = arguments[arguments.length - 1];
    const s = JSON.parse(localStorage.getItem('vpgmi_nx_ehkeksl_h0'));
    window.__pelkoShell.social.backend().then((b) => fetch(b.url + '/storage/v1/object/public/pelko-media/' + s.user.id + '/kept.bin'))
      .then((r) => r.text()).then(done, (e) => done(String(e)));
  )");
  EXPECT_EQ(kept_object, object_text);
  // And its password signs it in through the form.
  window.run_script("localStorage.removeItem('vpgmi_nx_ehkeksl_h0'); location.reload(); return true;");
  ASSERT_TRUE(wait_until([&] { return testing::gate_locked(window) &&
                                      page_text(window, "document.getElementById('gate-login-view').hidden") == "false"; },
                         30000));
  ASSERT_TRUE(testing::submit_gate_form(window, {.email = "e2e@pelko.test", .password = "e2e-password",
                                                 .display_name = "", .username = ""}));
  ASSERT_TRUE(testing::wait_gate_open(window)) << page_text(window, feedback) << window.log();
  EXPECT_EQ(page_text(window, "document.getElementById('top-acct-label').textContent"), "@end_to_end");
  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
  EXPECT_EQ(window.console_errors(), "") << window.log();
}

TEST_F(EndToEnd, TheInstalledCopySwapsItselfRelaunchesAndExits) {
  install_test_build();
  testing::UpdateServer server;
  const std::string offered = offer_update(server, PELKO_TEST_PROGRAM);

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

// The installer run while the installed copy runs: that copy quits as its own quit does, the
// installer starts the new installed copy and ends, and that copy is the one Pelko left.
TEST_F(EndToEnd, TheInstallerOverARunningCopyLeavesTheNewCopyRunningAlone) {
  install_test_build();
  auto running = start(installed_executable(), kNoUpdateServer, {"--skip-update"});
  ASSERT_TRUE(wait_until([&] { return visible_window(running.pid(), 1360, 860).has_value(); }, 60000)) << log();
  auto installer = start(download_copy("PelkoSetup"), kNoUpdateServer);
  press_install(installer);
  EXPECT_EQ(running.wait_exit(30000), 0) << "the installer ends it as a quit would\n" << log();
  EXPECT_EQ(installer.wait_exit(60000), 0) << log();
  const std::uint32_t left = expect_one_copy_left();
  EXPECT_NE(left, static_cast<std::uint32_t>(running.pid()));
  EXPECT_EQ(command_lines_of(installed_executable()), std::vector<std::string>{installed_executable().string() + " --skip-update "});
}

// A self-update of the running installed copy: the new version, started while the old one ends,
// runs rather than handing its start to the old one, and is the one Pelko left.
TEST_F(EndToEnd, AnUpdateLeavesTheNewVersionRunningAlone) {
  install_test_build();
  testing::UpdateServer server;
  const std::string offered = offer_update(server, PELKO_TEST_BUILD);

  auto old = start(installed_executable(), server.base_url());
  EXPECT_EQ(old.wait_exit(120000), 0) << log();
  EXPECT_EQ(read_file(installed_executable()), offered);
  expect_one_copy_left();
  EXPECT_EQ(command_lines_of(installed_executable()), std::vector<std::string>{installed_executable().string() + " --just-updated "});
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
