// Quit signals on the desktop shell's own loop (GTK on the private X server): SIGTERM, SIGINT and
// SIGHUP each end the loop as an exit request with code 0 does, and before_exit runs once; one that
// comes before the loop turns (during setup) ends it as soon as it does; one that comes during
// before_exit neither ends the process nor cuts before_exit short.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "gtk_shell_fixture.h"
#include "platform/desktop_app.h"
#include "platform/linux/gtk/quit_requests.h"

namespace pelko::testing {
namespace {

using namespace std::chrono_literals;

class QuitRequests : public GtkShellTest {
 protected:
  static void SetUpTestSuite() {
    GtkShellTest::SetUpTestSuite();
    platform::hold_quit_requests();
  }

  // Runs the loop with a watchdog that ends it with 99 after 10 s; returns the loop's exit code.
  int run_loop() {
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
      if (!done) shell_->exit(99);
    });
    const int code = shell_->run();
    done = true;
    watchdog.join();
    // A signal raised during before_exit waits in the loop's context: it is no request to the next
    // test's loop.
    platform::gtk::set_quit_request_handler([] {});
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    platform::gtk::set_quit_request_handler({});
    return code;
  }
};

TEST_F(QuitRequests, EachSignalEndsTheLoopAsAnExitRequestDoesAndBeforeExitRunsWhole) {
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    int before_exit_runs = 0;
    bool before_exit_finished = false;
    platform::DesktopAppHandlers handlers;
    handlers.before_exit = [&](const platform::AppHandle&) {
      ++before_exit_runs;
      ::raise(number);  // a second signal while the program is ending
      std::this_thread::sleep_for(100ms);
      before_exit_finished = true;
    };
    start(std::move(handlers));
    std::thread sender([number] {
      std::this_thread::sleep_for(300ms);
      ::kill(::getpid(), number);
    });
    EXPECT_EQ(run_loop(), 0);
    sender.join();
    EXPECT_EQ(before_exit_runs, 1);
    EXPECT_TRUE(before_exit_finished);
    shell_.reset();
  }
}

TEST_F(QuitRequests, OneThatCameBeforeTheLoopTurnedEndsItAsSoonAsItDoes) {
  bool before_exit_ran = false;
  platform::DesktopAppHandlers handlers;
  handlers.setup = [](const platform::AppHandle&) { ::raise(SIGTERM); };
  handlers.before_exit = [&](const platform::AppHandle&) { before_exit_ran = true; };
  start(std::move(handlers));
  // Start-up may turn the context itself (GTK and WebKit do) before the loop runs.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_loop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the loop waited for the watchdog";
  EXPECT_TRUE(before_exit_ran);
  shell_.reset();
}

}  // namespace
}  // namespace pelko::testing
