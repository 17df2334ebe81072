// The path named by a local-file URL, and the scope that decides whether a page may read it.
// Input: the URL, then optionally a newline and the first bytes of the file it names.
//
// A path the decoder gives back is absolute and holds no NUL byte, and the page side's encoding
// of that path reads back as the same path. A path the scope admits is absolute and normal, has
// an extension, lies in no private folder and, unless it lies in a media folder, in no hidden
// folder of the home folder; putting it under a private or a hidden folder of the home folder, or
// a ".." into it, gets it refused. First bytes that fit a name mean the name is one of a page
// medium. Any scope travels as text and back unchanged.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/linux/gtk/local_file_scope.h"
#include "platform/linux/gtk/local_file_urls.h"

using namespace pelko::platform::gtk;

namespace {

std::string encode_url(std::string_view path) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string url(kLocalFilePrefix);
  for (const char byte : path) {  // the leading '/' too
    const auto c = static_cast<unsigned char>(byte);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

const LocalFileScope kScope{"/home/u", {"/home/u/.config/Pelko", "/var/lib/web-storage"}, {"/home/u/.local/share/Skorvix"}};

// Whether `path` is `folder` or lies inside it, by path components.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The promises of an admitted path, checked component by component.
void check_admitted(const std::string& path) {
  const std::filesystem::path p(path);
  PELKO_FUZZ_CHECK(p.is_absolute() && p.lexically_normal() == p, "an admitted path is absolute and normal");
  const std::string name = p.filename().string();
  PELKO_FUZZ_CHECK(name.find('.', 1) != std::string::npos, "an admitted file name has an extension");
  for (const auto& folder : kScope.private_folders) PELKO_FUZZ_CHECK(!inside(p, folder), "no private folder is read");
  if (inside(p, kScope.home) && !inside(p, kScope.media_folders.front())) {
    const std::filesystem::path below = p.lexically_relative(kScope.home).parent_path();
    for (const auto& component : below) {
      PELKO_FUZZ_CHECK(!component.string().starts_with('.'), "no hidden folder of the home folder is read");
    }
  }
  PELKO_FUZZ_CHECK(!path_in_scope(kScope.private_folders.front() + path, kScope), "under a private folder: refused");
  PELKO_FUZZ_CHECK(!path_in_scope(kScope.home + "/.cache" + path, kScope), "under a hidden home folder: refused");
  const auto last = path.rfind('/');
  PELKO_FUZZ_CHECK(!path_in_scope(path.substr(0, last) + "/.." + path.substr(last), kScope), "with '..': refused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view url = input.substr(0, input.find('\n'));
  const std::string_view head_text = url.size() < input.size() ? input.substr(url.size() + 1) : std::string_view();
  const std::span head(reinterpret_cast<const std::uint8_t*>(head_text.data()), head_text.size());

  const auto path = local_file_path(url);
  if (!path) return 0;
  PELKO_FUZZ_CHECK(!path->empty() && path->front() == '/', "the path is absolute");
  PELKO_FUZZ_CHECK(path->find('\0') == std::string::npos, "the path holds no NUL byte");
  PELKO_FUZZ_CHECK(path->size() <= url.size(), "decoding never lengthens the text");
  PELKO_FUZZ_CHECK(local_file_path(encode_url(*path)) == path, "an encoded path reads back");

  if (path_in_scope(*path, kScope)) check_admitted(*path);
  if (head_fits_name(*path, head)) PELKO_FUZZ_CHECK(is_page_media_name(*path), "only media names fit their bytes");

  const LocalFileScope scope{*path, {*path, "/p"}, {*path + " x"}};
  PELKO_FUZZ_CHECK(scope_from_text(scope_text(scope)) == scope, "a scope travels as text unchanged");
  return 0;
}
