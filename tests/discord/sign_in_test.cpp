// The whole sign-in: a stand-in browser (an "xdg-open" first on PATH) follows the authorization
// URL to our loopback page, and a stand-in Discord API on local TLS answers the profile request
// made by the real curl, itself wrapped to log its arguments.
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "discord/profile.h"
#include "discord/sign_in.h"
#include "fake_discord_web.h"
#include "temp_dir.h"
#include "tls_server.h"
#include "wait_until.h"

namespace pelko::discord {
namespace {

using namespace std::chrono_literals;

using testing::kFakeDiscordToken;
constexpr const char* kToken = kFakeDiscordToken;

// Returns an empty string when the file can't be opened.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Members are initialized in the order they are declared, and that order matters. path_ saves PATH
// before the constructor body changes it, and dir_ must exist before api_, whose handler is
// written into it. At the end dir_ goes last, after everything that uses its files.
class SignIn : public ::testing::Test {
 protected:
  SignIn() : api_(testing::write_handler(dir_, testing::kFakeDiscordApi)) {
    api_.trust_in_curl();
    const auto bin = dir_ / "bin";
    testing::write_fake_discord_browser(bin, dir_ / "curl-argv");
    ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
    ::setenv("FAKE_BROWSER_LOG", (dir_ / "browser-log").c_str(), 1);
    // The default is a successful sign-in; tests call browse again for other behaviour.
    browse("token");
    shared_.use_loopback_services(static_cast<std::uint16_t>(api_.port()));
    shared_.config->write([](DiscordConfig& c) { c.client_id = "123"; });
  }
  // The environment belongs to the whole process, and one test replaces PATH with an empty
  // directory, so later tests need the old value back.
  ~SignIn() override { ::setenv("PATH", path_.c_str(), 1); }

  // The browser runs as a separate process, so its behaviour is chosen through a variable it
  // inherits.
  static void browse(const char* mode) { ::setenv("FAKE_BROWSER_MODE", mode, 1); }

  // The long default leaves room for slow machines; tests that expect a time-out pass a short one.
  std::variant<DiscordStatus, std::string> login(std::chrono::milliseconds deadline = 20s) {
    SignInOptions options;
    options.deadline = deadline;
    return discord_oauth_login(shared_, options);
  }

  // Turns either result into a string, so an unexpected success shows up as "(signed in)" in a
  // failed comparison.
  std::string error_of(const std::variant<DiscordStatus, std::string>& result) {
    const auto* error = std::get_if<std::string>(&result);
    return error ? *error : "(signed in)";
  }

  std::string path_ = std::getenv("PATH");
  testing::TempDir dir_;
  testing::TlsServer api_;
  std::shared_ptr<DiscordShared::CommandChannel> commands_ = std::make_shared<DiscordShared::CommandChannel>();
  DiscordShared shared_{commands_, TokenStore(dir_ / "config" / "Pelko" / "discord-token")};
};

TEST_F(SignIn, StoresTheTokenAndProfileKeptFromEveryone) {
  const auto result = login();
  ASSERT_TRUE(std::holds_alternative<DiscordStatus>(result)) << error_of(result);
  const auto& status = std::get<DiscordStatus>(result);
  EXPECT_TRUE(status.oauth_connected);
  EXPECT_EQ(status.connected_user, "Nelly");
  EXPECT_EQ(status.user_profile->avatar_url,
            "https://cdn.discordapp.com/avatars/80351110224678912/8342729096ea3675442027381ff50dfe.png?size=128");
  const auto config = shared_.config->copy();
  EXPECT_EQ(config.access_token, kToken);
  EXPECT_TRUE(config.enabled);
  // The presence thread is told to reconnect once the sign-in has succeeded.
  EXPECT_EQ(commands_->try_recv(), RpcCommand::Reconnect);

  // The token file is the user's alone; curl never had the token among its arguments.
  struct stat info {};
  const auto file = dir_ / "config" / "Pelko" / "discord-token";
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  EXPECT_EQ(read_text(file), kToken);
  const auto argv = read_text(dir_ / "curl-argv");
  // "@-" tells curl to read from standard input. Finding it also proves that the log was written,
  // so the absence of the token on the next line means something.
  EXPECT_NE(argv.find("@-"), std::string::npos) << argv;
  EXPECT_EQ(argv.find(kToken), std::string::npos) << argv;
  // The token did reach the API, in the request header.
  EXPECT_EQ(api_.requests().at(0)["headers"]["authorization"], std::string("Bearer ") + kToken);

  // An immediate second sign-in binds the port again.
  EXPECT_TRUE(std::holds_alternative<DiscordStatus>(login())) << "retry right after a success";

  // Signing out forgets the token everywhere.
  const auto out = discord_disconnect(shared_);
  EXPECT_FALSE(out.oauth_connected);
  EXPECT_FALSE(std::filesystem::exists(file));
  // The application id is a setting and not part of the login, so it survives signing out.
  EXPECT_EQ(shared_.config->copy().client_id, "123");
}

TEST_F(SignIn, IgnoresForgedRequestsAndReadsSplitBodies) {
  browse("forged");
  ASSERT_TRUE(std::holds_alternative<DiscordStatus>(login()));
  // Three refused posts don't end the wait; the fifth request, the genuine one, still completes
  // the sign-in.
  EXPECT_EQ(read_text(dir_ / "browser-log"),
            "GET /callback#access_token=ignored 200\nPOST /complete 403\nPOST /complete 403\nPOST /complete 403\n"
            "POST /complete 200\n");

  // Without this the check below would also search the lines left by the first sign-in.
  std::filesystem::remove(dir_ / "browser-log");
  browse("split");
  ASSERT_TRUE(std::holds_alternative<DiscordStatus>(login()));
  // The body arrives in pieces, so the server has to keep reading until the announced length is
  // in.
  EXPECT_NE(read_text(dir_ / "browser-log").find("split HTTP/1.1 200 OK"), std::string::npos);
}

// Each browser mode leads to one message, which is returned to the caller and, where checked, also
// stored as the status's last error.
TEST_F(SignIn, FailsWithItsTexts) {
  browse("cancel");
  EXPECT_EQ(error_of(login()), "Discord authorization was cancelled.");
  EXPECT_EQ(shared_.status->copy().last_error, "Discord authorization was cancelled.");
  browse("error");
  EXPECT_EQ(error_of(login()), "Discord login error: access_denied");
  browse("notoken");
  EXPECT_EQ(error_of(login()), "No access token returned by Discord.");
  EXPECT_EQ(shared_.status->copy().last_error, "No access token returned by Discord.");
  browse("none");
  EXPECT_EQ(error_of(login(300ms)),
            "Discord login timed out. Make sure http://127.0.0.1:28491/callback is added under OAuth2 \u2192 "
            "Redirects in your Discord Developer Portal app.");
  EXPECT_FALSE(shared_.config->copy().oauth_user);

  {
    // Holding the port makes the sign-in's own bind fail; 98 is EADDRINUSE on Linux. The listener
    // closes at the end of the block, which frees the port for the logins that follow.
    auto held = platform::LoopbackListener::bind(kSignInPort);
    ASSERT_TRUE(std::holds_alternative<platform::LoopbackListener>(held));
    EXPECT_EQ(error_of(login()), "Could not open local OAuth callback port 28491: Address already in use (os error 98)");
  }
  // An id with a letter in it is treated as not configured. The valid one is restored below,
  // because the remaining checks need to get past this point.
  shared_.config->write([](DiscordConfig& c) { c.client_id = "12a"; });
  EXPECT_EQ(error_of(login()),
            "Pelko's universal Discord Application ID isn't configured in this build yet. Set "
            "PELKO_DISCORD_CLIENT_ID once and rebuild.");
  shared_.config->write([](DiscordConfig& c) { c.client_id = "123"; });

  // A second sign-in while one waits is refused at once; the first still completes.
  browse("none");
  auto first = std::async(std::launch::async, [&] { return login(3s); });
  // Without this wait the second login could start before the first one has set the flag, and the
  // wrong one would be refused.
  ASSERT_TRUE(testing::wait_until([&] { return shared_.login_in_progress.load(); })) << "the first never waited";
  EXPECT_EQ(error_of(login()), "A Discord login window is already waiting for authorization.");
  // Finding the text at position 0 is a test for the beginning of the string. get() blocks until
  // the first login is over, so the flag read next is final.
  EXPECT_EQ(error_of(first.get()).rfind("Discord login timed out.", 0), 0U);
  EXPECT_FALSE(shared_.login_in_progress);
}

TEST_F(SignIn, ProfileRequestTexts) {
  const auto base = api_.url("");
  auto error_of_fetch = [&](std::string_view token, const std::string& api) {
    auto result = fetch_discord_profile(token, api);
    const auto* error = std::get_if<std::string>(&result);
    return error ? *error : "(profile)";
  };
  // Blanks around the token are cut before it is sent; a newline left in it would break the
  // header.
  EXPECT_EQ(error_of_fetch(std::string(" ") + kToken + "\n", base), "(profile)");
  {
    // The user's curl settings never reach the request: these would send it elsewhere, distrust
    // the stand-in and add a header.
    std::ofstream(dir_ / ".curlrc") << "proxy = http://127.0.0.1:1\ncacert = /no/such/ca.pem\nheader = \"X-Extra: 1\"\n";
    ::setenv("CURL_HOME", dir_.path().c_str(), 1);
    // curl looks for .curlrc in CURL_HOME, so a successful fetch shows that the file was not read.
    EXPECT_EQ(error_of_fetch(kToken, base), "(profile)");
    ::unsetenv("CURL_HOME");
    EXPECT_FALSE(api_.requests().back()["headers"].contains("x-extra"));
  }
  EXPECT_EQ(error_of_fetch("wrong", base), "Discord authorization rejected: 401: Unauthorized");
  EXPECT_EQ(error_of_fetch("incomplete", base), "Discord API returned an incomplete user profile");
  // Just the beginning is compared, since the rest is the parser's own wording.
  EXPECT_EQ(error_of_fetch("not-json", base).rfind("Invalid Discord profile response: ", 0), 0U);
  // Nothing is expected to listen on port 1; 7 is curl's exit code for a failed connection.
  const auto refused = error_of_fetch(kToken, "https://127.0.0.1:1");
  EXPECT_EQ(refused.rfind("Discord API request failed: curl: (7)", 0), 0U) << refused;

  // With nothing but an empty directory on PATH, curl can't be found and starting it fails. The
  // fixture's destructor restores PATH.
  const auto empty_bin = dir_ / "empty-bin";
  std::filesystem::create_directories(empty_bin);
  ::setenv("PATH", empty_bin.c_str(), 1);
  const auto missing = error_of_fetch(kToken, base);
  EXPECT_EQ(missing, "Failed to reach Discord API: No such file or directory");
  // Covers all the fetches above, the padded token and the failed requests included.
  EXPECT_EQ(read_text(dir_ / "curl-argv").find(kToken), std::string::npos);
}

}  // namespace
}  // namespace pelko::discord
