// What the pages compiled into this build say, read from the page table the program serves: this
// build runs on Linux, has no update server and encodes with the encoder runtime it loads, so the
// installer and the splash claim no Windows, no update and no NVENC, and no page promises Direct3D,
// VRAM or zero-copy encoding. The pages name the colour-emoji font the package list installs.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "platform/web_pages.h"

namespace {

using pelko::platform::PageTable;

std::string page(const PageTable& pages, const std::string& key) {
  auto served = pelko::platform::serve_page(pages, key);
  EXPECT_TRUE(served && served->key == key) << key;
  return served ? served->body : std::string();
}

// Every match of `pattern` in the text, for the failure message.
std::vector<std::string> found(const std::string& text, const std::regex& pattern) {
  std::vector<std::string> hits;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    const auto at = static_cast<std::size_t>(it->position());
    hits.push_back(text.substr(at < 40 ? 0 : at - 40, 100));
  }
  return hits;
}

}  // namespace

TEST(PageTexts, InstallerAndSplashSayWhatIsTrueOnThisBuild) {
  const PageTable pages = pelko::app::embedded_pages();
  const std::regex untrue(
      "Windows|pelko\\.invalid|NVENC|LOCALAPPDATA|Start Menu|automatic updates|auto-updater|checking for updates|"
      "update server|updates enabled",
      std::regex::icase);
  for (const char* key : {"/installer.html", "/installer.js", "/installer.css", "/updater.html", "/updater.js",
                          "/updater.css"}) {
    const auto hits = found(page(pages, key), untrue);
    EXPECT_TRUE(hits.empty()) << key << " says: " << ::testing::PrintToString(hits);
  }
}

TEST(PageTexts, NoPagePromisesDirect3DVramOrZeroCopy) {
  const PageTable pages = pelko::app::embedded_pages();
  const std::regex untrue("Direct3D|VRAM|zero-copy|zero copy|WGC", std::regex::icase);
  for (const auto& entry : pages) {
    const std::string key(entry.key);
    const auto hits = found(page(pages, key), untrue);
    EXPECT_TRUE(hits.empty()) << key << " says: " << ::testing::PrintToString(hits);
  }
}

TEST(PageTexts, EveryPageNamesTheColourEmojiFont) {
  const PageTable pages = pelko::app::embedded_pages();
  // The main page carries its style sheet inside its HTML.
  const std::string main_page = page(pages, "/index.html");
  const auto style = main_page.find("<style>");
  const auto style_end = main_page.find("</style>");
  ASSERT_TRUE(style != std::string::npos && style_end != std::string::npos && style < style_end);
  EXPECT_NE(main_page.substr(style, style_end - style).find("\"Noto Color Emoji\""), std::string::npos) << "index.html";
  for (const char* key : {"/installer.css", "/updater.css", "/overlay.css"}) {
    EXPECT_NE(page(pages, key).find("\"Noto Color Emoji\""), std::string::npos) << key;
  }
}
