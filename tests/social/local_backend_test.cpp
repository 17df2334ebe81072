// The social backend the program runs for its user: its data (rows and objects) moves out of the
// install folder once and never over newer data; a second copy of the program shares the first
// one's backend and takes it over on the same address when the first ends, but never hands over a
// port another user holds; the main page's operation hands over the address with the user's key,
// which is made once and kept private; and stopping it closes its port.
#include "social/local_backend.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "child_process.h"
#include "foreign_listener.h"
#include "loopback_exchange.h"
#include "log_capture.h"
#include "platform/file_lock.h"
#include "platform/headless_shell.h"
#include "services.h"
#include "social/private_key.h"
#include "social_backend.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace pelko::social {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::uint16_t port_of(const BackendAddress& address) {
  return static_cast<std::uint16_t>(std::stoi(address.url.substr(address.url.rfind(':') + 1)));
}

// The page's operation: its reply, once it comes.
platform::CommandReply reply_of(const std::function<void(platform::ReplyHandle)>& operation) {
  std::promise<platform::CommandReply> answered;
  auto reply = answered.get_future();
  operation(platform::ReplyHandle([&answered](platform::CommandReply given) { answered.set_value(std::move(given)); }));
  return reply.get();
}

// What the page is told of a backend that stopped until the user asks for another start.
struct Stopped {
  std::string cause;
  std::string data_folder;
};
using Answer = std::variant<BackendAddress, std::string, Stopped>;

Answer answer_of(const platform::CommandReply& reply) {
  if (reply.kind != platform::CommandReply::Kind::Json) return reply.text;
  const auto json = nlohmann::json::parse(reply.text);
  if (json.contains("cause")) return Stopped{json["cause"], json["dataFolder"]};
  return BackendAddress{json["url"], json["key"]};
}

// For failure messages.
std::string describe(const Answer& answer) {
  if (const auto* address = std::get_if<BackendAddress>(&answer)) return "the address " + address->url;
  if (const auto* stopped = std::get_if<Stopped>(&answer)) return "stopped: " + stopped->cause;
  return "the reason " + std::get<std::string>(answer);
}

// The address the backend hands the page, or why it hands none.
Answer ask(LocalBackend& backend) {
  return answer_of(reply_of([&backend](platform::ReplyHandle handle) { backend.hand_address(std::move(handle)); }));
}

std::string command_line_of(int pid) {
  std::string line = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class LocalBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
  }
  fs::path install_folder() const { return home_ / "data" / "Pelko"; }
  testing::TempDir home_;
};

TEST_F(LocalBackendTest, DataMovesOutOfTheInstallFolderOnceAndNeverOverNewerData) {
  using Paths = std::vector<fs::path>;
  const fs::path old_rows = install_folder() / "local-backend.json";
  const fs::path old_object = install_folder() / "local-backend-objects" / "pelko-media" / "clip.mp4";
  EXPECT_EQ(local_backend_data_file(), home_ / "data" / "Skorvix" / "local-backend.json");
  EXPECT_EQ(local_backend_objects_folder(), home_ / "data" / "Skorvix" / "local-backend-objects");
  EXPECT_EQ(move_local_backend_data(install_folder()), Paths{}) << "nothing to move";

  // The rows and the objects beside them move together.
  write_file(old_rows, "old");
  write_file(old_object, "clip");
  EXPECT_EQ(move_local_backend_data(install_folder()), Paths{});
  EXPECT_EQ(read_file(local_backend_data_file()), "old");
  EXPECT_EQ(read_file(local_backend_objects_folder() / "pelko-media" / "clip.mp4"), "clip");
  EXPECT_FALSE(fs::exists(old_rows));
  EXPECT_FALSE(fs::exists(install_folder() / "local-backend-objects"));

  write_file(old_rows, "older");
  write_file(old_object, "older clip");
  EXPECT_EQ(move_local_backend_data(install_folder()), (Paths{install_folder() / "local-backend-objects", old_rows}));
  EXPECT_EQ(read_file(local_backend_data_file()), "old");
  EXPECT_EQ(read_file(local_backend_objects_folder() / "pelko-media" / "clip.mp4"), "clip");
  EXPECT_EQ(read_file(old_rows), "older") << "left where it was";
  EXPECT_EQ(read_file(old_object), "older clip") << "left where it was";
}

// A move stopped after the objects and the journal (the rows' move failed, or the program ended):
// the next start finds the rows still in the old place and finishes it.
TEST_F(LocalBackendTest, AMoveStoppedBeforeTheRowsIsFinishedAtTheNextStart) {
  using Paths = std::vector<fs::path>;
  const fs::path old_rows = install_folder() / "local-backend.json";
  const fs::path new_journal = local_backend_data_file().parent_path() / "local-backend.journal";
  write_file(local_backend_objects_folder() / "clip", "clip");
  write_file(new_journal, "changes");
  write_file(old_rows, "rows");
  EXPECT_EQ(move_local_backend_data(install_folder()), Paths{});
  EXPECT_EQ(read_file(local_backend_data_file()), "rows");
  EXPECT_EQ(read_file(local_backend_objects_folder() / "clip"), "clip");
  EXPECT_EQ(read_file(new_journal), "changes");
  EXPECT_FALSE(fs::exists(old_rows));

  // The journal moves with the rows.
  fs::remove_all(home_ / "data" / "Skorvix");
  write_file(install_folder() / "local-backend.journal", "changes");
  write_file(old_rows, "rows");
  EXPECT_EQ(move_local_backend_data(install_folder()), Paths{});
  EXPECT_EQ(read_file(new_journal), "changes");
  EXPECT_EQ(read_file(local_backend_data_file()), "rows");
}

// The backend ends under the program (a crash, a kill): it is started again on the address the
// page knows, at once; ends that follow soon after a start wait longer each time, and each end is
// logged.
TEST_F(LocalBackendTest, ABackendThatEndsIsStartedAgainOnItsAddress) {
  testing::LogCapture log;
  auto backend = LocalBackend::start(install_folder());
  const auto first = ask(*backend);
  ASSERT_TRUE(std::holds_alternative<BackendAddress>(first)) << std::get<std::string>(first);
  const auto& address = std::get<BackendAddress>(first);
  const std::string ended = "the social backend on " + address.url + " was killed by signal 9; it is started again";
  for (int end = 1; end <= 3; ++end) {
    std::vector<int> pids;
    ASSERT_TRUE(testing::wait_until(
        [&] { return (pids = pelko::testing::backend_processes(local_backend_data_file())).size() == 1; }, 10000))
        << pids.size() << " backend processes";
    const auto killed_at = std::chrono::steady_clock::now();
    ::kill(pids[0], SIGKILL);
    ASSERT_TRUE(testing::wait_until([&] { return log.count(ended) == end; }, 10000)) << "end " << end;
    // The page's next ask waits for the new backend and gets the same address.
    const auto again = ask(*backend);
    ASSERT_TRUE(std::holds_alternative<BackendAddress>(again)) << std::get<std::string>(again);
    EXPECT_EQ(std::get<BackendAddress>(again).url, address.url) << "end " << end;
    EXPECT_EQ(std::get<BackendAddress>(again).key, address.key);
    EXPECT_TRUE(accepts(port_of(address)));
    EXPECT_GE(std::chrono::steady_clock::now() - killed_at, LocalBackend::kRestartPauses[end - 1]) << "end " << end;
  }
  EXPECT_EQ(log.count(ended), 3);
  EXPECT_EQ(log.count("the social backend was started again on " + address.url), 3);
  backend->stop();
  EXPECT_FALSE(accepts(port_of(address)));
  EXPECT_EQ(log.count("it is started again"), 3) << "a backend that was stopped is not started again";
}

TEST_F(LocalBackendTest, ASecondCopySharesTheFirstOnesBackendThenRunsItOnTheSameAddress) {
  ASSERT_TRUE(build_uses_local_backend());
  write_file(install_folder() / "local-backend.json", R"({"users":[],"rows":{"profiles":[],"social_posts":[],)"
                                                      R"("post_likes":[],"post_comments":[],"post_bookmarks":[],)"
                                                      R"("user_follows":[]},"objects":{}})");
  // The last start's port, one the system hands no other program, so the take-over finds it free.
  const testing::PortClaim claimed;
  write_file(local_backend_data_file().string() + ".lock", std::to_string(claimed.port()));
  auto first = LocalBackend::start(install_folder());
  auto first_address = ask(*first);
  ASSERT_TRUE(std::holds_alternative<BackendAddress>(first_address)) << std::get<std::string>(first_address);
  const auto& address = std::get<BackendAddress>(first_address);
  EXPECT_EQ(address.url, "http://127.0.0.1:" + std::to_string(claimed.port()));
  EXPECT_FALSE(address.key.empty());
  EXPECT_TRUE(accepts(port_of(address)));
  EXPECT_FALSE(fs::exists(install_folder() / "local-backend.json")) << "its data was moved first";

  auto second = LocalBackend::start(install_folder());
  auto second_address = ask(*second);
  ASSERT_TRUE(std::holds_alternative<BackendAddress>(second_address));
  EXPECT_EQ(std::get<BackendAddress>(second_address).url, address.url);

  // The page's operation: the address as JSON, or why there is none.
  auto shell = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app(shell);
  const auto operation = [&app](platform::ReplyHandle reply) { social_backend_address(app, std::move(reply)); };
  EXPECT_EQ(reply_of(operation).kind, platform::CommandReply::Kind::Error);
  app.manage(first);
  const auto reply = reply_of(operation);
  ASSERT_EQ(reply.kind, platform::CommandReply::Kind::Json);
  EXPECT_EQ(nlohmann::json::parse(reply.text), (nlohmann::json{{"url", address.url}, {"key", address.key}}));
  app.release_states();

  // The address is handed (and the port accepts) before the child has become the backend; the
  // backend names its address in its data file once it serves.
  nlohmann::json base;
  EXPECT_TRUE(testing::wait_until(
      [&] { return (base = nlohmann::json::parse(read_file(local_backend_data_file()))["base"]) == address.url; }, 10000))
      << "the data file names " << base;
  first->stop();
  EXPECT_FALSE(accepts(port_of(address)));
  // Its data file still names the address it listened on last.
  EXPECT_EQ(nlohmann::json::parse(read_file(local_backend_data_file()))["base"], address.url);

  // The second copy (a new version started by an update, say) now runs the backend itself, on the
  // address its page already uses.
  EXPECT_TRUE(testing::wait_until([&] { return accepts(port_of(address)); }, 10000));
  second_address = ask(*second);
  ASSERT_TRUE(std::holds_alternative<BackendAddress>(second_address));
  EXPECT_EQ(std::get<BackendAddress>(second_address).url, address.url);
  second->stop();
  EXPECT_FALSE(accepts(port_of(address)));
}

// The request key: made at the first start, readable by the user alone, the same at every start,
// handed with the address and never on the backend's command line.
TEST_F(LocalBackendTest, TheKeyIsMadeOnceKeptPrivateAndHandedWithTheAddress) {
  const fs::path key_file = home_ / "config" / "Pelko" / "social-backend.key";
  std::string key;
  for (int start = 0; start < 2; ++start) {
    auto backend = LocalBackend::start(install_folder());
    const auto address = ask(*backend);
    ASSERT_TRUE(std::holds_alternative<BackendAddress>(address)) << std::get<std::string>(address);
    if (start == 0) key = std::get<BackendAddress>(address).key;
    EXPECT_EQ(std::get<BackendAddress>(address).key, key) << "start " << start;
    EXPECT_EQ(read_file(key_file), key);
    struct stat info {};
    ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The address is known before the child has become node: wait for its command line.
    std::vector<int> pids;
    ASSERT_TRUE(testing::wait_until([&] { return (pids = pelko::testing::backend_processes(local_backend_data_file())).size() == 1; },
                                    10000))
        << pids.size() << " backend processes";
    EXPECT_EQ(command_line_of(pids[0]).find(key), std::string::npos) << command_line_of(pids[0]);
    backend->stop();
  }
  EXPECT_GE(key.size(), 32u);
  EXPECT_NE(key, "sb_publishable_pelkolocaldevelopmentkey000");
}

// Another copy of Pelko of this user holds the data, but its lock names a port another system user
// listens on (its backend ended and someone took the port): this copy hands no address and starts no
// second backend on the same data; once that copy has ended, it runs the backend on another port.
TEST_F(LocalBackendTest, ALockNamingAnotherUsersPortHandsNoAddressAndTheTakeOverGoesElsewhere) {
  const std::string unavailable = pelko::testing::ForeignListener::unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const std::uint16_t port = free_port();
  pelko::testing::ForeignListener theirs("127.0.0.1", port);
  ASSERT_TRUE(theirs.wait_listening()) << theirs.log();
  fs::create_directories(local_backend_data_file().parent_path());
  auto held = platform::FileLock::try_acquire(local_backend_data_file().string() + ".lock");
  auto lock = std::make_optional(std::move(std::get<platform::FileLock>(held)));
  ASSERT_EQ(lock->write_text(std::to_string(port)), std::nullopt);
  // The copy holding the lock made the user's key at its first start: only the listener's owner
  // stands between this copy and handing out the address.
  const auto key = PrivateKey::load_or_create(*local_backend_key_file(), 32, PrivateKey::Form::Hex, "The key");
  ASSERT_TRUE(std::holds_alternative<PrivateKey>(key)) << std::get<std::string>(key);

  auto backend = LocalBackend::start(install_folder());
  const auto refused = ask(*backend);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused)) << std::get<BackendAddress>(refused).url;
  EXPECT_NE(std::get<std::string>(refused).find("Another user's program listens on"), std::string::npos)
      << std::get<std::string>(refused);

  lock.reset();
  Answer taken;
  ASSERT_TRUE(pelko::testing::wait_until(
      [&] {
        taken = ask(*backend);
        return std::holds_alternative<BackendAddress>(taken) && port_of(std::get<BackendAddress>(taken)) != port;
      },
      30000));
  EXPECT_TRUE(accepts(port_of(std::get<BackendAddress>(taken))));
  backend->stop();
  EXPECT_EQ(theirs.received(), "");
}

// A request as the page sends it to the backend, from its own origin, with the key.
std::string page_request(const std::string& method, const std::string& target, std::uint16_t port,
                         const std::string& key, const std::string& body = "") {
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nOrigin: pelko://localhost\r\nConnection: close\r\n";
  if (!key.empty()) head += "apikey: " + key + "\r\n";
  if (!body.empty()) head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return head + "\r\n" + body;
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
std::string body_of(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

constexpr const char* kEmptyStore = R"({"users":[],"rows":{"profiles":[],"social_posts":[],"post_likes":[],)"
                                    R"("post_comments":[],"post_bookmarks":[],"user_follows":[]},"objects":{}})";

// A rows file the backend cannot read: it says so, naming the file, and ends before it serves. The
// program does not start it again on its own; the page learns why and where the data is, and
// requests already sent to the address are answered with the cause instead of waiting. Once the
// file is mended, the page's "Try again" brings the backend back on the same address.
TEST_F(LocalBackendTest, ABackendThatCannotStartStaysStoppedSaysWhyAndStartsAgainWhenAsked) {
  testing::LogCapture log;
  const fs::path rows = local_backend_data_file();
  write_file(rows, R"({"users": [)");
  auto backend = LocalBackend::start(install_folder());
  const auto port = static_cast<std::uint16_t>(std::stoi(read_file(rows.string() + ".lock")));
  const std::string key = read_file(*local_backend_key_file());
  // Sent at once: it waits in the socket's queue while the backend tries to start.
  const std::string sign_up = R"({"email":"early@pelko.test","password":"early-password"})";
  auto early = std::async(std::launch::async, [&] {
    return testing::loopback_exchange(port, page_request("POST", "/auth/v1/signup", port, key, sign_up));
  });

  const auto answer = ask(*backend);
  ASSERT_TRUE(std::holds_alternative<Stopped>(answer)) << describe(answer);
  const auto& [cause, data_folder] = std::get<Stopped>(answer);
  EXPECT_NE(cause.find(rows.string()), std::string::npos) << cause;
  EXPECT_NE(cause.find("could not start"), std::string::npos) << cause;
  EXPECT_EQ(cause.find(key), std::string::npos);
  EXPECT_EQ(data_folder, rows.parent_path().string());

  const auto waited = early.get();
  EXPECT_EQ(status_line(waited.reply), "HTTP/1.1 503 Service Unavailable") << waited.reply;
  EXPECT_NE(waited.reply.find("\r\nAccess-Control-Allow-Origin: pelko://localhost\r\n"), std::string::npos) << waited.reply;
  EXPECT_EQ(nlohmann::json::parse(body_of(waited.reply), nullptr, false), (nlohmann::json{{"message", cause}}));

  // What the address answers meanwhile: the page's preflight passes, the cause goes only to
  // requests with the key, and other origins get no leave to read it.
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    bool cause_shown;
    bool page_origin_allowed;
  };
  const Case cases[] = {
      {"the page's preflight",
       "OPTIONS /auth/v1/token HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: pelko://localhost\r\n"
       "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: apikey, content-type\r\n\r\n",
       "HTTP/1.1 204 No Content", false, true},
      {"a read with the key", page_request("GET", "/rest/v1/profiles?select=id", port, key),
       "HTTP/1.1 503 Service Unavailable", true, true},
      {"a read without the key", page_request("GET", "/rest/v1/profiles?select=id", port, ""),
       "HTTP/1.1 503 Service Unavailable", false, true},
      {"a read with another key", page_request("GET", "/rest/v1/profiles?select=id", port, std::string(key.size(), 'a')),
       "HTTP/1.1 503 Service Unavailable", false, true},
      {"another origin", "GET /rest/v1/profiles HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable", false, false},
  };
  for (const auto& c : cases) {
    const auto reply = testing::loopback_exchange(port, c.request).reply;
    EXPECT_EQ(status_line(reply), c.status) << c.name << "\n" << reply;
    EXPECT_EQ(reply.find(rows.string()) != std::string::npos, c.cause_shown) << c.name << "\n" << reply;
    EXPECT_EQ(reply.find("Access-Control-Allow-Origin: pelko://localhost\r\n") != std::string::npos,
              c.page_origin_allowed)
        << c.name << "\n" << reply;
    EXPECT_EQ(reply.find("evil.example"), std::string::npos) << c.name << ": what came is never sent back";
  }

  // Not started again: past the first pauses, no backend runs, the rows are as they were.
  std::this_thread::sleep_for(LocalBackend::kRestartPauses[1] + std::chrono::seconds(2));
  EXPECT_TRUE(pelko::testing::backend_processes(rows).empty());
  EXPECT_EQ(log.count("was started again"), 0);
  EXPECT_EQ(read_file(rows), R"({"users": [)");
  EXPECT_TRUE(std::holds_alternative<Stopped>(ask(*backend)));

  // Mended, and asked to start again through the page's operation: it serves on the same address.
  write_file(rows, kEmptyStore);
  auto shell = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app(shell);
  app.manage(backend);
  const auto again = answer_of(reply_of([&app](platform::ReplyHandle reply) { social_backend_restart(app, std::move(reply)); }));
  app.release_states();
  ASSERT_TRUE(std::holds_alternative<BackendAddress>(again)) << describe(again);
  EXPECT_EQ(std::get<BackendAddress>(again).url, "http://127.0.0.1:" + std::to_string(port));
  const auto served = testing::loopback_exchange(port, page_request("POST", "/auth/v1/signup", port, key, sign_up));
  EXPECT_TRUE(status_line(served.reply).starts_with("HTTP/1.1 200")) << served.reply;
  backend->stop();
}

// A backend of the same data that is still there when this one starts (an earlier one folding its
// journal on its way out, or one started by hand) keeps the data to itself: this one is started
// again after the pauses, not stopped for good, and serves once the other has ended.
TEST_F(LocalBackendTest, ABackendWhoseDataIsStillInUseIsStartedAgainOnceTheOtherEnds) {
  testing::LogCapture log;
  const fs::path rows = local_backend_data_file();
  const fs::path other_key = home_ / "other.key";
  write_file(other_key, "a key of the other backend's own");
  fs::permissions(other_key, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  testing::ChildProcess other({"node", PELKO_BACKEND_SERVER, "--key-file", other_key.string(), "--data", rows.string(),
                               "--port", std::to_string(free_port())});
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(rows); }, 10000)) << "the other backend never started";

  auto backend = LocalBackend::start(install_folder());
  ASSERT_TRUE(testing::wait_until([&] { return log.count("it is started again") >= 2; }, 10000))
      << "stopped while the other still kept the data";
  other.stop();

  Answer answer;
  ASSERT_TRUE(testing::wait_until([&] { return !std::holds_alternative<std::string>(answer = ask(*backend)); }, 20000))
      << describe(answer);
  ASSERT_TRUE(std::holds_alternative<BackendAddress>(answer)) << describe(answer);
  EXPECT_EQ(pelko::testing::backend_processes(rows).size(), 1u);
  EXPECT_EQ(log.count("it waits for the user to start it again"), 0);
  backend->stop();
}

// A backend that keeps ending soon after each start (it serves, then ends) is started again after
// each of the pauses, and after one end more it stays stopped, with the last end as its cause.
TEST_F(LocalBackendTest, ABackendThatKeepsEndingSoonAfterEachStartIsStoppedAfterThePauses) {
  testing::LogCapture log;
  auto backend = LocalBackend::start(install_folder());
  const std::size_t ends = std::size(LocalBackend::kRestartPauses) + 1;
  for (std::size_t end = 1; end <= ends; ++end) {
    Answer served;
    ASSERT_TRUE(testing::wait_until([&] { return std::holds_alternative<BackendAddress>(served = ask(*backend)); }, 60000))
        << "end " << end << ": " << describe(served);
    std::vector<int> pids;
    ASSERT_TRUE(testing::wait_until(
        [&] { return (pids = pelko::testing::backend_processes(local_backend_data_file())).size() == 1; }, 10000));
    ::kill(pids[0], SIGKILL);
    ASSERT_TRUE(testing::wait_until([&] { return log.count("was killed by signal 9") == static_cast<int>(end); }, 10000))
        << "end " << end;
  }
  const auto answer = ask(*backend);
  ASSERT_TRUE(std::holds_alternative<Stopped>(answer)) << describe(answer);
  EXPECT_NE(std::get<Stopped>(answer).cause.find("was killed by signal 9"), std::string::npos)
      << std::get<Stopped>(answer).cause;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(pelko::testing::backend_processes(local_backend_data_file()).empty());
  EXPECT_EQ(log.count("was started again"), static_cast<int>(ends - 1));
  backend->stop();
}

}  // namespace
}  // namespace pelko::social
