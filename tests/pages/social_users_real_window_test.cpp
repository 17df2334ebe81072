// The social backend each user's Pelko runs, in the real program's window: two users of one
// machine (two homes, both programs running at once on the same loopback) each reach only their
// own accounts; and the pages draw emoji in colour.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "services.h"
#include "social_backend.h"
#include "temp_dir.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;

namespace {

std::string feedback(RealWindow& window) {
  return window.run_script("return document.getElementById('gate-auth-feedback').textContent;").get<std::string>();
}

// GET /auth/v1/user on the page's own backend with the given token: the reply's status.
int user_status(RealWindow& window, const std::string& token) {
  const json backend = window.run_async_script(R"(
    const done = arguments[arguments.length - 1];
    window.__pelkoShell.social.backend().then((b) => done(b), () => done(null));
  )");
  const std::string script = R"(
    const done = arguments[arguments.length - 1];
    fetch()" + json(backend["url"].get<std::string>() + "/auth/v1/user").dump() + R"(, {
      headers: { apikey: )" + backend["key"].dump() + R"(, Authorization: 'Bearer ' + )" + json(token).dump() + R"( },
    }).then((r) => done(r.status), () => done(0));
  )";
  return window.run_async_script(script).get<int>();
}

}  // namespace

TEST(RealWindowSocialUsers, TwoUsersOnOneMachineReachOnlyTheirOwnAccounts) {
  shared_x_server();
  TempDir alice_home;
  TempDir bob_home;
  RealWindow alice(PELKO_BINARY, {}, {"HOME=" + alice_home.path().string()});
  RealWindow bob(PELKO_BINARY, {}, {"HOME=" + bob_home.path().string()});
  ASSERT_TRUE(start_signed_in(alice, "alice")) << alice.log();
  ASSERT_TRUE(bob.start()) << bob.log();
  ASSERT_TRUE(bob.wait_for_mark("pelko:boot-done")) << bob.log();

  // Two backends, both open on the loopback, each the one its own program started.
  const std::string alice_backend = page_backend_url(alice);
  const std::string bob_backend = page_backend_url(bob);
  ASSERT_FALSE(alice_backend.empty());
  ASSERT_FALSE(bob_backend.empty());
  EXPECT_NE(alice_backend, bob_backend);
  EXPECT_TRUE(accepts_connections(alice_backend));
  EXPECT_TRUE(accepts_connections(bob_backend));
  EXPECT_EQ(backend_processes(backend_data_file(alice)).size(), 1u);
  EXPECT_EQ(backend_processes(backend_data_file(bob)).size(), 1u);

  // Alice's e-mail and password open nothing on Bob's Pelko, and her token is unknown there.
  ASSERT_TRUE(submit_gate_form(bob, {.email = "alice@pelko.test", .password = "real-window-password", .display_name = "", .username = ""}));
  ASSERT_TRUE(wait_until([&] { return feedback(bob) == "Invalid login credentials"; }, 20000)) << feedback(bob);
  EXPECT_TRUE(gate_locked(bob));
  const json session = json::parse(alice.run_script("return localStorage.getItem('vpgmi_nx_ehkeksl_h0');").get<std::string>());
  EXPECT_EQ(user_status(alice, session["access_token"].get<std::string>()), 200);
  EXPECT_EQ(user_status(bob, session["access_token"].get<std::string>()), 401);

  // The same e-mail signs up on Bob's Pelko as an account of its own, unknown to Alice's.
  ASSERT_TRUE(submit_gate_form(bob, {.email = "alice@pelko.test", .password = "another-password",
                                     .display_name = "Not Alice", .username = "bob"}));
  ASSERT_TRUE(wait_gate_open(bob)) << feedback(bob) << bob.log();
  const json alice_store = backend_store(backend_data_file(alice));
  const json bob_store = backend_store(backend_data_file(bob));
  ASSERT_EQ(alice_store["users"].size(), 1u);
  ASSERT_EQ(bob_store["users"].size(), 1u);
  EXPECT_NE(alice_store["users"][0]["id"], bob_store["users"][0]["id"]);
  EXPECT_EQ(alice_store["rows"]["profiles"][0]["username"], "alice");
  EXPECT_EQ(bob_store["rows"]["profiles"][0]["username"], "bob");

  for (RealWindow* window : {&alice, &bob}) {
    window->run_script("document.getElementById('win-close').click(); return true;");
    EXPECT_EQ(window->wait_exit(30000), 0) << window->log();
  }
  EXPECT_FALSE(accepts_connections(alice_backend));
  EXPECT_FALSE(accepts_connections(bob_backend));
}

TEST(RealWindowSocialUsers, EmojiDrawInColour) {
  shared_x_server();
  RealWindow window(PELKO_BINARY);
  ASSERT_TRUE(window.start()) << window.log();
  ASSERT_TRUE(window.wait_for_mark("pelko:boot-done")) << window.log();
  // The streak flame in the page's own font stack: without a colour-emoji font it is an empty box
  // in the text colour.
  const json coloured = window.run_script(R"(
    const canvas = document.createElement('canvas');
    canvas.width = 64; canvas.height = 64;
    const g = canvas.getContext('2d');
    g.font = '48px ' + getComputedStyle(document.body).fontFamily;
    g.textBaseline = 'top';
    g.fillStyle = '#ffffff';
    g.fillText('\u{1F525}', 4, 4);
    const px = g.getImageData(0, 0, 64, 64).data;
    let count = 0;
    for (let i = 0; i < px.length; i += 4) {
      if (px[i + 3] > 128 && Math.max(px[i], px[i + 1], px[i + 2]) - Math.min(px[i], px[i + 1], px[i + 2]) > 80) count++;
    }
    return count;
  )");
  EXPECT_GT(coloured.get<int>(), 100) << "coloured pixels of the flame";
  window.run_script("document.getElementById('gate-win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
}
