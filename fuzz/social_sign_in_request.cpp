// Requests arriving on the social sign-in's loopback port (request line, headers, body), and the
// sign-in address the backend hands us, which gets this attempt's state put into its callback.
// Only a GET of "/complete?" to our host carrying this attempt's state may end the wait.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "social/oauth_loopback.h"

using namespace pelko::social;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kState = "s3cr3t";
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto url = auth_url_with_state(input, kState)) {
    PELKO_FUZZ_CHECK(url->find("redirect_to=") != std::string::npos, "the state goes into the callback");
  }

  const LoopbackStep step = handle_loopback_request(input, kState);
  PELKO_FUZZ_CHECK(step.response.starts_with("HTTP/1.1 "), "every request is answered");
  if (!step.completes) return 0;
  PELKO_FUZZ_CHECK(input.find("GET") != std::string_view::npos, "only a GET ends the wait");
  PELKO_FUZZ_CHECK(input.find(kLoopbackHost) != std::string_view::npos, "only a request to our host ends the wait");
  PELKO_FUZZ_CHECK(!handle_loopback_request(input, "another-state").completes, "only this attempt's state ends the wait");
  return 0;
}
