// Requests arriving on the Discord sign-in's loopback port: request line, headers and body.
// Only a request sent to our host with this sign-in's state may end the wait.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "discord/sign_in.h"

using namespace pelko::discord;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kState = "s3cr3t";
  constexpr std::string_view kHost = "127.0.0.1:28491";
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  http_request_complete(request);

  const SignInStep step = handle_sign_in_request(request, kState, kHost);
  PELKO_FUZZ_CHECK(!step.answer.status.empty(), "every request is answered");
  if (step.outcome == SignInStep::Outcome::Continue) return 0;
  PELKO_FUZZ_CHECK(!step.text.empty(), "an ended wait says how");
  PELKO_FUZZ_CHECK(request.find(kHost) != std::string_view::npos, "only a request to our host ends the wait");
  PELKO_FUZZ_CHECK(handle_sign_in_request(request, "another-state", kHost).outcome == SignInStep::Outcome::Continue,
                   "only this sign-in's state ends the wait");
  return 0;
}
