// The social sign-in listener on its real port, driven with curl as the browser.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "child_process.h"
#include "social/oauth_loopback.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using pelko::social::LoopbackOptions;
using pelko::social::LoopbackResult;
using pelko::social::run_oauth_loopback;

// None of these tests fetches this address, because an injected opener or a script takes the
// browser's place. The encoded redirect_to at its end is the callback on port 28492.
const std::string kAuthUrl =
    "http://127.0.0.1:9/auth/v1/authorize?provider=discord&redirect_to=http%3A%2F%2F127.0.0.1%3A28492%2Fcallback";

// curl's status line and body, with extra arguments.
std::string curl(std::vector<std::string> args) {
  // -i puts the status line and headers into the output, which status_of and body_of cut apart.
  // --max-time keeps a listener that never answers from hanging the test.
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  return pelko::testing::run_capture(argv);
}

std::string status_of(const std::string& response) { return response.substr(0, response.find("\r\n")); }
std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

// One sign-in on a thread; the browser's address arrives through `opened`.
struct Attempt {
  // A promise takes one value and gives one future, so the opener may run once and state() may be
  // called once per Attempt.
  std::promise<std::string> opened_url;
  // Destroyed before opened_url, and a future from std::async waits for its thread. The opener
  // therefore can't touch a dead promise, even when an ASSERT leaves the test early.
  std::future<LoopbackResult> result;

  explicit Attempt(LoopbackOptions options = {}) {
    // The lambda holds `this`, so an Attempt must stay where it was built. It has to be set before
    // the next statement copies options into the thread.
    options.open_url = [this](const std::string& url) -> std::optional<std::string> {
      opened_url.set_value(url);
      return std::nullopt;
    };
    result = std::async(std::launch::async, [options] { return run_oauth_loopback(kAuthUrl, options); });
  }
  // The state the address carries.
  std::string state() {
    auto url = opened_url.get_future().get();
    // This is "?state=" percent-encoded, 11 characters, since the state travels inside
    // redirect_to. Everything after it is taken, so the length check of 64 also shows that nothing
    // follows the state.
    const auto at = url.find("%3Fstate%3D");
    return at == std::string::npos ? "" : url.substr(at + 11);
  }
};

TEST(Loopback, RefusesForgedCompletionsAndReturnsTheRealOne) {
  LoopbackOptions options;
  options.deadline = 20s;
  Attempt attempt(options);
  const auto state = attempt.state();
  ASSERT_EQ(state.size(), 64u);

  const auto page = curl({"http://127.0.0.1:28492/favicon.ico"});
  EXPECT_EQ(status_of(page), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(page), pelko::social::loopback_callback_page());

  const std::string target = "http://127.0.0.1:28492/complete?access_token=a%2Bb&refresh_token=r";
  // Dropping the first character and adding "0" keeps the length at 64, so the refusal can't come
  // from the length. The next two requests carry the right state and differ only in method or
  // Host.
  EXPECT_EQ(status_of(curl({"-H", "X-Pelko-State: " + state.substr(1) + "0", target})), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_of(curl({"-X", "POST", "-H", "X-Pelko-State: " + state, target})), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_of(curl({"-H", "Host: localhost:28492", "-H", "X-Pelko-State: " + state, target})),
            "HTTP/1.1 403 Forbidden");

  // A second attempt while this one waits cannot bind; the first goes on.
  const auto second = run_oauth_loopback(kAuthUrl, {.open_url = [](const std::string&) { return std::nullopt; }});
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.text, "Failed binding local OAuth callback port 28492: Address already in use (os error 98)");
  // A timeout here means the first run is still waiting: neither the refused requests nor the
  // failed bind ended it.
  EXPECT_EQ(attempt.result.wait_for(0s), std::future_status::timeout);

  const auto ok = curl({"-H", "X-Pelko-State: " + state, target});
  EXPECT_EQ(status_of(ok), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(ok), "OK");
  const auto result = attempt.result.get();
  EXPECT_TRUE(result.ok);
  // The query comes back undecoded: a%2Bb has not become a+b.
  EXPECT_EQ(result.text, "access_token=a%2Bb&refresh_token=r");
}

TEST(Loopback, TimesOutAndFreesThePort) {
  LoopbackOptions options;
  options.deadline = 300ms;
  Attempt attempt(options);
  // Called only to wait until the address was opened; the state itself is not needed.
  attempt.state();
  const auto result = attempt.result.get();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.text, "Sign-in timed out in browser.");
  // Binding again succeeds only if the finished run closed its listener, which the other tests on
  // this fixed port also depend on.
  EXPECT_TRUE(std::holds_alternative<pelko::platform::LoopbackListener>(
      pelko::platform::LoopbackListener::bind(pelko::social::kLoopbackPort)));
}

TEST(Loopback, AnAddressWithoutOurCallbackOpensNothing) {
  bool opened = false;
  const auto result = run_oauth_loopback("https://x.test/auth/v1/authorize?provider=google",
                                         {.open_url = [&](const std::string&) {
                                           opened = true;
                                           return std::optional<std::string>();
                                         }});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.text, "The sign-in address does not return to http://127.0.0.1:28492/callback.");
  EXPECT_FALSE(opened);
}

// The system's opener: the browser it starts inherits no socket of ours.
TEST(Loopback, TheBrowserHoldsNoSocket) {
  pelko::testing::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  const auto fds = dir / "fds";
  {
    std::ofstream script(dir / "bin" / "xdg-open");
    // The shell lists its own descriptors, which are those it inherited. The listing is written as
    // .part and then renamed, so the loop below can't see a half-written file.
    script << "#!/bin/sh\nls -l /proc/$$/fd > '" << fds.string() << ".part'; mv '" << fds.string() << ".part' '"
           << fds.string() << "'\n";
  }
  std::filesystem::permissions(dir / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  // open_url stays unset here, so the run uses its own opener, which finds the script through
  // PATH.
  LoopbackOptions options;
  options.deadline = 3s;
  auto result = std::async(std::launch::async, [options] { return run_oauth_loopback(kAuthUrl, options); });
  // Up to 250 waits of 20 ms, 5 s in all, which outlasts the 3 s deadline. PATH is restored before
  // the ASSERT so that a failure can't leave it changed for later tests.
  for (int i = 0; i < 250 && !std::filesystem::exists(fds); ++i) std::this_thread::sleep_for(20ms);
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(std::filesystem::exists(fds));
  std::ifstream in(fds);
  const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
  EXPECT_EQ(result.get().text, "Sign-in timed out in browser.");
}

}  // namespace
