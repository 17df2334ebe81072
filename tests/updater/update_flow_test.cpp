// The update flow against the local update server, on a temp copy of a small program.
#include "updater/update_flow.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/headless_shell.h"
#include "platform/sha256.h"
#include "temp_dir.h"
#include "tls_server.h"
#include "update_server.h"
#include "updater/install_location.h"
#include "updater/update_endpoint.h"

namespace pelko::updater {
namespace {

namespace fs = std::filesystem;
using Route = testing::UpdateServer::Route;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison, not as an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_of(const std::string& bytes) {
  platform::Sha256 digest;
  digest.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return digest.finish_hex();
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Each test gets a new fixture, and with it fresh folders, events and log, while the server is
// shared by the whole suite. Its recorded requests outlive a test, which is why the tests count
// requests as a difference from a number taken before the run.
class UpdateFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::UpdateServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The environment must point into the temp folder before any code looks up a user folder, or a
  // test could touch the real one.
  void SetUp() override {
    // Private user folders: the installed copy and its uninstall record live under them.
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    setenv("PELKO_TEST_MARKER", (home_ / "marker").c_str(), 1);
    fs::create_directories(folder_);
    fs::copy_file(PELKO_TEST_PROGRAM, exe_);
    old_bytes_ = read_file(exe_);
    // The offered program: the same one with a tail, so it runs and differs.
    new_bytes_ = old_bytes_ + "new version tail";
    std::ofstream(home_ / "new.bin", std::ios::binary) << new_bytes_;
    endpoint_.host = server_->base_url().substr(7);
    endpoint_.manifest_url = server_->base_url() + "/updates/latest.json";
    endpoint_.policy.allow_loopback_http = true;
    log_sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    spdlog::default_logger()->sinks().push_back(log_sink_);
  }
  // The default logger is global and outlives the fixture, while the sink writes into the member
  // log_. Left in place, it would write to a destroyed stream during the next test.
  void TearDown() override {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), log_sink_), sinks.end());
  }

  // Publishes a manifest and the program it points to. A missing digest leaves the key out of the
  // manifest altogether, which is a different case from a blank one.
  void offer(const std::string& version, const std::string& exe_path, std::optional<std::string> digest,
             Route binary = {}) {
    nlohmann::json manifest = {{"version", version}, {"exe_url", server_->base_url() + exe_path}};
    if (digest) manifest["exe_sha256"] = *digest;
    server_->route("/updates/latest.json", {.body_text = manifest.dump()});
    // A route without any body gets the new program, so a caller that sets only a status would
    // still serve it.
    if (!binary.body_file && !binary.generate && binary.body_text.empty()) binary.body_file = home_ / "new.bin";
    server_->route(exe_path, binary);
  }

  // Runs one whole check with the real process starter, so a successful update does start a
  // program. events_ is replaced on each run, but log_ keeps growing within a test, so a table
  // that searches the log needs a different message for each case.
  UpdateCheckResult run() {
    auto shell = std::make_shared<platform::HeadlessShell>();
    auto result = check_and_apply_update(platform::AppHandle(shell), endpoint_, exe_, platform::system_process_starter());
    events_.clear();
    for (const auto& event : shell->events()) {
      EXPECT_EQ(event.name, "updater://progress");
      events_.push_back(nlohmann::json::parse(event.payload_json));
    }
    spdlog::default_logger()->flush();
    return result;
  }

  // Folds neighbouring events of one stage into one entry, so the result does not depend on how
  // many progress events a transfer sends: checking, downloading, downloading, verifying gives
  // three entries. A stage that came back later would be listed again.
  std::vector<std::string> stages() const {
    std::vector<std::string> stages;
    for (const auto& event : events_) {
      if (stages.empty() || stages.back() != event["stage"]) stages.push_back(event["stage"]);
    }
    return stages;
  }

  // The started program runs on its own, so this polls every 20 ms for up to ten seconds. After
  // that it returns what it has, which may be empty, and the caller's comparison fails.
  std::string marker() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The started program creates the file before it writes its line: wait for the whole line.
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(home_ / "marker")) text = read_file(home_ / "marker");
      if (!text.empty() && text.back() == '\n') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
  }

  std::string log() const { return log_.str(); }

  static testing::UpdateServer* server_;
  testing::TempDir home_;
  // Members are initialised in declaration order, so home_ must stay above folder_, and folder_
  // above exe_.
  fs::path folder_ = home_ / "app";
  fs::path exe_ = folder_ / "pelko";
  std::string old_bytes_, new_bytes_;
  UpdateEndpoint endpoint_;
  std::vector<nlohmann::json> events_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_sink_;
};
testing::UpdateServer* UpdateFlow::server_ = nullptr;

TEST_F(UpdateFlow, NoServerOrAnErrorStatusIsOfflineWithTwoEvents) {
  const struct {
    std::string manifest_url;
    Route route;
    const char* error;
  } cases[] = {
      {"http://127.0.0.1:1/updates/latest.json", {}, "Failed to reach update server"},
      {"", {.status = 404, .body_text = "nope"}, "Update server returned HTTP 404"},
      {"", {.status = 500}, "Update server returned HTTP 500"},
      {"", {.status = 204}, "Update server returned HTTP 204"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // An empty URL keeps the server's own. Only the first case replaces it, with a port where
    // nothing is expected to listen, so its route goes unused.
    if (!c.manifest_url.empty()) endpoint_.manifest_url = c.manifest_url;
    server_->route("/updates/latest.json", c.route);
    const auto result = run();
    EXPECT_FALSE(result.updated);
    EXPECT_EQ(result.status, "offline");
    EXPECT_EQ(result.latest_version, "0.2.3");
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].dump(), nlohmann::json({{"stage", "checking"}, {"title", "Checking for updates…"},
                                                 {"detail", "v0.2.3 • " + endpoint_.host}, {"percent", nullptr}})
                                     .dump());
    EXPECT_EQ(events_[1]["stage"], "ready");
    EXPECT_EQ(events_[1]["detail"], "v0.2.3 • Offline mode");
    EXPECT_EQ(events_[1]["percent"], 100);
    EXPECT_NE(log().find(std::string("Update check skipped (offline/unreachable): ") + c.error), std::string::npos)
        << log();
    endpoint_.manifest_url = server_->base_url() + "/updates/latest.json";
  }
}

TEST_F(UpdateFlow, NoUpdateServerInTheBuildShowsTheVersionAloneWithoutARequest) {
  // The unchanged request count proves that nothing was sent; the status alone is the same as for
  // an unreachable server.
  const auto before = server_->requests().size();
  endpoint_ = release_endpoint("");
  EXPECT_EQ(run().status, "offline");
  ASSERT_EQ(events_.size(), 2u);
  // No update claim and no "Offline mode": nothing was there to reach.
  EXPECT_EQ(events_[0], nlohmann::json::parse(R"({"stage":"checking","title":"Starting Pelko…","detail":"v0.2.3","percent":null})"));
  EXPECT_EQ(events_[1], nlohmann::json::parse(R"({"stage":"ready","title":"Starting Pelko…","detail":"v0.2.3","percent":100})"));
  EXPECT_EQ(server_->requests().size(), before);
  EXPECT_EQ(log().find("offline"), std::string::npos) << log();
}

TEST_F(UpdateFlow, AnEqualVersionIsUpToDateAndCreatesNothing) {
  // The digest is right and the program differs from the old one, so the equal version is the only
  // reason not to install.
  offer("0.2.3", "/bin/same", sha256_of(new_bytes_));
  const auto before = names_in(folder_);
  const auto result = run();
  EXPECT_EQ(result.status, "up_to_date");
  EXPECT_EQ(result.latest_version, "0.2.3");
  EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "uptodate"}));
  EXPECT_EQ(names_in(folder_), before);
  const auto requests = server_->requests();
  EXPECT_EQ(requests.back(), "GET /updates/latest.json PelkoUpdater/0.2.3");
}

// The request count separates two kinds of refusal. A digest that is absent, blank or prefixed
// stops the flow after the manifest, one request. A bare hex digest lets the download go ahead,
// two requests, and the file is refused afterwards. The web page matches its own digest, so the
// hash comparison alone would let it through.
TEST_F(UpdateFlow, AnOfferWithoutAUsableHashOrWithAWebPageIsRefused) {
  const std::string html = "<!doctype html><html><body>Sign in to continue</body></html>";
  std::ofstream(home_ / "page.html") << html;
  const struct {
    const char* name;
    std::optional<std::string> digest;
    bool served_html;
    bool downloads;
  } cases[] = {
      {"no digest", std::nullopt, false, false},
      {"blank digest", "   ", false, false},
      {"prefixed digest", "sha256:" + sha256_of(new_bytes_), false, false},
      {"web page with its own digest", sha256_of(html), true, true},
      {"wrong digest", std::string(64, 'a'), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/bin/") + (c.served_html ? "page" : "program");
    offer("0.2.4", path, c.digest, c.served_html ? Route{.body_file = home_ / "page.html"} : Route{});
    const auto before = server_->requests().size();
    const auto result = run();
    EXPECT_EQ(result.status, "hash_mismatch");
    EXPECT_EQ(result.latest_version, "0.2.4");
    EXPECT_FALSE(result.updated);
    EXPECT_EQ(events_.back()["detail"], "Integrity check failed • running v0.2.3");
    EXPECT_FALSE(fs::exists(exe_.string() + ".new"));
    EXPECT_EQ(read_file(exe_), old_bytes_);
    EXPECT_EQ(server_->requests().size() - before, c.downloads ? 2u : 1u);
  }
  // 60, 33, 100, 111 are the bytes of "<!do", the start of the web page, so the log shows what
  // kind of file arrived.
  EXPECT_NE(log().find("Update integrity mismatch (magic=[60, 33, 100, 111], expected="), std::string::npos) << log();
}

TEST_F(UpdateFlow, AStalledServerDidNotRespond) {
  server_->route("/updates/latest.json", {.stall = true});
  const auto result = run();
  EXPECT_EQ(result.status, "offline");
  EXPECT_NE(log().find("Update check skipped (offline/unreachable): Update server did not respond"), std::string::npos)
      << log();
}

TEST_F(UpdateFlow, ABrokenDownloadLeavesNothingStaged) {
  const struct {
    const char* name;
    Route binary;
    std::string url;
    const char* error;
  } cases[] = {
      {"reset", {.generate = 400000, .reset_after = 100000}, "", "Network interrupted while reading update"},
      {"server error with a body", {.status = 500, .body_text = "\x7F" "ELF oops"}, "", "Update server returned HTTP 500"},
      {"plain http elsewhere", {}, "http://example.invalid/pelko", "Unsupported URL scheme: http://example.invalid/pelko"},
      {"ftp", {}, "ftp://127.0.0.1/pelko", "Unsupported URL scheme: ftp://127.0.0.1/pelko"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("0.2.4", "/bin/broken", sha256_of(new_bytes_), c.binary);
    // offer() puts the server's address in front of the path, so a foreign address needs a
    // manifest written by hand, which replaces the one just set.
    if (!c.url.empty()) {
      server_->route("/updates/latest.json",
                     {.body_text = nlohmann::json({{"version", "0.2.4"}, {"exe_url", c.url},
                                                   {"exe_sha256", sha256_of(new_bytes_)}})
                                       .dump()});
    }
    const auto result = run();
    EXPECT_EQ(result.status, "download_error");
    EXPECT_EQ(events_.back()["detail"], "Update retry next launch • v0.2.3");
    EXPECT_FALSE(fs::exists(exe_.string() + ".new"));
    EXPECT_EQ(read_file(exe_), old_bytes_);
    EXPECT_NE(log().find(std::string("Update download failed: ") + c.error), std::string::npos) << log();
  }
}

// The manifest is valid JSON with a newer version, so its size is the only fault. Nothing in it is
// used, and the latest version stays at the running one.
TEST_F(UpdateFlow, AnOversizedManifestIsAManifestError) {
  server_->route("/updates/latest.json",
                 {.body_text = R"({"version":"0.2.4","notes":")" + std::string(70000, 'n') + "\"}"});
  const auto result = run();
  EXPECT_EQ(result.status, "manifest_error");
  EXPECT_EQ(result.latest_version, "0.2.3");
  EXPECT_EQ(events_.back()["detail"], "v0.2.3");
}

TEST_F(UpdateFlow, AppliesAVerifiedUpdateAndStartsIt) {
  // Two rounds, because a chunked reply gives no length in advance and progress cannot then be
  // worked out as a share of the whole.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    // The program appends to the marker, so a line left from the first round would satisfy
    // marker() at once.
    fs::remove(home_ / "marker");
    fs::remove(exe_.string() + ".old");
    fs::remove(exe_);  // the program of the first round may still be running
    fs::copy_file(PELKO_TEST_PROGRAM, exe_);
    // Upper case and surrounding blanks in the digest must still be accepted, as must a version
    // with a leading v.
    offer("v0.2.4", "/bin/pelko", " " + [&] {
      auto digest = sha256_of(new_bytes_);
      for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return digest;
    }() + " ", Route{.body_file = home_ / "new.bin", .chunked = chunked});
    const auto result = run();
    EXPECT_TRUE(result.updated);
    EXPECT_EQ(result.status, "updated");
    EXPECT_EQ(result.latest_version, "v0.2.4");
    EXPECT_EQ(read_file(exe_), new_bytes_);
    EXPECT_EQ(read_file(exe_.string() + ".old"), old_bytes_);
    EXPECT_FALSE(fs::exists(exe_.string() + ".new"));
    EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0755));
    // This line shows that the file now in place was really started, and with which argument.
    EXPECT_EQ(marker(), "--just-updated\n");
    EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "downloading", "verifying", "installing", "restarting"}));
    EXPECT_EQ(events_.back()["title"], "Updated to vv0.2.4!");
    if (chunked) {
      // One transfer event, at 50, after the Connecting event at 4.
      EXPECT_EQ(events_[1]["percent"], 4);
      EXPECT_EQ(events_[2]["percent"], 50);
      EXPECT_EQ(events_[3]["stage"], "verifying");
    }
  }
  EXPECT_FALSE(fs::exists(home_ / "config" / "Pelko" / "uninstall.ini"));  // not the installed copy
}

TEST_F(UpdateFlow, UpdatingTheInstalledCopyRecordsTheNewVersion) {
  // Looked up only now, after SetUp has redirected the user folders. The record is written because
  // the updated path is the installed one; the test above shows that a copy elsewhere leaves none.
  exe_ = installed_executable();
  fs::create_directories(exe_.parent_path());
  fs::copy_file(PELKO_TEST_PROGRAM, exe_);
  offer("0.3.0", "/bin/installed", sha256_of(new_bytes_));
  EXPECT_EQ(run().status, "updated");
  const std::string record = read_file(home_ / "config" / "Pelko" / "uninstall.ini");
  EXPECT_NE(record.find("\nDisplayVersion=0.3.0\n"), std::string::npos) << record;
}

TEST_F(UpdateFlow, AnExecutableThatCannotStartIsRolledBack) {
  // The ELF start and a matching digest carry this file through the checks before the swap, so it
  // fails only when started. The literal is split because E is a hex digit and would otherwise be
  // read as part of the escape.
  const std::string broken = std::string("\x7F" "ELF") + std::string(4000, '\x01');
  std::ofstream(home_ / "broken.bin", std::ios::binary) << broken;
  offer("0.2.4", "/bin/unrunnable", sha256_of(broken), Route{.body_file = home_ / "broken.bin"});
  const auto result = run();
  EXPECT_FALSE(result.updated);
  EXPECT_EQ(result.status, "swap_error");
  EXPECT_EQ(read_file(exe_), old_bytes_);
  EXPECT_FALSE(fs::exists(exe_.string() + ".new"));
  EXPECT_FALSE(fs::exists(home_ / "marker"));
  EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "downloading", "verifying", "installing"}));
  EXPECT_NE(log().find("Failed moving new executable into place: the new executable cannot start"), std::string::npos)
      << log();
}

TEST_F(UpdateFlow, AReleaseClientRefusesPlainHttpOnLoopback) {
  offer("0.2.4", "/bin/pelko", sha256_of(new_bytes_));
  // Turns off the exception the fixture makes for the local server. The address is refused before
  // any connection, so the request count stays the same.
  endpoint_.policy.allow_loopback_http = false;
  const auto before = server_->requests().size();
  const auto result = run();
  EXPECT_EQ(result.status, "offline");
  EXPECT_EQ(server_->requests().size(), before);
  EXPECT_NE(log().find("Unsupported URL scheme: " + endpoint_.manifest_url), std::string::npos) << log();
}

// The handler offers 9.9.9, so a latest version of 0.2.3 shows that the reply was not used. The
// failure counts as an unreachable server, not as a bad manifest.
TEST_F(UpdateFlow, AServerWhoseCertificateIsNotTrustedIsNeverRead) {
  const testing::TempDir handler_dir;
  const testing::TlsServer tls(testing::write_handler(
      handler_dir, "def handle(request):\n    return 200, '{\"version\": \"9.9.9\", \"exe_url\": \"https://x/y\"}'\n"));
  endpoint_ = release_endpoint(tls.host());
  const auto result = run();
  EXPECT_EQ(result.status, "offline");
  EXPECT_EQ(result.latest_version, "0.2.3");
  EXPECT_NE(log().find("Update check skipped (offline/unreachable): Failed to reach update server"), std::string::npos)
      << log();
}

// run() passes exe_ each time, so this test calls the flow itself, with no path.
TEST_F(UpdateFlow, AnUnknownExecutablePathStopsBeforeTheDownload) {
  offer("0.2.4", "/bin/pelko", sha256_of(new_bytes_));
  auto shell = std::make_shared<platform::HeadlessShell>();
  const auto result =
      check_and_apply_update(platform::AppHandle(shell), endpoint_, std::nullopt, platform::system_process_starter());
  EXPECT_EQ(result.status, "path_error");
  // One event only: this result ends the flow without the closing event that the offline result
  // sends.
  EXPECT_EQ(shell->events().size(), 1u);
}

}  // namespace
}  // namespace pelko::updater
