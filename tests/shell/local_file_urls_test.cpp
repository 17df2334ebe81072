// Reading local-file URLs back into paths; the page side that builds them is tested in a real page.
#include <gtest/gtest.h>

#include "platform/linux/gtk/local_file_urls.h"

using pelko::platform::gtk::local_file_path;
using pelko::platform::gtk::path_not_allowed_text;

TEST(LocalFileUrls, DecodesEscapedAbsolutePaths) {
  struct Case {
    const char* url;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"pelko-file://localhost/%2Fhome%2Fu%2Fclip.mp4", "/home/u/clip.mp4"},
      {"pelko-file://localhost/%2Fa%20b%2F%22q%22%20%28x%29%25.webm", "/a b/\"q\" (x)%.webm"},
      {"pelko-file://localhost/%2Fvideos%2FKlip%C3%A9.mp4", "/videos/Klip\xC3\xA9.mp4"},
      {"pelko-file://localhost/%2fl%c3%a9", "/l\xC3\xA9"},  // lower-case escapes
      {"pelko-file://localhost//plain/path.mp4", "/plain/path.mp4"},
      {"pelko-file://localhost/%2Fx.mp4?t=3#frag", "/x.mp4"},
      {"pelko-file://localhost/%2Fa%2F..%2Fb", "/a/../b"},  // taken as written, not folded
      {"pelko-file://localhost/relative.mp4", std::nullopt},
      {"pelko-file://localhost/", std::nullopt},
      {"pelko-file://localhost/%2Fbad%2", std::nullopt},
      {"pelko-file://localhost/%2Fbad%zz", std::nullopt},
      {"pelko-file://localhost/%2Fnul%00.mp4", std::nullopt},
      {"pelko-file://otherhost/%2Fx.mp4", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_file_path(c.url), c.path) << c.url;
}

TEST(LocalFileUrls, RefusalNamesThePath) {
  EXPECT_EQ(path_not_allowed_text("x"), "asset protocol not configured to allow the path: x");
}
