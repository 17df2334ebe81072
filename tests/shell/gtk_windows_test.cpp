// Real GTK windows on the private X server with its window manager: operations by label from
// any thread, window events, the last-window rule, sizes and minimum sizes, drag regions, the
// resize band of frameless windows, and framed pages that try to take the window elsewhere.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "gtk_shell_fixture.h"
#include "update_server.h"
#include "x_window_info.h"

using namespace pelko;
using namespace pelko::testing;
using platform::WindowEventKind;
using platform::gtk::GtkShell;

namespace {

class Windows : public GtkShellTest {
 protected:
  void start_recording(platform::WindowDesc main = test_window("main")) {
    platform::DesktopAppHandlers handlers;
    handlers.on_command = [](platform::CommandCall&&) { return false; };
    handlers.on_window_event = [this](const platform::AppHandle&, const platform::WindowEvent& e) {
      if (e.kind == WindowEventKind::Destroyed || e.kind == WindowEventKind::CloseRequested) events_.push_back(e);
    };
    start(handlers, std::move(main));
  }

  // The mapped window with this title, once the window manager has placed it and, when given,
  // `settled` holds for it (the last one seen, on time-out).
  std::optional<XWindowInfo> geometry(const std::string& title,
                                      const std::function<bool(const XWindowInfo&)>& settled = nullptr) {
    std::optional<XWindowInfo> found;
    pump_until([&] {
      std::istringstream ids(run_capture({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
      std::string id;
      if (!std::getline(ids, id)) return false;
      found = x_window_info(id);
      return !settled || settled(*found);
    });
    return found;
  }

  // Runs xdotool while the event loop turns, then lets the results settle.
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    ChildProcess tool(args);
    pump_until([&] { return !tool.running(); });
    pump_for(300);
  }

  std::vector<platform::WindowEvent> events_;
};

}  // namespace

TEST_F(Windows, OperationsByLabelFromAnyThread) {
  start_recording();
  auto& shell = *shell_;
  EXPECT_TRUE(shell.window_exists("main"));
  EXPECT_FALSE(shell.is_window_visible("main"));
  EXPECT_FALSE(shell.create_window(test_window("second")));
  EXPECT_EQ(shell.create_window(test_window("second")), "a window labelled \"second\" already exists");
  EXPECT_TRUE(shell.is_window_visible("second"));
  for (auto op : {&GtkShell::show_window, &GtkShell::hide_window, &GtkShell::restore_window,
                  &GtkShell::focus_window, &GtkShell::is_window_visible, &GtkShell::destroy_window}) {
    EXPECT_FALSE((shell.*op)("nobody"));
  }

  // From a worker thread the calls are carried out by the loop's thread.
  bool done = false;
  std::vector<bool> results;
  std::thread worker([&] {
    results.push_back(shell.show_window("main"));
    results.push_back(shell.is_window_visible("main"));
    results.push_back(shell.hide_window("second"));
    results.push_back(shell.is_window_visible("second"));
    results.push_back(shell.restore_window("main"));
    results.push_back(shell.focus_window("main"));
    done = true;
  });
  EXPECT_TRUE(pump_until([&] { return done; }));
  worker.join();
  EXPECT_EQ(results, (std::vector<bool>{true, true, true, false, true, true}));

  EXPECT_TRUE(shell.destroy_window("second"));
  EXPECT_FALSE(shell.window_exists("second"));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].label, "second");
  EXPECT_EQ(events_[0].kind, WindowEventKind::Destroyed);
  EXPECT_FALSE(shell_->exit_code());
}

TEST_F(Windows, ClosingTheLastWindowEndsTheApplication) {
  start_recording();
  shell_->show_window("main");
  wait_for_bridge("main");
  // The page goes with its window, so the script's own result never comes back.
  shell_->call_page_function("main", "window.__pelkoShell.window.current.close();", [](bool, std::string) {});
  ASSERT_TRUE(pump_until([&] { return !shell_->window_exists("main"); }));
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].kind, WindowEventKind::CloseRequested);
  EXPECT_EQ(events_[1].kind, WindowEventKind::Destroyed);
  EXPECT_EQ(shell_->exit_code(), 0);
}

TEST_F(Windows, OpenAtTheirSizeAndKeepTheMinimum) {
  platform::WindowDesc main = test_window("main", "sized main", 1360, 860);
  main.min_width = 1020;
  main.min_height = 660;
  main.decorations = false;
  main.visible = true;
  start_recording(main);
  platform::WindowDesc fixed = test_window("fixed", "fixed splash", 340, 390);
  fixed.resizable = false;
  fixed.decorations = false;
  fixed.always_on_top = true;
  ASSERT_FALSE(shell_->create_window(fixed));

  auto big = geometry("sized main");
  ASSERT_TRUE(big);
  EXPECT_EQ(std::make_pair(big->width, big->height), std::make_pair(1360, 860));
  EXPECT_NEAR(big->x, (1920 - 1360) / 2, 40);
  auto small = geometry("fixed splash");
  ASSERT_TRUE(small);
  EXPECT_EQ(std::make_pair(small->width, small->height), std::make_pair(340, 390));

  xdotool({"windowsize", big->id, "600", "400"});
  big = geometry("sized main", [](const XWindowInfo& w) { return w.width != 1360; });
  EXPECT_EQ(std::make_pair(big->width, big->height), std::make_pair(1020, 660));
}

TEST_F(Windows, DragRegionsMoveAndMaximiseTheWindow) {
  platform::WindowDesc main = test_window("main", "drag me", 500, 300);
  main.decorations = false;
  main.visible = true;
  main.center = false;
  start_recording(main);
  wait_for_bridge("main");
  auto before = geometry("drag me");
  ASSERT_TRUE(before);
  auto press_and_move = [&](int x, int y, int dx, int dy) {
    xdotool({"mousemove", std::to_string(before->x + x), std::to_string(before->y + y)});
    xdotool({"mousedown", "1"});
    pump_for(700);  // the page asks for the move while the button is down
    xdotool({"mousemove", std::to_string(before->x + x + dx), std::to_string(before->y + y + dy)});
    xdotool({"mousemove", std::to_string(before->x + x + dx + 1), std::to_string(before->y + y + dy)});
    xdotool({"mouseup", "1"});
  };

  // The test page: a 60-pixel drag region at the top holding a button at its left.
  press_and_move(10, 10, 120, 80);  // on the button: nothing moves
  auto unmoved = geometry("drag me");
  EXPECT_EQ(std::make_pair(unmoved->x, unmoved->y), std::make_pair(before->x, before->y));

  press_and_move(300, 30, 120, 80);  // on the region itself
  auto moved = geometry("drag me", [&](const XWindowInfo& w) { return w.x != before->x || w.y != before->y; });
  EXPECT_NEAR(moved->x, before->x + 121, 4);
  EXPECT_NEAR(moved->y, before->y + 80, 4);

  // What the page saw of the double click, and the window manager's state of the window, say on
  // a failure whether the second press reached the page as a double one and whether the maximise
  // was undone or never asked for.
  run_script("main", R"(
    window.__presses = [];
    for (const type of ['mousedown', 'mouseup'])
      addEventListener(type, (e) => __presses.push(`${type} detail ${e.detail} at ${Math.round(e.timeStamp)} ms`), true);
    return true;)");
  xdotool({"mousemove", std::to_string(moved->x + 300), std::to_string(moved->y + 30)});
  xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
  auto maximised = geometry("drag me", [&](const XWindowInfo& w) { return w.width != moved->width; });
  EXPECT_GT(maximised->width, 1800) << "the page saw " << call("main", "return __presses.join(', ');", 5000).text
                                    << "; " << run_capture({"xprop", "-id", maximised->id, "_NET_WM_STATE"});
}

TEST_F(Windows, FramelessWindowsResizeFromTheirEdges) {
  platform::WindowDesc main = test_window("main", "resize me", 500, 300);
  main.decorations = false;
  main.visible = true;
  start_recording(main);
  wait_for_bridge("main");
  auto before = geometry("resize me");
  ASSERT_TRUE(before);
  const int corner_x = before->x + before->width - 2, corner_y = before->y + before->height - 2;
  xdotool({"mousemove", std::to_string(corner_x), std::to_string(corner_y)});
  xdotool({"mousedown", "1"});
  xdotool({"mousemove", std::to_string(corner_x + 100), std::to_string(corner_y + 60)});
  xdotool({"mousemove", std::to_string(corner_x + 101), std::to_string(corner_y + 60)});
  xdotool({"mouseup", "1"});
  auto after = geometry("resize me");
  EXPECT_NEAR(after->width, before->width + 101, 4);
  EXPECT_NEAR(after->height, before->height + 60, 4);
  EXPECT_EQ(std::make_pair(after->x, after->y), std::make_pair(before->x, before->y));
}

namespace {

// A page of another origin for a frame: each click runs the action its parent last sent
// ({action: "..."}); on load it tells the parent where it is.
std::string framed_page(const std::string& base) {
  return R"(<!doctype html><html><body style="margin:0;background:#305030;height:100vh"><script>
    let action = 'open-and-leave';
    addEventListener('message', (e) => {
      if (e.data.action) action = e.data.action;
      if (e.data.navigate) location.href = e.data.navigate;
    });
    addEventListener('click', (e) => {
      if (e.target.tagName === 'A') return;
      if (action === 'open-and-leave') {
        window.open(')" + base + R"(/popup.html', '_blank');
        top.location = ')" + base + R"(/elsewhere.html';
      } else if (action === 'blank') {
        top.location = 'about:blank';
      } else if (action === 'link') {
        const a = document.createElement('a');
        a.href = ')" + base + R"(/popup.html';
        a.target = '_blank';
        document.body.append(a);
        a.click();
      }
    });
    parent.postMessage({ at: location.pathname }, '*');
  </script></body></html>)";
}

}  // namespace

TEST_F(Windows, FramedPagesCannotTakeTheWindowElsewhereNorOpenWindows) {
  UpdateServer server;
  const std::string base = server.base_url();
  server.route("/frame.html", {.body_text = framed_page(base), .content_type = "text/html"});
  server.route("/inside.html", {.body_text = framed_page(base), .content_type = "text/html"});
  server.route("/elsewhere.html", {.body_text = "<!doctype html><title>elsewhere</title>", .content_type = "text/html"});
  server.route("/popup.html", {.body_text = "<!doctype html><title>popup</title>", .content_type = "text/html"});

  platform::WindowDesc main = test_window("main", "framed pages", 500, 300);
  main.visible = true;
  start_recording(main);
  page("main", R"(
    window.__messages = [];
    addEventListener('message', (e) => window.__messages.push(e.data.at));
    const frame = document.createElement('iframe');
    frame.id = 'framed';
    frame.style.cssText = 'position:fixed;inset:0;width:100%;height:100%;border:0';
    frame.src = )" + nlohmann::json(base + "/frame.html").dump() + R"(;
    document.body.append(frame);
    return true;)");
  const auto messages = [&] { return run_script("main", "return window.__messages;"); };
  ASSERT_TRUE(pump_until([&] { return messages() == nlohmann::json({"/frame.html"}); }));
  const auto window = geometry("framed pages");
  ASSERT_TRUE(window);
  const std::string pid = std::to_string(getpid());
  const auto windows_shown = [&] {
    std::string ids = run_capture({"xdotool", "search", "--onlyvisible", "--pid", pid});
    return std::count(ids.begin(), ids.end(), '\n');
  };
  ASSERT_EQ(windows_shown(), 1);

  // Clicks give each attempt the user activation that pages need to open windows.
  const auto click_with = [&](const std::string& action) {
    run_script("main", "document.getElementById('framed').contentWindow.postMessage({ action: " +
                           nlohmann::json(action).dump() + " }, '*'); return true;");
    xdotool({"mousemove", std::to_string(window->x + 250), std::to_string(window->y + 150), "click", "1"});
    pump_for(1500);
  };
  for (const char* action : {"open-and-leave", "link"}) {
    click_with(action);
    // Still our page, the same document (its message log survived), and no second window.
    EXPECT_EQ(run_script("main", "return [location.href, window.__messages.length];"),
              nlohmann::json({"pelko://localhost/index.html", 1}))
        << action;
    EXPECT_EQ(windows_shown(), 1) << action;
  }
  for (const auto& request : server.requests()) EXPECT_EQ(request.find("/popup.html"), std::string::npos) << request;

  // The frame itself navigates freely and its new page still talks to ours.
  run_script("main", "document.getElementById('framed').contentWindow.postMessage({ navigate: " +
                         nlohmann::json(base + "/inside.html").dump() + " }, '*'); return true;");
  EXPECT_TRUE(pump_until([&] { return messages() == nlohmann::json({"/frame.html", "/inside.html"}); }));

  // A blank document has no response to refuse: the window shows its own page again.
  click_with("blank");
  EXPECT_EQ(page("main", "return [location.href, window.__messages === undefined];"),
            nlohmann::json({"pelko://localhost/index.html", true}));
  EXPECT_EQ(windows_shown(), 1);
}
