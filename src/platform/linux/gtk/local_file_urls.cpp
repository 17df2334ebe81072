#include "platform/linux/gtk/local_file_urls.h"

namespace pelko::platform::gtk {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> local_file_path(std::string_view url) {
  if (!url.starts_with(kLocalFilePrefix)) return std::nullopt;
  std::string_view encoded = url.substr(kLocalFilePrefix.size());
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string path;
  path.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      if (i + 2 >= encoded.size()) return std::nullopt;
      int high = hex_value(encoded[i + 1]);
      int low = hex_value(encoded[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    path += c;
  }
  if (path.empty() || path.front() != '/') return std::nullopt;
  return path;
}

std::string path_not_allowed_text(std::string_view path) {
  return "asset protocol not configured to allow the path: " + std::string(path);
}

}  // namespace pelko::platform::gtk
