// The page table compiled into the executable: lookup with its fallbacks, decompression, MIME
// types, and the eleven files of the page build served byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "platform/web_pages.h"
#include "test_pages.h"

namespace fs = std::filesystem;
using namespace pelko::platform;

namespace {

// Checks page lookup, decompression and MIME types on two tables: a small one made for tests and
// the one built into the program. A path goes through find_page to an entry, and serve_page then
// unpacks that entry's bytes into a body. The program's pages are compared with their source
// files, which read_file loads in binary mode; a file that cannot be opened reads as empty.
// Hand-made tables cover what the real ones cannot show, a missing main page and damaged entries.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(WebPages, FindsPagesWithFallbacks) {
  const PageTable pages = pelko::testing::test_pages();
  struct Case {
    const char* path;
    const char* key;
  };
  // The fallbacks run from the exact key to the main page. "/docs" finds "/docs/index.html", while
  // "/docs/" with its trailing slash matches no page and ends at "/index.html".
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"/about.html", "/about.html"},
      {"/about", "/about.html"},          // ".html" appended
      {"/docs", "/docs/index.html"},      // "/index.html" appended
      {"/app.js", "/app.js"},
      {"/", "/index.html"},               // then the main page
      {"", "/index.html"},
      {"/no/such/page", "/index.html"},
      {"/ABOUT.html", "/index.html"},     // keys are case-sensitive
      {"/docs/", "/index.html"},
  };
  for (const auto& c : cases) {
    const EmbeddedPage* page = find_page(pages, c.path);
    // Must stop on null, because the next line reads the entry's key.
    ASSERT_NE(page, nullptr) << c.path;
    EXPECT_EQ(page->key, c.key) << c.path;
  }
}

TEST(WebPages, MissingPageWithoutMainPageIsAssetNotFound) {
  const PageTable all = pelko::testing::test_pages();
  std::vector<EmbeddedPage> without_index;
  for (const auto& page : all) {
    // Leaves out the last fallback, so that an unknown path has nowhere left to go.
    if (page.key != "/index.html") without_index.push_back(page);
  }
  EXPECT_FALSE(serve_page(without_index, "/no/such/page").has_value());
  // The ".html" fallback does not depend on the main page: "/about" still finds "/about.html".
  EXPECT_TRUE(serve_page(without_index, "/about").has_value());
  EXPECT_EQ(asset_not_found_text("/no/such/page"), "asset not found: /no/such/page");
}

TEST(WebPages, ServesTheElevenBuiltPagesByteForByte) {
  const PageTable pages = pelko::app::embedded_pages();
  const std::vector<std::string> keys = {
      "/index.html",     "/updater.html", "/updater.js",   "/updater.css", "/installer.html", "/installer.js",
      "/installer.css",  "/overlay.html", "/overlay.js",   "/overlay.css", "/pelko-icon.svg"};
  std::vector<std::string> embedded;
  for (const auto& page : pages) embedded.emplace_back(page.key);
  // Order does not matter here, but a page embedded twice fails, which a plain set would hide.
  EXPECT_EQ(std::multiset<std::string>(embedded.begin(), embedded.end()),
            std::multiset<std::string>(keys.begin(), keys.end()));
  for (const auto& key : keys) {
    auto served = serve_page(pages, key);
    ASSERT_TRUE(served.has_value()) << key;
    EXPECT_EQ(served->key, key);
    // The leading slash is cut off because joining an absolute path would discard the folder:
    // "/updater.js" becomes "updater.js" inside it.
    EXPECT_EQ(served->body, read_file(fs::path(PELKO_PAGES_DIR) / key.substr(1))) << key;
  }
}

TEST(WebPages, BrokenEntryThrowsInsteadOfServingGarbage) {
  const unsigned char junk[] = {1, 2, 3, 4};
  // Four bytes that are no valid compressed stream, with a stated size of 10.
  const EmbeddedPage broken[] = {{"/index.html", junk, 10}};
  EXPECT_THROW(serve_page(broken, "/index.html"), std::runtime_error);
  const EmbeddedPage good = pelko::testing::test_pages().front();
  // The stream itself is intact and only the stated size is one too large, so the size has to be
  // checked as well as the decoding.
  const EmbeddedPage wrong_size[] = {{good.key, good.brotli, good.size + 1}};
  EXPECT_THROW(serve_page(wrong_size, good.key), std::runtime_error);
}

TEST(WebPages, MimeTypesByExtension) {
  // "/a/CLIP.MP4" and "/f.TTF" show that case is ignored. In "/dir.d/noext" the dot belongs to the
  // folder, so the file counts as having no extension and gets the general type.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},        {"/main.js", "text/javascript"},   {"/styles.css", "text/css"},
      {"/pelko-icon.svg", "image/svg+xml"}, {"/a/CLIP.MP4", "video/mp4"},       {"/x.webm", "video/webm"},
      {"/f.woff2", "font/woff2"},          {"/f.TTF", "font/ttf"},            {"/p.bmp", "image/bmp"},
      {"/noext", "application/octet-stream"}, {"/dir.d/noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for_path(path), type) << path;
}
