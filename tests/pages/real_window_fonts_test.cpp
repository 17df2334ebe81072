// Custom fonts in the real program's window: a font dropped on the Settings drop zone travels to
// the back end as bytes, lands in the fonts folder, is listed and draws text in its own face at
// once; after a reload the face comes back through the local-file scheme, and a text layer on the
// recorder stage set to the imported family draws in it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "recorder_window.h"
#include "services.h"
#include "social_backend.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A monospaced face, so that its text is clearly wider or narrower than the proportional
// fallback's.
const fs::path kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// Widths of one line in the imported family's stack and in the fallback alone, and whether a
// loaded face of that family is in the document.
const char* kMeasure = R"(
  const probe = (family) => {
    const span = document.createElement('span');
    span.style.cssText = 'position:absolute;white-space:nowrap;font-size:32px;font-family:' + family;
    span.textContent = 'iiiiiiiiWWWWWWWW';
    document.body.appendChild(span);
    const width = span.getBoundingClientRect().width;
    span.remove();
    return width;
  };
  return {
    imported: probe('"Foo Bar", "Segoe UI", sans-serif'),
    fallback: probe('"Segoe UI", sans-serif'),
    loaded: [...document.fonts].some((f) => f.family.replaceAll('"', '') === 'Foo Bar' && f.status === 'loaded'),
    rows: [...document.querySelectorAll('#custom-fonts-list .font-item-name')].map((el) => el.textContent),
  };
)";

}  // namespace

TEST(RealWindowFonts, ADroppedFontIsStoredListedAndDrawsInItsOwnFace) {
  shared_x_server();
  RealWindow window(PELKO_BINARY);
  ASSERT_TRUE(start_signed_in(window, "fonts_tester"));

  // The drop zone gets an ordinary drop event with the file, as WebKitGTK hands it to the page.
  json out = window.run_async_script(R"(
    const done = arguments[arguments.length - 1];
    (async () => {
      document.querySelector('.rail-btn[data-tab="settings"]').click();
      document.querySelector('#tab-settings .sub-nav-item[data-sec="fonts"]')?.click();
      const url = window.__pelkoShell.commands.convertFileSrc()" + json(kFont.string()).dump() + R"();
      const bytes = await (await fetch(url)).arrayBuffer();
      const files = new DataTransfer();
      files.items.add(new File([bytes], 'Foo-Bar.ttf', { type: 'font/ttf' }));
      document.getElementById('fonts-dropzone').dispatchEvent(
        new DragEvent('drop', { dataTransfer: files, bubbles: true, cancelable: true }));
      const deadline = Date.now() + 30000;
      for (;;) {
        const toasts = [...document.querySelectorAll('#toast-area .toast')].map((el) => el.textContent);
        if (toasts.length || Date.now() > deadline) return done({ toasts, size: bytes.byteLength });
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    })().catch((error) => done({ error: String(error) }));
  )");
  ASSERT_EQ(out["toasts"], json::array({"Imported font: Foo Bar"})) << out.dump() << window.log();

  const fs::path stored = window.folder() / "data" / "Skorvix" / "fonts" / "Foo-Bar.ttf";
  ASSERT_TRUE(fs::exists(stored));
  EXPECT_EQ(fs::file_size(stored), fs::file_size(kFont));
  EXPECT_EQ(out["size"], fs::file_size(kFont));

  json drawn = window.run_script(kMeasure);
  EXPECT_EQ(drawn["rows"], json::array({"Foo Bar"}));
  EXPECT_TRUE(drawn["loaded"]) << drawn.dump();
  EXPECT_GT(std::abs(drawn["imported"].get<double>() - drawn["fallback"].get<double>()), 20.0) << drawn.dump();
  window.run_script("document.getElementById('sec-fonts').scrollIntoView(); return true;");
  std::cout << "screenshot: " << window.screenshot("pages-fonts-real-window").string() << std::endl;

  // A new load registers the face from the fonts folder through the local-file scheme.
  window.run_script("performance.clearMarks(); location.reload(); return true;");
  ASSERT_TRUE(window.wait_for_mark("pelko:boot-done")) << window.log();
  json again = json::object();
  for (int i = 0; i < 300 && again.value("loaded", false) != true; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    again = window.run_script(kMeasure);
  }
  ASSERT_EQ(again["loaded"], true) << again.dump();
  EXPECT_EQ(again["imported"], drawn["imported"]);

  // Text layers on the stage in the imported family's stack, in the fallback's, and in the
  // system's own copy of the same face: once the face has loaded, a line of narrow letters in the
  // imported family is as wide as in the system copy and clearly unlike the fallback. Each layer is
  // placed on its own row and wide enough for the line (the default box wraps it).
  auto text_layer = [](const char* id, const char* family, double y) {
    return json{{"id", id}, {"type", "text_gdi"}, {"name", id}, {"visible", true}, {"locked", false},
                {"transform", {{"x", 5}, {"y", y}, {"w", 60}, {"h", 12}}},
                {"config", {{"text", "iiiiiiiiiiiiiiii"}, {"fontFamily", family}, {"fontSize", 32}, {"bold", false}}}};
  };
  ASSERT_TRUE(open_recorder(window, json::array({text_layer("imported", "\"Foo Bar\", \"Segoe UI\", sans-serif", 10),
                                                 text_layer("fallback", "\"Segoe UI\", sans-serif", 40),
                                                 text_layer("system", "\"DejaVu Sans Mono\"", 70)})))
      << window.log();
  const char* kStageWidths = R"(
    const width = (id) => {
      const text = document.querySelector(`[data-source-id="${id}"] .stage-overlay-text`);
      if (!text) return null;
      const range = document.createRange();
      range.selectNodeContents(text);
      return range.getBoundingClientRect().width;
    };
    return { imported: width('imported'), fallback: width('fallback'), system: width('system'), family: document.querySelector(
      '[data-source-id="imported"] .stage-overlay-text')?.style.fontFamily ?? null };
  )";
  json stage = json::object();
  for (int i = 0; i < 300; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stage = window.run_script(kStageWidths);
    if (stage["imported"].is_number() && stage["fallback"].is_number() &&
        std::abs(stage["imported"].get<double>() - stage["fallback"].get<double>()) > 10.0) {
      break;
    }
  }
  ASSERT_TRUE(stage["imported"].is_number()) << stage.dump() << window.log();
  EXPECT_GT(std::abs(stage["imported"].get<double>() - stage["fallback"].get<double>()), 10.0) << stage.dump();
  EXPECT_NEAR(stage["imported"].get<double>(), stage["system"].get<double>(), 1.0) << stage.dump();
  std::cout << "stage text widths: " << stage.dump() << "; screenshot: "
            << window.screenshot("pages-fonts-stage-text").string() << std::endl;

  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
}

// Fonts dropped together whose names clean to one file name: each is stored in a file of its
// own, listed as a font of its own and imported, none replacing another.
TEST(RealWindowFonts, FontsWhoseNamesCleanAlikeAreKeptSideBySide) {
  const struct {
    const char* name;
    fs::path font;
  } dropped[] = {
      {"Noto-\xe6\x97\xa5\xe6\x9c\xac.ttf", kFont},
      {"Noto-\xe4\xb8\xad\xe6\x96\x87.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
      {"My Font#1.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"},
      {"My Font@1.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"},
  };
  json files = json::array();
  std::multiset<std::uintmax_t> sizes;
  for (const auto& d : dropped) {
    files.push_back({{"name", d.name}, {"path", d.font.string()}});
    sizes.insert(fs::file_size(d.font));
  }
  ASSERT_EQ(sizes.size(), std::set<std::uintmax_t>(sizes.begin(), sizes.end()).size()) << "each font tells itself by its size";
  shared_x_server();
  RealWindow window(PELKO_BINARY);
  ASSERT_TRUE(start_signed_in(window, "font_names_tester"));

  json out = window.run_async_script(R"(
    const done = arguments[arguments.length - 1];
    (async () => {
      document.querySelector('.rail-btn[data-tab="settings"]').click();
      document.querySelector('#tab-settings .sub-nav-item[data-sec="fonts"]')?.click();
      const files = new DataTransfer();
      for (const { name, path } of )" + files.dump() + R"() {
        const bytes = await (await fetch(window.__pelkoShell.commands.convertFileSrc(path))).arrayBuffer();
        files.items.add(new File([bytes], name, { type: 'font/ttf' }));
      }
      document.getElementById('fonts-dropzone').dispatchEvent(
        new DragEvent('drop', { dataTransfer: files, bubbles: true, cancelable: true }));
      const deadline = Date.now() + 30000;
      for (;;) {
        const toasts = [...document.querySelectorAll('#toast-area .toast')].map((el) => el.textContent);
        const rows = [...document.querySelectorAll('#custom-fonts-list .font-item-row')].map(
          (row) => [row.querySelector('.font-item-name').textContent, row.querySelector('.font-item-meta').textContent]);
        if ((toasts.length && rows.length) || Date.now() > deadline) return done({ toasts, rows });
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    })().catch((error) => done({ error: String(error) }));
  )");
  EXPECT_EQ(out["toasts"], json::array({"Imported 4 fonts"})) << out.dump() << window.log();
  ASSERT_EQ(out["rows"].size(), 4u) << out.dump();
  std::set<std::string> families;
  for (const auto& row : out["rows"]) families.insert(row[0].get<std::string>());
  EXPECT_EQ(families.size(), 4u) << out.dump();

  std::multiset<std::uintmax_t> stored;
  for (const auto& entry : fs::directory_iterator(window.folder() / "data" / "Skorvix" / "fonts")) {
    if (entry.path().extension() == ".ttf") stored.insert(entry.file_size());
  }
  EXPECT_EQ(stored, sizes);

  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
}
