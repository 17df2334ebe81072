// The path named by a local-file URL. A path it gives back is absolute and holds no NUL byte,
// and the page side's encoding of that path (every byte outside the unreserved set
// percent-encoded) reads back as the same path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto path = local_file_path(url);
  if (!path) return 0;
  PELKO_FUZZ_CHECK(!path->empty() && path->front() == '/', "the path is absolute");
  PELKO_FUZZ_CHECK(path->find('\0') == std::string::npos, "the path holds no NUL byte");
  PELKO_FUZZ_CHECK(path->size() <= url.size(), "decoding never lengthens the text");
  PELKO_FUZZ_CHECK(local_file_path(encode_url(*path)) == path, "an encoded path reads back");
  return 0;
}
