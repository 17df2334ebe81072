// The recorder studio in the real program's window (WebKitGTK under WebKitWebDriver, private X
// server): a Window Capture of another program's window and a Text source are added through the
// dialogs, the text is dragged with real pointer input and the drag undone with Ctrl+Z; the
// window layer shows the other window's colour. A Browser source of a page on a local server
// tries to take the window elsewhere and to open one; the window keeps its page and the layer
// still fits the page's reported height.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "child_process.h"
#include "recorder_window.h"
#include "services.h"
#include "social_backend.h"
#include "update_server.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;

namespace {

constexpr const char* kTargetTitle = "Pelko studio target";
// The target window's colour (xmessage paints its whole form in it). It stands right of where the
// program's centred window opens: X keeps no picture of a covered window.
constexpr int kTargetRgb[3] = {0x20, 0xc0, 0x40};

// Polls a page expression until it is neither null nor undefined and returns its value; null on
// time-out.
json page_value(RealWindow& window, const std::string& expression, int timeout_ms = 20000) {
  const std::string script = "const done = arguments[arguments.length - 1];"
                             "const deadline = Date.now() + " + std::to_string(timeout_ms) + ";"
                             "(function poll() {"
                             "  let value = null;"
                             "  try { value = (" + expression + ") ?? null; } catch (e) {}"
                             "  if (value !== null || Date.now() > deadline) done(value); else setTimeout(poll, 50);"
                             "})();";
  return window.run_async_script(script);
}

// Polls a page expression until it is truthy; false on time-out.
bool page_until(RealWindow& window, const std::string& expression, int timeout_ms = 20000) {
  return page_value(window, "(" + expression + ") || null", timeout_ms) != nullptr;
}

void perform(RealWindow& window, const json& actions) {
  window.session_request("POST", "/actions", json({{"actions", actions}}).dump());
  window.session_request("DELETE", "/actions");
}

const char* kStoredSources = "JSON.parse(localStorage.getItem('replay_prefs_v3')).sceneSources";

json stored_sources(RealWindow& window) { return window.run_script(std::string("return ") + kStoredSources + ";"); }

// The last stored source's transform once its x is (or, with `differs`, is no longer) `x`.
json last_transform_when(RealWindow& window, double x, bool differs) {
  const std::string transform = std::string(kStoredSources) + ".at(-1).transform";
  return page_value(window, "(" + transform + ".x " + (differs ? "!==" : "===") + " " + json(x).dump() + ") ? " +
                                transform + " : null");
}

// Opens the add-source dialog, picks the tile of `type` and confirms; the properties dialog is
// then shown.
void start_new_source(RealWindow& window, const std::string& type) {
  ASSERT_TRUE(window.click("#recorder-add-source-btn"));
  ASSERT_TRUE(window.click(".src-tile[data-type=\"" + type + "\"]"));
  ASSERT_TRUE(window.click("#add-src-confirm"));
  ASSERT_TRUE(page_until(window, "!document.getElementById('source-props-modal').hidden"));
}

// A press and release of mouse `button` (0 left, 2 right) at (x, y) of the page.
void press_at(RealWindow& window, int x, int y, int button) {
  perform(window, json::array({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}},
                                {"actions", json::array({{{"type", "pointerMove"}, {"duration", 0}, {"x", x}, {"y", y}},
                                                         {{"type", "pointerDown"}, {"button", button}},
                                                         {{"type", "pointerUp"}, {"button", button}}})}}}));
}

// The centre of the element that `css` selects, in page pixels.
std::pair<int, int> centre_of(RealWindow& window, const std::string& css) {
  json at = window.run_script("const r = document.querySelector(" + json(css).dump() + ").getBoundingClientRect();"
                              "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
  return {at[0].get<int>(), at[1].get<int>()};
}

// Starts the program signed in, gives its window the focus (without it the page's preview loop
// idles) and opens the Record tab.
void open_studio(RealWindow& window, const std::string& username) {
  ASSERT_TRUE(start_signed_in(window, username));
  if (!page_until(window, "document.hasFocus()", 5000)) {
    std::string id = run_capture({"xdotool", "search", "--onlyvisible", "--pid", program_pid(window)});
    id = id.substr(0, id.find('\n'));
    if (!id.empty()) run_capture({"xdotool", "windowactivate", id});
  }
  ASSERT_TRUE(window.click(".rail-btn[data-tab=\"recorder\"]"));
}

// How many windows of the program are shown.
long shown_windows(RealWindow& window) {
  const std::string ids = run_capture({"xdotool", "search", "--onlyvisible", "--pid", program_pid(window)});
  return std::count(ids.begin(), ids.end(), '\n');
}

}  // namespace

TEST(RealWindowRecorderStudio, AddsAWindowAndATextThroughTheDialogsDragsAndUndoes) {
  shared_x_server();
  ChildProcess target({"xmessage", "-title", kTargetTitle, "-bg", "#20c040", "-fg", "#20c040", "-geometry",
                       "240x320+1660+120", "Pelko studio target window"});
  int found = 1;
  for (int i = 0; i < 200 && found != 0; ++i) {
    run_capture({"xdotool", "search", "--onlyvisible", "--name", std::string("^") + kTargetTitle + "$"}, &found);
    if (found != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(found, 0) << "the target window did not appear";

  RealWindow window(PELKO_BINARY);
  open_studio(window, "studio_tester");
  if (HasFatalFailure()) return;

  // A Window Capture of the target, listed by its process name.
  start_new_source(window, "window_capture");
  json picked = window.run_script(
      "const sel = document.getElementById('props-window');"
      "const opt = [...sel.options].find((o) => o.value === " + json(kTargetTitle).dump() + ");"
      "if (!opt) return [...sel.options].map((o) => o.value + ' = ' + o.textContent);"
      "sel.value = opt.value; sel.dispatchEvent(new Event('change', { bubbles: true }));"
      "return opt.textContent;");
  ASSERT_EQ(picked, "xmessage");
  ASSERT_TRUE(window.click("#src-props-ok"));
  json sources = stored_sources(window);
  ASSERT_EQ(sources.back()["config"], json({{"windowTitle", kTargetTitle}, {"windowLabel", "xmessage"}}));
  const std::string window_id = sources.back()["id"];

  // A Text source with the form's defaults.
  start_new_source(window, "text_gdi");
  ASSERT_TRUE(window.click("#src-props-ok"));
  sources = stored_sources(window);
  ASSERT_EQ(sources.back()["type"], "text_gdi");
  const std::string text_id = sources.back()["id"];
  const json placed = sources.back()["transform"];

  // The studio spans the whole tab, its stage is 16:9 and no source, dock or mixer label is cut.
  const json layout = window.run_script(
      "const box = (el) => el.getBoundingClientRect();"
      "const frame = box(document.getElementById('recorder-viewport-frame'));"
      "return { tab: box(document.getElementById('tab-recorder')).width,"
      "  studio: box(document.querySelector('.recorder-layout')).width, ratio: frame.width / frame.height,"
      "  cut: [...document.querySelectorAll('.src-row-name, .mixer-ch-name, .mixer-ch-sub, .mixer-ch-db, .dock-header > span')]"
      "    .filter((el) => { const g = document.createElement('canvas').getContext('2d');"
      "      g.font = getComputedStyle(el).font; return g.measureText(el.textContent).width > el.getBoundingClientRect().width; })"
      "    .map((el) => el.textContent) };");
  EXPECT_GT(layout["tab"].get<double>(), 900) << layout.dump();
  EXPECT_EQ(layout["studio"], layout["tab"]) << layout.dump();
  EXPECT_NEAR(layout["ratio"].get<double>(), 16.0 / 9.0, 0.01) << layout.dump();
  EXPECT_EQ(layout["cut"], json::array()) << layout.dump();

  // Drag the text 120 px to the right with the pointer, then undo with Ctrl+Z.
  json geometry = window.run_script(
      "const r = document.querySelector('[data-source-id=" + json(text_id).dump() + "]').getBoundingClientRect();"
      "const f = document.getElementById('recorder-viewport-frame').getBoundingClientRect();"
      "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2), f.width];");
  const int x = geometry[0], y = geometry[1];
  const double frame_w = geometry[2];
  perform(window, json::array({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}},
                                {"actions", json::array({
                                                {{"type", "pointerMove"}, {"duration", 0}, {"x", x}, {"y", y}},
                                                {{"type", "pointerDown"}, {"button", 0}},
                                                {{"type", "pointerMove"}, {"duration", 150}, {"x", x + 60}, {"y", y}},
                                                {{"type", "pointerMove"}, {"duration", 150}, {"x", x + 120}, {"y", y}},
                                                {{"type", "pointerUp"}, {"button", 0}},
                                            })}}}));
  json moved = last_transform_when(window, placed["x"], true);
  ASSERT_TRUE(moved.is_object()) << "the drag did not move the text";
  EXPECT_NEAR(moved["x"].get<double>(), placed["x"].get<double>() + 120 * 100 / frame_w, 0.5);
  EXPECT_EQ(moved["y"], placed["y"]);
  // Toasts fade after 2.8 s of the page's own time; note each one as it comes.
  window.run_script(
      "window.__toastTexts = [];"
      "new MutationObserver((records) => records.forEach((r) => r.addedNodes.forEach((n) =>"
      "  window.__toastTexts.push(n.textContent)))).observe(document.getElementById('toast-area'), { childList: true });"
      "return true;");
  const std::string kCtrl = "\xEE\x80\x89";  // WebDriver's Control key, U+E009
  perform(window, json::array({{{"type", "key"}, {"id", "keyboard"},
                                {"actions", json::array({{{"type", "keyDown"}, {"value", kCtrl}},
                                                         {{"type", "keyDown"}, {"value", "z"}},
                                                         {{"type", "keyUp"}, {"value", "z"}},
                                                         {{"type", "keyUp"}, {"value", kCtrl}}})}}}));
  EXPECT_EQ(last_transform_when(window, placed["x"], false), placed);
  EXPECT_EQ(window.run_script("return window.__toastTexts;"), json({"Undid: Move Text"}));

  // The window layer shows the target's colour.
  const std::string sample =
      "const img = document.querySelector('[data-source-id=" + json(window_id).dump() + "] img.stage-layer-video-img');"
      "if (!img || !img.src.startsWith('blob:') || !img.complete || !img.naturalWidth) return null;"
      "const c = document.createElement('canvas'); c.width = img.naturalWidth; c.height = img.naturalHeight;"
      "const g = c.getContext('2d'); g.drawImage(img, 0, 0);"
      "return [...g.getImageData(Math.floor(c.width / 2), Math.floor(c.height / 2), 1, 1).data].slice(0, 3);";
  // The layer's picture is replaced as frames come, so the colour is read in the same poll that finds one.
  json rgb = page_value(window, "(() => { " + sample + " })()", 30000);
  ASSERT_TRUE(rgb.is_array() && rgb.size() == 3) << rgb.dump() << window.log();
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(rgb[i].get<int>(), kTargetRgb[i], 12) << rgb.dump();

  const auto shot = window.screenshot("pages-recorder-real-window");
  std::cout << "screenshot of the recorder studio in the real window: " << shot.string() << std::endl;
  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
  EXPECT_EQ(window.console_errors(), "") << window.log();
}

namespace {

// A page of another origin for a browser source. It reports its size on load; a click (in
// interactive mode) sends the window elsewhere and opens another, telling the parent how each
// went; a {report: height} message from the parent makes it report that height.
std::string hostile_page(const std::string& base) {
  return R"(<!doctype html><html><body style="margin:0;background:#503030;height:100vh"><script>
    const report = (height) => parent.postMessage({ height, width: 600 }, '*');
    addEventListener('message', (e) => { if (e.data && e.data.report) report(e.data.report); });
    addEventListener('click', () => {
      const tried = {};
      try { top.location = ')" + base + R"(/elsewhere.html'; tried.leave = 'asked'; } catch (e) { tried.leave = String(e); }
      try { tried.opened = window.open(')" + base + R"(/popup.html', '_blank') !== null; } catch (e) { tried.opened = String(e); }
      parent.postMessage({ tried }, '*');
    });
    report(300);
  </script></body></html>)";
}

}  // namespace

TEST(RealWindowRecorderStudio, ABrowserSourceCannotTakeTheWindowElsewhereNorOpenOne) {
  shared_x_server();
  UpdateServer server;
  const std::string base = server.base_url();
  server.route("/overlay.html", {.body_text = hostile_page(base), .content_type = "text/html"});
  server.route("/elsewhere.html", {.body_text = "<!doctype html><title>elsewhere</title>", .content_type = "text/html"});
  server.route("/popup.html", {.body_text = "<!doctype html><title>popup</title>", .content_type = "text/html"});

  RealWindow window(PELKO_BINARY);
  open_studio(window, "browser_source_tester");
  if (HasFatalFailure()) return;
  // Every message the page gets; the list also marks this document, which must survive.
  window.run_script("window.__frameMessages = [];"
                    "addEventListener('message', (e) => window.__frameMessages.push(e.data)); return true;");

  // A Browser source of the local page, through the dialogs.
  start_new_source(window, "browser_source");
  ASSERT_TRUE(window.type_into("#props-browser-url", base + "/overlay.html"));
  ASSERT_TRUE(window.click("#src-props-ok"));
  const json source = stored_sources(window).back();
  ASSERT_EQ(source["type"], "browser_source");
  ASSERT_EQ(source["config"]["url"], base + "/overlay.html");
  const std::string layer = ".stage-overlay-item[data-source-id=" + json(source["id"].get<std::string>()).dump() + "]";

  // The layer's height as the page's reported size gives it (`reported` CSS px tall, 600 wide
  // shown at the layer's width), once the stored height is that.
  const auto fitted_height_when = [&](int reported) {
    const std::string fit =
        "(() => { const f = document.getElementById('recorder-viewport-frame').getBoundingClientRect();"
        "  const t = " + std::string(kStoredSources) + ".at(-1).transform;"
        "  const want = Math.min(96, Math.max(8, " + std::to_string(reported) + " * (t.w / 100 * f.width) / 600 / f.height * 100));"
        "  const r = document.querySelector(" + json(layer).dump() + ").getBoundingClientRect();"
        "  return Math.abs(t.h - want) < 0.01 ? [t.h, r.height / f.height * 100] : null; })()";
    return page_value(window, fit);
  };
  json fitted = fitted_height_when(300);
  ASSERT_TRUE(fitted.is_array()) << "the layer did not take the page's height: " << stored_sources(window).dump();
  EXPECT_NEAR(fitted[0].get<double>(), fitted[1].get<double>(), 0.5) << "the layer is not drawn at its height";

  // Interactive mode from the layer's context menu, then a click on the page in the layer.
  const long windows_before = shown_windows(window);
  const json handles_before = window.session_request("GET", "/window/handles");
  const auto [row_x, row_y] = centre_of(window, ".scene-source-row[data-id=" + source["id"].dump() + "]");
  press_at(window, row_x, row_y, 2);
  ASSERT_TRUE(page_until(window, "!document.getElementById('source-context-menu').hidden"));
  ASSERT_TRUE(window.click(".src-ctx-item[data-act=\"interact-browser\"]"));
  ASSERT_TRUE(page_until(window, "document.querySelector(" + json(layer).dump() +
                                     ").classList.contains('interactive-browser')"));
  const auto [x, y] = centre_of(window, layer);
  press_at(window, x, y, 0);

  // The page asked to leave and to open a window; the shell refused both.
  const json tried = page_value(window, "window.__frameMessages.find((m) => m && m.tried)?.tried");
  ASSERT_TRUE(tried.is_object()) << "no word of the click from the page (or the window lost its document): "
                                 << window.log();
  EXPECT_EQ(tried["leave"], "asked");
  EXPECT_EQ(tried["opened"], false);
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = window.log().find("refused to leave our pages for " + base + "/elsewhere.html") != std::string::npos;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(refused) << "the top frame's load never reached the shell: " << window.log();
  EXPECT_EQ(window.run_script("return [location.href, Array.isArray(window.__frameMessages)];"),
            json({"pelko://localhost/index.html", true}));
  EXPECT_EQ(shown_windows(window), windows_before);
  EXPECT_EQ(window.session_request("GET", "/window/handles"), handles_before);
  for (const auto& request : server.requests()) EXPECT_EQ(request.find("/popup.html"), std::string::npos) << request;

  // The page, still in its frame, reports a new height; the layer fits it.
  window.run_script("document.querySelector(" + json(layer + " iframe").dump() +
                    ").contentWindow.postMessage({ report: 450 }, '*'); return true;");
  fitted = fitted_height_when(450);
  ASSERT_TRUE(fitted.is_array()) << "the layer did not take the page's new height: " << stored_sources(window).dump();
  EXPECT_NEAR(fitted[0].get<double>(), fitted[1].get<double>(), 0.5) << "the layer is not drawn at its height";

  // A right-click on the layer's rim (the page has the rest) opens the layer's menu, whose item
  // gives dragging back.
  const json left_middle = window.run_script("const r = document.querySelector(" + json(layer).dump() +
                                             ").getBoundingClientRect();"
                                             "return [Math.round(r.left + 3), Math.round(r.top + r.height / 2)];");
  press_at(window, left_middle[0].get<int>(), left_middle[1].get<int>(), 2);
  ASSERT_TRUE(page_until(window, "!document.getElementById('source-context-menu').hidden"))
      << "the rim's right-click did not open the menu";
  EXPECT_EQ(window.run_script("return document.getElementById('ctx-interact-browser-label').textContent;"),
            "Exit Browser Interaction (Enable Drag)");
  ASSERT_TRUE(window.click(".src-ctx-item[data-act=\"interact-browser\"]"));
  EXPECT_TRUE(page_until(window, "!document.querySelector(" + json(layer).dump() +
                                     ").classList.contains('interactive-browser')"));

  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
  EXPECT_EQ(window.console_errors(), "") << window.log();
}
