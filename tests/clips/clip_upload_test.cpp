// Uploads with the real curl against a local TLS stand-in for the three hosts.
#include "clips/clip_upload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "clips/clip_folders.h"
#include "clips/clip_listing.h"
#include "platform/runtime.h"
#include "temp_dir.h"
#include "tls_server.h"
#include "wait_until.h"

namespace pelko::clips {
namespace {
namespace fs = std::filesystem;

// Each host's answer: ["ok", text], ["500", ""] or ["hang", seconds], read from a file the
// test rewrites per case.
constexpr const char* kHandler = R"PY(
import json, time
ROUTES = {"/user/api.php": "catbox", "/resources/internals/api.php": "litterbox", "/upload": "uguu"}
def handle(request):
    mode = json.load(open(MODE_FILE))
    kind, text = mode.get(ROUTES.get(request["path"], ""), ["500", ""])
    if kind == "hang":
        time.sleep(float(text))
        return 500, "late"
    if kind == "500":
        return 500, "server error"
    return 200, text
)PY";

// Cases share one temporary folder and one TLS server, while each case gets its own home folder
// and clip folder. The server's request log runs on through the suite, so seen_ marks where the
// current case, or the current part of it, begins.
class Upload : public ::testing::Test {
 protected:
  // The order matters: the path of the mode file is written into the handler's source, and the
  // handler must exist before the server starts with it. The file itself is read again at each
  // request, so answer() takes effect without a restart.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    mode_ = *dir_ / "mode.json";
    // dump() gives the path as a quoted and escaped string, which Python reads as a string
    // literal.
    const std::string source = "MODE_FILE = " + nlohmann::json(mode_.string()).dump() + "\n" + kHandler;
    server_ = new testing::TlsServer(testing::write_handler(*dir_, source));
    server_->trust_in_curl();
  }
  static void TearDownTestSuite() {
    // The server goes first, because its handler and mode file live in the folder.
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    fs::create_directories(clips_);
    // Requests of earlier cases are still in the log; requested() skips that many.
    seen_ = server_->requests().size();
  }
  // The temporary stream closes at the end of the statement, so the whole answer is on disk before
  // the next upload starts.
  static void answer(const nlohmann::json& mode) { std::ofstream(mode_) << mode.dump(); }
  // One server plays all three hosts; the handler tells them apart by the request path alone.
  static UploadHosts hosts() { return {server_->host(), server_->host(), server_->host()}; }
  std::vector<fs::path> folders() const { return {clips_}; }
  // Paths of the requests made since the case began.
  std::vector<std::string> requested() const {
    std::vector<std::string> paths;
    const auto all = server_->requests();
    for (std::size_t i = seen_; i < all.size(); ++i) paths.push_back(all[i]["path"]);
    return paths;
  }
  fs::path clip(const std::string& name, std::uint64_t size = 1000) const {
    const fs::path path = clips_ / name;
    // At most 1000 bytes are really written. A larger size is reached by extending the file, so a
    // clip just over a host's limit costs hardly any disk space or time.
    std::ofstream(path) << std::string(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1000)), 'c');
    if (size > 1000) fs::resize_file(path, size);  // sparse
    return path;
  }
  // Gives the outcome as one text, so that a case can compare it directly. An upload that
  // unexpectedly succeeds shows up as "(uploaded)", and an exception other than ClipError still
  // fails the test.
  std::string upload_error(const std::string& path) const {
    try {
      upload_clip_for_sharing(path, folders(), hosts());
    } catch (const ClipError& e) {
      return e.what();
    }
    return "(uploaded)";
  }

  static testing::TempDir* dir_;
  static fs::path mode_;
  static testing::TlsServer* server_;
  testing::TempDir home_;
  fs::path clips_ = home_ / "clips";
  std::size_t seen_ = 0;
};
testing::TempDir* Upload::dir_ = nullptr;
fs::path Upload::mode_;
testing::TlsServer* Upload::server_ = nullptr;

// A coroutine takes its inputs by value: a lambda's captures would not outlive the lambda.
asio::awaitable<void> upload_in_background(std::string path, std::vector<fs::path> folders, UploadHosts hosts,
                                           std::atomic<int>* done) {
  auto job = [path, folders, hosts] {
    // A failed upload is expected here. Swallowing the error lets the coroutine go on to count
    // itself as done.
    try {
      upload_clip_for_sharing(path, folders, hosts);
    } catch (const ClipError&) {
    }
  };
  co_await platform::run_blocking(std::move(job));
  ++*done;
}

const std::string kFailed = "Upload failed \u2014 check your internet connection and try again";

TEST_F(Upload, FallsThroughTheHostsInOrder) {
  const auto path = clip("a.mp4");
  answer({{"catbox", {"500", ""}}, {"litterbox", {"ok", "https://litter.example/abc.mp4\n"}}});
  // The spaces and line break around the path are dropped, and so is the line break that ends the
  // host's reply.
  EXPECT_EQ(upload_clip_for_sharing(" \n" + path.string() + " ", folders(), hosts()), "https://litter.example/abc.mp4");
  EXPECT_EQ(requested(), (std::vector<std::string>{"/user/api.php", "/resources/internals/api.php"}));

  seen_ = server_->requests().size();
  // Both plain-text hosts answer with status 200 here, but neither text is an https link:
  // "https:/" is one slash short. The third host's link comes out of its JSON unchanged, with its
  // trailing space kept.
  answer({{"catbox", {"ok", "error: no"}},
          {"litterbox", {"ok", "https:/"}},
          {"uguu", {"ok", R"({"success":true,"files":[{"url":"https://u.example/x.mp4 "}]})"}}});
  EXPECT_EQ(upload_clip_for_sharing(path.string(), folders(), hosts()), "https://u.example/x.mp4 ");
  EXPECT_EQ(requested().size(), 3u);
}

TEST_F(Upload, BadRepliesFailTheirRowAndAllFailingGivesTheFinalText) {
  // The extension in capitals is accepted; otherwise the error would be the one about .mp4 clips.
  const auto path = clip("CLIP.MP4");
  for (const char* uguu : {"not json", R"({"files":[]})", R"({"files":[{"url":5}]})",
                           R"({"files":[{"url":"http://u.example/x"}]})"}) {
    // A plain http link counts as a failure too, from the first host as well as inside the third
    // host's JSON.
    answer({{"catbox", {"ok", "http://plain.example/x"}}, {"litterbox", {"500", ""}}, {"uguu", {"ok", uguu}}});
    EXPECT_EQ(upload_error(path.string()), kFailed) << uguu;
  }
}

TEST_F(Upload, ChecksComeFirst) {
  EXPECT_EQ(upload_error((clips_ / "missing.webm").string()), "Clip file not found on disk");
  // The last name consists of nothing but the extension, and is refused although it ends in
  // ".mp4".
  for (const char* name : {"clip.webm", "clip.mp4.txt", "clip", ".mp4"}) {
    EXPECT_EQ(upload_error(clip(name).string()), "Only .mp4 clips can be uploaded") << name;
  }
  // A clip outside the clip folders is refused as such, also through a link in a clip folder.
  testing::TempDir elsewhere;
  std::ofstream(elsewhere / "x.mp4") << "x";
  fs::create_symlink(elsewhere / "x.mp4", clips_ / "out.mp4");
  for (const auto& outside : {elsewhere / "x.mp4", clips_ / "out.mp4"}) {
    EXPECT_EQ(upload_error(outside.string()), "Upload failed \u2014 the file is not in a clip folder") << outside;
  }
  // The server has seen nothing so far: each refusal above came before a request was made.
  EXPECT_TRUE(requested().empty());
  // A folder named like a clip passes both checks, and no host can take it.
  fs::create_directory(clips_ / "folder.mp4");
  // The first host is ready to accept, so the failure below comes from the folder and not from the
  // answers.
  answer({{"catbox", {"ok", "https://files.example/1"}}});
  EXPECT_EQ(upload_error((clips_ / "folder.mp4").string()), kFailed);
  EXPECT_TRUE(requested().empty());
}

TEST_F(Upload, SizePicksTheRows) {
  // Every host fails, so each upload goes through all the hosts its size allows, and the request
  // log shows which those were.
  answer({{"catbox", {"500", ""}}, {"litterbox", {"500", ""}}, {"uguu", {"500", ""}}});
  // One byte over the first host's limit leaves only the second host.
  EXPECT_EQ(upload_error(clip("huge.mp4", kCatboxMaxBytes + 1).string()), kFailed);
  EXPECT_EQ(requested(), std::vector<std::string>{"/resources/internals/api.php"});
  seen_ = server_->requests().size();
  // One byte over the third host's limit still fits the first, so only the third is left out.
  EXPECT_EQ(upload_error(clip("large.mp4", kUguuMaxBytes + 1).string()), kFailed);
  EXPECT_EQ(requested(), (std::vector<std::string>{"/user/api.php", "/resources/internals/api.php"}));
}

TEST_F(Upload, NamesWithFormSyntaxArriveAsTheyAre) {
  // Semicolons, commas and quotes separate options in curl's form syntax. Unescaped, this name
  // would be cut short and its "type=" and "filename=" parts read as options.
  const std::string name = "a;type=text;filename=x.html,\"b\".mp4";  // a file name cannot hold "/"
  const auto path = clip(name);
  answer({{"catbox", {"ok", "https://files.example/1"}}});
  EXPECT_EQ(upload_clip_for_sharing(path.string(), folders(), hosts()), "https://files.example/1");
  const auto request = server_->requests().back();
  ASSERT_EQ(request["parts"].size(), 2u);
  EXPECT_EQ(request["parts"][0]["name"], "reqtype");
  const auto& file = request["parts"][1];
  EXPECT_EQ(file["name"], "fileToUpload");
  EXPECT_EQ(file["filename"], name);
  EXPECT_NE(file["content_type"], "text/html");
  std::string hex;
  // The clip is 1000 times the letter 'c', which is 63 in hex.
  for (int i = 0; i < 1000; ++i) hex += "63";
  EXPECT_EQ(file["data_hex"], hex);
  // A backslash is doubled and a quote gets a backslash: the four characters x\"y become x\\\"y
  // inside the quotes.
  EXPECT_EQ(curl_file_field("f", "x\\\"y"), "f=@\"x\\\\\\\"y\"");
}

// A clip deleted while a host takes it can reach no host: the upload says so, tries no further
// host, and does not blame the connection.
TEST_F(Upload, AClipDeletedDuringItsUploadSaysSo) {
  // The request count includes the hosts tried before the slow one: one for the first host, three
  // for the last, since two failures come before it.
  const struct {
    const char* slow_host;
    nlohmann::json answers;
    std::size_t requests;
  } cases[] = {
      {"catbox", {{"catbox", {"hang", "1.5"}}}, 1},
      {"uguu", {{"catbox", {"500", ""}}, {"litterbox", {"500", ""}}, {"uguu", {"hang", "1.5"}}}, 3},
  };
  for (const auto& c : cases) {
    seen_ = server_->requests().size();
    answer(c.answers);
    const auto path = clip("doomed.mp4");
    // The upload runs on its own thread, so that this one can delete the clip meanwhile.
    auto upload = std::async(std::launch::async, [&] { return upload_error(path.string()); });
    // Deleting any earlier could hit the check for a missing file, or a host before the slow one.
    ASSERT_TRUE(testing::wait_until([&] { return requested().size() == c.requests; }, 20000)) << c.slow_host;
    fs::remove(path);
    EXPECT_EQ(upload.get(), "Upload failed \u2014 the clip was deleted during the upload") << c.slow_host;
    EXPECT_EQ(requested().size(), c.requests) << c.slow_host;
  }
}

TEST_F(Upload, AListingAnswersWhileEightUploadsHang) {
  // The other hosts are not named and so answer 500 at once; each upload therefore hangs only at
  // the first host.
  answer({{"catbox", {"hang", "8"}}});
  const auto path = clip("a.mp4");
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) platform::spawn_detached(upload_in_background(path.string(), folders(), hosts(), &done));
  // The listing must not start before all eight uploads are hanging, or it would prove nothing.
  ASSERT_TRUE(testing::wait_until([&] { return requested().size() >= 8; }, 20000))
      << requested().size() << " of 8 uploads reached the host";
  // Blocking on a separate thread lets the wait below have a time limit.
  auto listing = std::async(std::launch::async, [&] {
    auto job = [&] { return list_saved_clips(clips_.string()); };
    return platform::block_on(platform::run_blocking(std::move(job)));
  });
  // A generous bound: a starved pool would never answer while the uploads hang.
  ASSERT_EQ(listing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(listing.get().clips.size(), 1u);
  // No upload has ended yet, so the listing did not simply wait for a free thread.
  EXPECT_EQ(done, 0);
  // The hosts give up after a while; the uploads end before the fixtures go.
  EXPECT_TRUE(testing::wait_until([&] { return done == 8; }, 60000)) << done << " of 8 uploads ended";
}

}  // namespace
}  // namespace pelko::clips
