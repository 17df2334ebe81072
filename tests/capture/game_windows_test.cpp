// Game recognition on a scripted desktop.
#include "replay/capture/game_windows.h"

#include <gtest/gtest.h>

#include "platform/fake/capture/scripted_desktop.h"
#include "replay/capture/window_lookup.h"

namespace pelko::capture {
namespace {

using platform::Rect;
using platform::fake::ScriptedDesktop;
using platform::fake::ScriptedProcess;
using platform::fake::ScriptedWindow;

// Process id that owns the window under test. The "our own window" row sets own_pid to this same
// number, which is how that window becomes ours.
constexpr std::uint32_t kGamePid = 500;

// One window of process kGamePid on a 1920×1080 monitor; each case edits it.
struct Case {
  // Printed when the expectation fails, to tell which row it was.
  const char* what;
  // Empty stands for a process whose image path can't be read.
  std::optional<std::string> image_path;
  // A plain function pointer, so a lambda used here can't capture anything. It gets the desktop as
  // well as the window because own_pid belongs to the desktop.
  void (*edit)(ScriptedWindow&, ScriptedDesktop&);
  // Empty means the window is not taken for a game. Otherwise this is the table's name for a
  // matched image, or the window's own title when coverage alone decided.
  std::optional<std::string> expected;
};

void none(ScriptedWindow&, ScriptedDesktop&) {}
// Covers the whole monitor, so coverage can't be what turns a window down in the rows that use it.
void fullscreen(ScriptedWindow& w, ScriptedDesktop&) { w.rect = Rect{0, 0, 1920, 1080}; }

// The unedited window is 800 by 600, far below the coverage limit, so rows with `none` can only
// match through the image name. The limit applies to each side and includes its boundary: 95 % of
// 1920 is 1824 and 95 % of 1080 is 1026, so 1824 by 1026 passes and 1823 by 1026 does not.
TEST(GameWindows, ClassifiesByTableAndByCoverage) {
  const Case cases[] = {
      {"known game by exact name", "C:\\Games\\CS2\\cs2.exe", none, "Counter-Strike 2"},
      {"javaw anywhere is Minecraft", "/usr/lib/jvm/bin/javaw", none, "Minecraft"},
      {"stem match: wow-classic is World of Warcraft", "C:\\WoW\\Wow-Classic.exe", none, "World of Warcraft"},
      {"stem match: a name holding cod as a word", "C:\\x\\cod_mw.exe", none, "Call of Duty"},
      {"a stem inside a longer word does not match", "C:\\x\\codmw.exe", none, std::nullopt},
      {"nor does it full screen: a native editor", "/usr/share/codium/codium", fullscreen, std::nullopt},
      {"code.exe is excluded before the cod stem", "C:\\VS\\Code.exe", fullscreen, std::nullopt},
      {"bg3_dx11 caught by the bg3 row", "Z:\\bg3_dx11.exe", none, "Baldur's Gate 3"},
      {"minimised game", "C:\\cs2.exe", [](ScriptedWindow& w, ScriptedDesktop&) { w.minimized = true; },
       std::nullopt},
      {"tool window", "C:\\cs2.exe", [](ScriptedWindow& w, ScriptedDesktop&) { w.tool_window = true; },
       std::nullopt},
      {"child window", "C:\\cs2.exe", [](ScriptedWindow& w, ScriptedDesktop&) { w.child = true; }, std::nullopt},
      {"hidden window", "C:\\cs2.exe", [](ScriptedWindow& w, ScriptedDesktop&) { w.visible = false; },
       std::nullopt},
      {"client area unreadable", "C:\\cs2.exe",
       [](ScriptedWindow& w, ScriptedDesktop&) { w.client_rect_readable = false; }, std::nullopt},
      {"300 by 800 is too narrow", "C:\\cs2.exe",
       [](ScriptedWindow& w, ScriptedDesktop&) { w.rect = Rect{0, 0, 300, 800}; }, std::nullopt},
      {"320 by 240 is enough", "C:\\cs2.exe",
       [](ScriptedWindow& w, ScriptedDesktop&) { w.rect = Rect{10, 10, 330, 250}; }, "Counter-Strike 2"},
      {"empty title", "C:\\cs2.exe", [](ScriptedWindow& w, ScriptedDesktop&) { w.title.clear(); }, std::nullopt},
      {"our own window", "C:\\cs2.exe", [](ScriptedWindow&, ScriptedDesktop& d) { d.own_pid = kGamePid; },
       std::nullopt},
      {"no process id", "C:\\cs2.exe", [](ScriptedWindow& w, ScriptedDesktop&) { w.pid = 0; }, std::nullopt},
      {"unknown borderless at exactly 95 %", "/opt/indie/run",
       [](ScriptedWindow& w, ScriptedDesktop&) { w.rect = Rect{48, 27, 48 + 1824, 27 + 1026}; }, "Some Title"},
      {"unknown borderless one pixel short", "/opt/indie/run",
       [](ScriptedWindow& w, ScriptedDesktop&) { w.rect = Rect{48, 27, 48 + 1823, 27 + 1026}; }, std::nullopt},
      {"excluded browser even when full screen", "C:\\Chrome\\chrome.exe", fullscreen, std::nullopt},
      {"uninspectable process can still cover the screen", std::nullopt, fullscreen, "Some Title"},
      {"uninspectable process never matches a row", std::nullopt, none, std::nullopt},
      {"malformed title bytes are replaced", "C:\\cs2.exe",
       [](ScriptedWindow& w, ScriptedDesktop&) { w.title = "\xff"; }, "Counter-Strike 2"},
      {"malformed title named by coverage", "/opt/indie/run",
       [](ScriptedWindow& w, ScriptedDesktop&) {
         // The byte FF is never valid UTF-8; the result holds U+FFFD (EF BF BD) in its place.
         w.title = "A\xff";
         // Full screen is needed here: the path matches no row, and only a coverage match returns
         // the title.
         w.rect = Rect{0, 0, 1920, 1080};
       },
       "A\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // A new desktop for each row, so one row's edit can't reach the next.
    ScriptedDesktop desktop;
    desktop.monitor_list = {ScriptedDesktop::primary_monitor()};
    // Rect takes left, top, right, bottom, so this is 800 by 600 with its corner at 100, 100.
    desktop.window_list = {{7, kGamePid, "Some Title", Rect{100, 100, 900, 700}}};
    desktop.process_list[kGamePid] = ScriptedProcess{c.image_path, std::nullopt};
    // Runs after the defaults are in place and on the stored window itself; an edited copy would
    // not be seen by the classifier.
    c.edit(desktop.window_list[0], desktop);
    // One scripted desktop serves as both the window source and the process source.
    EXPECT_EQ(classify_game_window(desktop, desktop, 7), c.expected) << c.what;
  }
}

TEST(GameWindows, RejectsHandlesThatAreNotWindows) {
  // Nothing is listed, so both the null handle and a made-up one must give an empty result.
  ScriptedDesktop desktop;
  EXPECT_EQ(classify_game_window(desktop, desktop, 0), std::nullopt);
  EXPECT_EQ(classify_game_window(desktop, desktop, 12345), std::nullopt);
}

TEST(GameWindows, EnumerationPicksTheFirstCapturableGame) {
  ScriptedDesktop desktop;
  desktop.monitor_list = {ScriptedDesktop::primary_monitor()};
  // Window 1 matches no game. Window 2 belongs to a known game, but its last flag makes it a tool
  // window. Windows 3 and 4 both qualify, and the earlier one in the list wins.
  desktop.window_list = {
      {1, 10, "Editor", Rect{0, 0, 800, 600}},
      {2, 11, "Tool palette of a game", Rect{0, 0, 800, 600}, true, false, false, true},
      {3, 12, "Terraria: Dig", Rect{0, 0, 800, 600}},
      {4, 13, "Second game", Rect{0, 0, 800, 600}},
  };
  desktop.process_list = {{10, {"/usr/bin/editor", {}}},
                          {11, {"Z:\\terraria.exe", {}}},
                          {12, {"Z:\\Terraria.exe", {}}},
                          {13, {"C:\\cs2.exe", {}}}};
  auto found = enumerate_top_level_windows(desktop, desktop);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, 3u);
  // The table's name is returned, not the window title "Terraria: Dig".
  EXPECT_EQ(found->second, "Terraria");
  // A failed listing gives the same empty result as finding no game.
  desktop.window_list_fails = true;
  EXPECT_EQ(enumerate_top_level_windows(desktop, desktop), std::nullopt);
}

TEST(GameWindows, ProcessExeNameTakesTheLowerCasedFileName) {
  struct NameCase {
    std::optional<std::string> path;
    std::optional<std::string> expected;
  };
  // Lower-casing reaches beyond ASCII (Ü becomes ü), and a malformed byte is replaced rather than
  // making the lookup fail.
  const NameCase cases[] = {
      {"C:\\Games\\Foo\\Game.EXE", "game.exe"},
      {"Z:\\home\\me\\Ünïcode Game.exe", "ünïcode game.exe"},
      {"C:/Games/Game.exe", "c:/games/game.exe"},  // a forward slash does not separate a Windows path
      {"/usr/bin/XTerm", "xterm"},
      {"plain.exe", "plain.exe"},
      {"C:\\bad\\\xff.exe", "\xEF\xBF\xBD.exe"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedDesktop desktop;
    desktop.process_list[42] = {c.path, std::nullopt};
    EXPECT_EQ(process_exe_name(desktop, 42), c.expected) << c.path.value_or("(none)");
  }
  ScriptedDesktop desktop;
  EXPECT_EQ(process_exe_name(desktop, 0), std::nullopt);
}

TEST(GameWindows, StripExeSuffixRemovesEveryTrailingSuffix) {
  // The match is case-sensitive, so "GAME.EXE" stays whole: names have to be lower-cased first. A
  // bare ".exe" leaves an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"cs2.exe", "cs2"}, {"a.exe.exe", "a"}, {".exe", ""}, {"GAME.EXE", "GAME.EXE"}, {"game", "game"},
      {"exe", "exe"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_exe_suffix(in), out) << in;
}

TEST(WindowLookup, FindsWindowsByTitleAndMonitorsByNumber) {
  ScriptedDesktop desktop;
  desktop.monitor_list = {ScriptedDesktop::primary_monitor(),
                          {2, Rect{1920, 0, 3840, 1080}, "DP-2", {}, {}, {}}};
  // Searching "Note" skips window 1 because its "note" is lower case, then the own and the hidden
  // window, and stops at 4, where the text sits inside the title. Window 5 is not reached.
  desktop.window_list = {
      {1, 10, "note taker (mine)", Rect{0, 0, 400, 300}},
      {2, 1, "Notes of this process", Rect{0, 0, 400, 300}},  // own_pid is 1
      {3, 11, "Notepad", Rect{0, 0, 400, 300}, false},       // hidden
      {4, 12, "My Notes", Rect{0, 0, 400, 300}},
      {5, 13, "\xff broken Note", Rect{0, 0, 400, 300}},
  };
  EXPECT_EQ(find_window_by_title(desktop, desktop, "Note"), (Lookup<platform::WindowHandle>{4u}));
  // With no match the search runs on to window 5, whose title is not UTF-8, and that error is
  // returned instead of the not-found text.
  EXPECT_EQ(find_window_by_title(desktop, desktop, "Nothing"),
            (Lookup<platform::WindowHandle>{std::string(kTitleNotUtf8)}));  // the broken title comes first
  desktop.window_list.pop_back();
  EXPECT_EQ(find_window_by_title(desktop, desktop, "Nothing"),
            (Lookup<platform::WindowHandle>{std::string("Failed to find a window with the name: Nothing")}));

  EXPECT_EQ(find_primary_monitor(desktop), (Lookup<platform::MonitorHandle>{1u}));
  EXPECT_EQ(find_monitor(desktop, 2), (Lookup<platform::MonitorHandle>{2u}));
  // Monitor numbers start at 1, so with two monitors 0 and 3 lie just outside the range.
  for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{3}})
    EXPECT_EQ(find_monitor(desktop, bad), (Lookup<platform::MonitorHandle>{std::string(kMonitorNotFound)}));
  // Now neither monitor covers the point 0, 0. Being first in the list does not make a monitor the
  // primary one.
  desktop.monitor_list[0].rect = Rect{0, 1, 10, 10};
  EXPECT_EQ(find_primary_monitor(desktop), (Lookup<platform::MonitorHandle>{std::string(kMonitorNotFound)}));
}

}  // namespace
}  // namespace pelko::capture
