/*
 * Reads the absolute path out of a local-file URL and words the refusal of paths that are not
 * allowed.
 */
#include "platform/linux/gtk/local_file_urls.h"

#include "platform/url_encoding.h"

namespace pelko::platform::gtk {

std::optional<std::string> local_file_path(std::string_view url) {
  if (!url.starts_with(kLocalFilePrefix)) return std::nullopt;
  std::string_view encoded = url.substr(kLocalFilePrefix.size());
  // Cutting before decoding keeps an escaped "?" in the name: "%2Fa%3Fb.mp4?t=1" gives "/a?b.mp4".
  auto path = percent_decode(encoded.substr(0, encoded.find_first_of("?#")));
  if (!path || path->empty() || path->front() != '/') return std::nullopt;
  return path;
}

std::string path_not_allowed_text(std::string_view path) {
  return "asset protocol not configured to allow the path: " + std::string(path);
}

}  // namespace pelko::platform::gtk
