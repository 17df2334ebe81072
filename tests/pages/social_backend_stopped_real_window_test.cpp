// A social backend that cannot start, in the real program's window: with a damaged rows file the
// program does not start it again and again; the page shows what is wrong and where the files are,
// and once the file is mended its "Try again" brings the sign-in back, without Pelko being started
// again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "services.h"
#include "social_backend.h"
#include "text_file.h"
#include "timed_check.h"
#include "wait_until.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The gate's view of a stopped backend, while it is shown: its whole text; else empty.
std::string stopped_view_text(RealWindow& window) {
  const json text = window.run_script(
      "const view = document.getElementById('gate-backend-view');"
      "return view && !view.hidden && document.body.classList.contains('auth-locked') ? view.innerText : '';");
  return text.is_string() ? text.get<std::string>() : std::string();
}

}  // namespace

TEST(RealWindowSocialBackendStopped, ADamagedRowsFileIsShownWithItsPlaceAndTryAgainBringsTheSignInBack) {
  shared_x_server();
  RealWindow window(PELKO_BINARY);
  const fs::path rows = backend_data_file(window);
  const std::string damaged = R"({"users": [)";
  write_text_file(rows, damaged);

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(window.start()) << window.log();
  std::string shown;
  const bool said = wait_until([&] { return !(shown = stopped_view_text(window)).empty(); }, 40000);
  // The cause shows 1.5-3 s after the program starts. A backend that cannot start, started again
  // after each pause as one that ends now and then is, is stopped only at its fifth quick end 38 s
  // on, and the page then showed no cause within 90 s. This check's bound was 40 s, past those
  // 38 s; it is now under half of them.
  // worst of 20 runs alone: <TBD>; the fault: no cause within 90 s (stopped for good 38 s on)
  constexpr double kCauseShownSeconds = 10;
  EXPECT_TRUE(timed_check("damaged rows file: cause shown after the program's start",
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), "s",
                          kCauseShownSeconds));
  ASSERT_TRUE(said) << "the page shows no cause\n" << window.log();
  EXPECT_NE(shown.find(rows.string()), std::string::npos) << shown;                        // what is wrong
  EXPECT_NE(shown.find(rows.parent_path().string()), std::string::npos) << shown;          // where the files are
  EXPECT_NE(shown.find("Nothing was deleted"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("quit Pelko"), std::string::npos) << shown;
  std::cout << window.screenshot("real-window-social-backend-stopped") << std::endl;

  // Not started again on its own: past the restart pauses of a backend that ends now and then,
  // it was started once and no backend runs; the rows are as they were.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_EQ(count_of(window.log(), "the social backend listens on"), 1u) << window.log();
  EXPECT_EQ(count_of(window.log(), "started again"), 0u) << window.log();
  EXPECT_TRUE(backend_processes(rows).empty());
  EXPECT_EQ(read_text_file(rows), damaged);

  // Mended (here: a store with nothing in it), then "Try again": the sign-in comes back, and a
  // sign-up through it opens the gate, in the same program.
  write_text_file(rows, R"({"users":[],"rows":{"profiles":[],"social_posts":[],"post_likes":[],"post_comments":[],)"
                   R"("post_bookmarks":[],"user_follows":[]},"objects":{}})");
  const int program = window.program_pid();
  ASSERT_TRUE(window.click("#btn-gate-backend-retry")) << window.log();
  ASSERT_TRUE(wait_until(
      [&] { return window.run_script("return !document.getElementById('gate-login-view').hidden;") == true; }, 20000))
      << stopped_view_text(window) << window.log();
  EXPECT_EQ(stopped_view_text(window), "");
  ASSERT_TRUE(submit_gate_form(window, {.email = "mended@pelko.test", .password = "mended-password",
                                        .display_name = "Mended", .username = "mended"}));
  EXPECT_TRUE(wait_gate_open(window)) << window.log();
  EXPECT_EQ(window.program_pid(), program);
  EXPECT_EQ(window.program_state(), "runs (process " + std::to_string(program) + ")");
  EXPECT_EQ(backend_processes(rows).size(), 1u);

  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
}
