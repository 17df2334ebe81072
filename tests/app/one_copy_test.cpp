// The running copy's side of one Pelko per user, on the headless shell and the instance's test
// double: a launch handed over brings the window the user would want forward, and at exit the
// copy stops taking launches.
#include <gtest/gtest.h>

#include "app/one_copy.h"
#include "platform/fake/instance/fake_program_instance.h"
#include "platform/headless_shell.h"

namespace pelko::app {
namespace {

using platform::HeadlessShell;

// One running copy: a headless shell, the app on it and the instance's test double. The shell is
// declared before the app because members are initialised in declaration order and the app copies
// the shell's pointer. The destructor drops the states kept in the app, among them the instance
// that take_handed_launches puts there.
struct Running {
  std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>();
  platform::AppHandle app{shell};
  std::shared_ptr<platform::fake::FakeProgramInstance> instance = std::make_shared<platform::fake::FakeProgramInstance>();
  ~Running() { app.release_states(); }

  // A window that has not the focus.
  void window(const char* label, bool visible) {
    // Created without the focus, so a focused window later on can only be the work of the handed
    // launch.
    platform::WindowDesc desc;
    desc.label = label;
    desc.visible = visible;
    desc.focus = false;
    // create_window gives a value that tests true on failure. An ASSERT in a helper ends the
    // helper alone, not the test that called it.
    ASSERT_FALSE(shell->create_window(desc));
  }
};

TEST(OneCopy, AHandedLaunchBringsForwardTheWindowTheUserWouldWant) {
  struct Case {
    const char* what;
    bool main_visible;
    bool main_minimised;
    bool splash;
    const char* forward;
  } cases[] = {
      {"main hidden", false, false, false, "main"},
      {"main minimised", true, true, false, "main"},
      {"main shown without the focus", true, false, false, "main"},
      {"the update splash still up: main comes with its hand-over", false, false, true, "updater"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own shell and instance, so no window or focus carries over from the row
    // before.
    Running r;
    r.window("main", c.main_visible);
    if (c.main_minimised) r.shell->minimize("main");
    if (c.splash) r.window("updater", true);
    take_handed_launches(r.app, r.instance);
    EXPECT_EQ(r.app.try_state<platform::ProgramInstance>(), r.instance) << "kept for the update's hand-over";
    ASSERT_TRUE(r.instance->hand_launch({"id_TIME7"}));
    // Read after the hand-over, since the checks are about the state the launch left behind.
    const auto forward = r.shell->window(c.forward);
    ASSERT_TRUE(forward);
    EXPECT_TRUE(forward->visible);
    EXPECT_FALSE(forward->minimized);
    EXPECT_TRUE(forward->focused);
    // In the splash row main starts hidden and the launch must leave it so: only "updater" gets
    // the focus.
    if (c.splash) {
      EXPECT_FALSE(r.shell->is_window_visible("main"));
    }
  }
}

TEST(OneCopy, AnEndingCopyTakesNoMoreLaunches) {
  Running r;
  r.window("main", true);
  take_handed_launches(r.app, r.instance);
  EXPECT_TRUE(r.instance->taking_launches());
  // Only the app is passed, so the instance is found through the state that take_handed_launches
  // kept. That call has to come first.
  stop_taking_launches(r.app);
  EXPECT_FALSE(r.instance->taking_launches());
  EXPECT_FALSE(r.instance->hand_launch({}));
}

TEST(OneCopy, OnlyTheWindowedProgramRunsOncePerUser) {
  using updater::LaunchMode;
  EXPECT_TRUE(runs_once_per_user(LaunchMode::Normal));
  EXPECT_TRUE(runs_once_per_user(LaunchMode::SkipUpdate));
  EXPECT_FALSE(runs_once_per_user(LaunchMode::Setup)) << "the installer's window is never held back";
  EXPECT_FALSE(runs_once_per_user(LaunchMode::Uninstall));
}

}  // namespace
}  // namespace pelko::app
