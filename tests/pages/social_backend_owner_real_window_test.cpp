// The social backend a page talks to is always its own user's, in the real program's window: the
// request key is made once per user, kept private and handed to the page alone; and a second copy
// of the program never sends a request to a port another system user holds, not while it shares
// the first copy's backend and not after the first copy has ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "foreign_listener.h"
#include "services.h"
#include "social_backend.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The public key that builds without a hosted backend used to carry.
constexpr const char* kOldPublicKey = "sb_publishable_pelkolocaldevelopmentkey000";
constexpr const char* kUnreachable = "Pelko can't reach its account service on this computer — quit Pelko and start it again.";

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string feedback(RealWindow& window) {
  return window.run_script("return document.getElementById('gate-auth-feedback').textContent;").get<std::string>();
}

std::uint16_t port_of(const std::string& url) { return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

bool start_to_gate(RealWindow& window) { return window.start() && window.wait_for_mark("pelko:boot-done"); }

void close_window(RealWindow& window) {
  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
}

}  // namespace

TEST(RealWindowSocialBackendOwner, TheKeyIsMadeOnceKeptPrivateAndHandedToThePageAlone) {
  shared_x_server();
  TempDir config;
  RealWindow window(PELKO_BINARY, {}, {"XDG_CONFIG_HOME=" + config.path().string()});
  ASSERT_TRUE(start_to_gate(window)) << window.log();
  const fs::path key_file = config / "Pelko" / "social-backend.key";
  const json backend = page_backend(window);
  ASSERT_TRUE(backend.is_object()) << window.log();
  const std::string key = backend["key"].get<std::string>();
  EXPECT_GE(key.size(), 32u);
  EXPECT_NE(key, kOldPublicKey);
  EXPECT_EQ(read_file(key_file), key);
  struct stat info {};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Neither the page's own script nor the backend's command line carries it (or the old public key).
  const std::string page = window.run_script("return document.documentElement.outerHTML;").get<std::string>();
  EXPECT_EQ(page.find(key), std::string::npos);
  EXPECT_EQ(page.find(kOldPublicKey), std::string::npos);
  const auto backends = backend_processes(backend_data_file(window));
  ASSERT_EQ(backends.size(), 1u);
  const std::string command_line = read_file("/proc/" + std::to_string(backends[0]) + "/cmdline");
  EXPECT_EQ(command_line.find(key), std::string::npos);
  EXPECT_EQ(command_line.find(kOldPublicKey), std::string::npos);
  EXPECT_NE(command_line.find(std::string("--key-file") + '\0' + key_file.string()), std::string::npos) << command_line;

  // The backend takes it: a sign-up through the page opens the gate.
  ASSERT_TRUE(open_gate(window, "key_keeper")) << window.log();
  close_window(window);
  window.end_session();

  // The next start hands the same key.
  ASSERT_TRUE(start_to_gate(window)) << window.log();
  EXPECT_EQ(page_backend(window)["key"], key);
  EXPECT_TRUE(wait_gate_open(window)) << "the session made with it still opens the gate";
  close_window(window);
  EXPECT_EQ(window.log().find(key), std::string::npos) << "the key is never logged";
}

// The first copy ends while the second stands still (stopped, as a suspended program would), and
// another system user takes the port at once, before the second copy takes the backend over: the
// order that leaves the second copy's page an address held by someone else. It never sends there,
// and the backend comes back on a port of its own, where its page follows.
TEST(RealWindowSocialBackendOwner, ASecondCopyNeverSendsToAnotherUsersListenerAndTakesOverOnAPortOfItsOwn) {
  const std::string unavailable = ForeignListener::unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  std::string why;
  if (!enter_private_network(&why)) GTEST_SKIP() << "needs a network namespace of its own: " << why;
  shared_x_server();
  TempDir user;
  const std::vector<std::string> env = {"HOME=" + (user / "home").string(), "XDG_DATA_HOME=" + (user / "data").string(),
                                        "XDG_CONFIG_HOME=" + (user / "config").string()};
  const fs::path data_file = user / "data" / "Skorvix" / "local-backend.json";
  // Two sessions of one user (each its own runtime folder), so the second start runs a copy of its
  // own rather than handing its launch to the first.
  auto in_session = [&](const char* name) {
    const fs::path runtime = user / name;
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> session = env;
    session.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    return session;
  };
  RealWindow first(PELKO_BINARY, {}, in_session("run-1"));
  RealWindow second(PELKO_BINARY, {}, in_session("run-2"));
  ASSERT_TRUE(start_to_gate(first)) << first.log();
  const std::string old_url = page_backend_url(first);
  ASSERT_FALSE(old_url.empty()) << first.log();
  ASSERT_TRUE(start_to_gate(second)) << second.log();
  EXPECT_EQ(page_backend_url(second), old_url) << "the second copy shares the first one's backend";

  ASSERT_EQ(::kill(second.program_pid(), SIGSTOP), 0);
  close_window(first);
  ASSERT_TRUE(wait_until([&] { return !accepts_connections(old_url); }, 10000));
  ForeignListener theirs("127.0.0.1", port_of(old_url));
  ASSERT_TRUE(theirs.wait_listening()) << theirs.log();
  ASSERT_EQ(::kill(second.program_pid(), SIGCONT), 0);

  // The second copy runs the backend on a port of its own, and its page follows.
  std::string new_url;
  ASSERT_TRUE(wait_until([&] { return !(new_url = page_backend_url(second)).empty(); }, 30000)) << second.log();
  EXPECT_NE(new_url, old_url);
  EXPECT_EQ(backend_processes(data_file).size(), 1u);
  const GateForm sign_up = {.email = "owner@pelko.test", .password = "owner-password", .display_name = "Owner",
                            .username = "owner"};
  ASSERT_TRUE(submit_gate_form(second, sign_up));
  EXPECT_TRUE(wait_gate_open(second)) << feedback(second) << second.log();
  EXPECT_EQ(theirs.received(), "") << "another user's listener got the page's request";
  close_window(second);
}

// The backend ends under the program (a crash): the program starts it again on the same address,
// and the page's next sign-up goes through, without Pelko being started again.
TEST(RealWindowSocialBackendOwner, ABackendThatEndsIsStartedAgainAndThePagesNextRequestGoesThrough) {
  shared_x_server();
  RealWindow window(PELKO_BINARY);
  ASSERT_TRUE(start_to_gate(window)) << window.log();
  const std::string url = page_backend_url(window);
  ASSERT_FALSE(url.empty()) << window.log();
  const int program = window.program_pid();
  std::vector<int> backends;
  ASSERT_TRUE(wait_until([&] { return (backends = backend_processes(backend_data_file(window))).size() == 1; }, 10000));
  ::kill(backends[0], SIGKILL);

  ASSERT_TRUE(submit_gate_form(window, {.email = "again@pelko.test", .password = "again-password", .display_name = "Again",
                                        .username = "again"}));
  EXPECT_TRUE(wait_gate_open(window)) << feedback(window) << window.log();
  EXPECT_EQ(page_backend_url(window), url);
  EXPECT_NE(window.log().find("the social backend on " + url + " was killed by signal 9; it is started again"),
            std::string::npos)
      << window.log();
  EXPECT_NE(window.log().find("the social backend was started again on " + url), std::string::npos) << window.log();
  EXPECT_EQ(window.program_pid(), program);
  EXPECT_EQ(window.program_state(), "runs (process " + std::to_string(program) + ")");
  close_window(window);
}
