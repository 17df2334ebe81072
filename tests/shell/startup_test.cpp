// Start-up's choices on the headless shell: the first window of each launch mode, the fallback
// to "main" when that window cannot be built, and the window rules.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "app/app_context.h"
#include "app/startup.h"
#include "overlay/overlay.h"
#include "platform/headless_shell.h"
#include "replay/replay_manager.h"

using namespace pelko;
using platform::HeadlessShell;
using platform::WindowEvent;
using platform::WindowEventKind;
using updater::LaunchMode;

namespace {

// Runs app::setup on a shell without a display and reads back which windows exist, which one is
// shown and whether an exit code was set. Each Started is one start of the program: it makes
// "main" first, can arm a failure for one window label, then runs setup in the given mode. Its
// destructor releases the states registered with the app handle, so successive starts in one test
// each begin anew. The window rule tests go on from there and hand window events to
// app::on_window_event themselves.
struct Started {
  std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>();
  platform::AppHandle app{shell};

  // As the desktop shell does: "main" from the configuration, then setup.
  explicit Started(LaunchMode mode, std::optional<std::string> failing_window = std::nullopt) {
    // A false result means the window was made; create_window gives something true only on
    // failure.
    EXPECT_FALSE(shell->create_window(app::build_app_context().main_window));
    // Armed before setup, because setup is what makes the first window. "main" already exists by
    // then, so the fallback has a window to show.
    if (failing_window) shell->fail_window_creation(*failing_window, "no display for you");
    app::setup(app, mode);
  }
  ~Started() { app.release_states(); }
  bool visible(const char* label) const { return shell->is_window_visible(label); }
};

}  // namespace

TEST(Startup, MainWindowComesFromTheConfigurationHidden) {
  const auto config = app::build_app_context();
  const auto& main = config.main_window;
  EXPECT_EQ(config.identifier, "com.pelko.studio");
  EXPECT_EQ(config.version, "0.2.3");
  EXPECT_EQ(config.background_rgb, 0x07060Du);
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Pelko");
  EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(1360, 860));
  EXPECT_EQ(main.min_width, 1020);
  EXPECT_EQ(main.min_height, 660);
  // Hidden at first, so that it stays out of sight until a launch mode or the fallback shows it.
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(main.resizable);
  EXPECT_TRUE(main.center);
  EXPECT_FALSE(main.always_on_top);
}

TEST(Startup, EachLaunchModeOpensItsFirstWindow) {
  {
    Started s(LaunchMode::Normal);
    auto updater = s.shell->window("updater");
    // Stops here on null, since the lines below read through the pointer.
    ASSERT_TRUE(updater);
    EXPECT_EQ(updater->desc.url, "updater.html");
    EXPECT_EQ(updater->desc.title, "Pelko");
    EXPECT_EQ(std::make_pair(updater->desc.width, updater->desc.height), std::make_pair(340, 390));
    EXPECT_FALSE(updater->desc.resizable);
    EXPECT_FALSE(updater->desc.decorations);
    EXPECT_TRUE(updater->desc.always_on_top);
    EXPECT_TRUE(updater->desc.center);
    EXPECT_TRUE(s.visible("updater"));
    // "main" exists in this mode but stays hidden behind the updater window.
    EXPECT_FALSE(s.visible("main"));
    EXPECT_FALSE(s.shell->window_exists("installer"));
  }
  {
    Started s(LaunchMode::Setup);
    auto installer = s.shell->window("installer");
    ASSERT_TRUE(installer);
    EXPECT_EQ(installer->desc.url, "installer.html");
    EXPECT_EQ(installer->desc.title, "Install Pelko");
    EXPECT_EQ(std::make_pair(installer->desc.width, installer->desc.height), std::make_pair(476, 596));
    EXPECT_FALSE(installer->desc.resizable);
    EXPECT_FALSE(installer->desc.decorations);
    EXPECT_FALSE(installer->desc.always_on_top);
    EXPECT_FALSE(s.visible("main"));
    EXPECT_FALSE(s.shell->window_exists("updater"));
  }
  {
    Started s(LaunchMode::SkipUpdate);
    // This mode makes no window of its own: the "main" built beforehand is shown and focused.
    EXPECT_TRUE(s.visible("main"));
    EXPECT_TRUE(s.shell->window("main")->focused);
    EXPECT_FALSE(s.shell->window_exists("updater"));
    EXPECT_FALSE(s.shell->window_exists("installer"));
  }
}

TEST(Startup, RegistersTheSharedStateInEveryMode) {
  for (auto mode : {LaunchMode::Normal, LaunchMode::Setup, LaunchMode::SkipUpdate}) {
    Started s(mode);
    auto overlay = s.app.try_state<overlay::OverlayShared>();
    // A state that was not registered comes back as null, so this must hold before the reads
    // below.
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->detected_game(), "Desktop");
    EXPECT_TRUE(overlay->discord);
    EXPECT_FALSE(overlay->visible);
    auto replay = s.app.try_state<replay::InstantReplayState>();
    ASSERT_TRUE(replay);
    EXPECT_FALSE(replay->status().running);
  }
}

TEST(Startup, FirstWindowThatCannotBeBuiltFallsBackToMain) {
  // Keeps the last 16 messages. Both passes of the loop write to it, so lines of the first pass
  // can still be there in the second.
  auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  // Puts the level name before the message, which lets the check below tell an error by its "error
  // " prefix.
  log->set_pattern("%l %v");
  spdlog::default_logger()->sinks().push_back(log);
  for (auto [mode, label] : {std::pair{LaunchMode::Normal, "updater"}, std::pair{LaunchMode::Setup, "installer"}}) {
    Started s(mode, label);
    const auto lines = log->last_formatted();
    // The label is copied into a std::string because '"' + label on a plain char pointer would be
    // pointer arithmetic, not joined text. Matching the quoted label also keeps the updater's
    // error from passing for the installer's.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [label = std::string(label)](const std::string& line) {
      return line.starts_with("error ") && line.find('"' + label + '"') != std::string::npos &&
             line.find("no display for you") != std::string::npos;
    })) << label;
    EXPECT_FALSE(s.shell->window_exists(label));
    EXPECT_TRUE(s.visible("main")) << label;
    EXPECT_TRUE(s.shell->window("main")->focused) << label;
    // A failed first window must not end the program, as "main" takes its place.
    EXPECT_FALSE(s.shell->exit_code()) << label;
  }
  // The default logger is shared by the whole process, so the sink is taken out again before other
  // tests log.
  auto& sinks = spdlog::default_logger()->sinks();
  sinks.erase(std::find(sinks.begin(), sinks.end(), log));
}

TEST(Startup, WindowRules) {
  struct Case {
    const char* name;
    LaunchMode mode;
    bool show_main;
    bool with_overlay;
    const char* destroyed;
    // Empty means that the program goes on running.
    std::optional<int> exit_code;
  };
  // The first two rows differ only in whether "main" is shown: closing the updater gives exit code
  // 0 while "main" is hidden, and no exit code once it is visible.
  const Case cases[] = {
      {"splash closed before the hand-over", LaunchMode::Normal, false, false, "updater", 0},
      {"splash closed after the hand-over", LaunchMode::Normal, true, false, "updater", std::nullopt},
      {"installer closed", LaunchMode::Setup, false, false, "installer", 0},
      {"main closed with an overlay", LaunchMode::SkipUpdate, true, true, "main", std::nullopt},
      {"main closed without an overlay", LaunchMode::SkipUpdate, true, false, "main", std::nullopt},
      {"another window closed", LaunchMode::SkipUpdate, true, true, "overlay", std::nullopt},
  };
  for (const auto& c : cases) {
    Started s(c.mode);
    // Stands for the hand-over from the updater window; in SkipUpdate mode "main" is visible
    // already.
    if (c.show_main) s.shell->show_window("main");
    if (c.with_overlay) {
      platform::WindowDesc overlay;
      overlay.label = "overlay";
      ASSERT_FALSE(s.shell->create_window(overlay));
    }
    // The window is gone before its event is handled, so the handler has to decide from the label
    // and the windows that remain.
    s.shell->destroy_window(c.destroyed);
    app::on_window_event(s.app, WindowEvent{c.destroyed, WindowEventKind::Destroyed});
    EXPECT_EQ(s.shell->exit_code(), c.exit_code) << c.name;
    // With an overlay open, this shows that closing "main" takes the overlay along; in the row
    // without one it holds from the start.
    if (std::string_view(c.destroyed) == "main") {
      EXPECT_FALSE(s.shell->window_exists("overlay")) << c.name;
    }
  }
}

TEST(Startup, OnlyDestroyedEventsEndTheProgram) {
  // Uses the mode and label for which a Destroyed event gives exit code 0 above, so the kind of
  // event alone makes the difference.
  for (auto kind : {WindowEventKind::CloseRequested, WindowEventKind::Focused, WindowEventKind::Unfocused,
                    WindowEventKind::Resized}) {
    Started s(LaunchMode::Setup);
    app::on_window_event(s.app, WindowEvent{"installer", kind});
    app::on_window_event(s.app, WindowEvent{"updater", kind});
    EXPECT_FALSE(s.shell->exit_code());
  }
}
