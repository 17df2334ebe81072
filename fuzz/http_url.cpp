// The update URLs: split into scheme, host, port and path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "check.h"
#include "updater/http_client.h"

using namespace pelko::updater;

// Treats the raw input as one URL and parses it up to twice. A refused input only has to carry a
// reason; an accepted one is rebuilt from its parts and parsed again, and both results must agree.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_http_url(url);
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    PELKO_FUZZ_CHECK(!error->empty(), "a refusal says why");
    return 0;
  }
  const auto& split = std::get<ParsedUrl>(parsed);
  PELKO_FUZZ_CHECK(!split.host.empty(), "a URL has a host");
  PELKO_FUZZ_CHECK(!split.path.empty() && split.path.front() == '/', "the path starts with a slash");
  // A slash in the host would make the path begin too early once the parts are joined again.
  PELKO_FUZZ_CHECK(split.host.find('/') == std::string::npos, "the host holds no slash");
  // The URL as the client puts it back together splits the same way.
  const std::string joined = std::string(split.secure ? "https://" : "http://") + split.host + ":" +
                             std::to_string(split.port) + split.path;
  const auto again = parse_http_url(joined);
  PELKO_FUZZ_CHECK(std::holds_alternative<ParsedUrl>(again), "the joined URL reads again");
  const auto& second = std::get<ParsedUrl>(again);
  PELKO_FUZZ_CHECK(second.host == split.host && second.port == split.port && second.path == split.path &&
                       second.secure == split.secure,
                   "the joined URL names the same host, port and path");
  return 0;
}
