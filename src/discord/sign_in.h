#pragma once
// Signing in with a Discord account through a loopback page, and signing out.
//
// The browser opens Discord's authorization page with a redirect to our own small HTTP server on
// 127.0.0.1:28491. Discord sends the browser back to "/callback" with the token in the URL
// fragment, which a browser never sends to a server; the callback page's script posts it to
// "/complete". Only a request carrying the random `state` of this sign-in, addressed to our
// host, and (for "/complete") sent as JSON ends the wait, so another web page or local program
// cannot end or hijack the sign-in.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "discord/discord.h"
#include "platform/process.h"
#include "platform/sockets.h"

namespace pelko::discord {

inline constexpr std::uint16_t kSignInPort = 28491;
inline constexpr std::size_t kMaxSignInRequest = 8192;

struct SignInOptions {
  std::chrono::milliseconds deadline{std::chrono::seconds(180)};  // counted once the browser is open
  std::chrono::milliseconds idle_sleep{80};                       // between accepts that found nobody
  std::chrono::milliseconds request_limit{5000};                  // for one request to arrive whole
  platform::ProcessStarter* opener = nullptr;                     // none: the system's
};

// ---- The loopback server's request handling, on bytes ----------------------------------------

struct HttpAnswer {
  std::string status;  // "200 OK"
  std::string content_type;
  std::string body;
};

// What a request does to the wait.
struct SignInStep {
  enum class Outcome { Continue, Token, Error };
  HttpAnswer answer;
  Outcome outcome = Outcome::Continue;
  std::string text;  // the token (Token) or the error text (Error)
};

// True once `received` holds the header block and as many body bytes as its Content-Length
// names (none: no body).
bool http_request_complete(std::string_view received);

// Routes one request: GET /callback… serves the callback page (or, with "error=", ends the wait
// as cancelled), POST /complete… takes the posted token or error, anything else gets 404.
// `state` is this sign-in's secret and `host` the Host header our page sends ("127.0.0.1:28491").
SignInStep handle_sign_in_request(std::string_view request, std::string_view state, std::string_view host);

// The page "/callback" serves; its script posts the fragment's token, error and state back.
std::string_view oauth_callback_page();
std::string oauth_cancelled_page();

// Writes "HTTP/1.1 {status}" with the content type, length and "Connection: close", then the
// body. Write failures are swallowed.
void write_http_response(platform::StreamSocket& connection, const HttpAnswer& answer);

// ---- The operations --------------------------------------------------------------------------

// The whole sign-in; blocks until the browser comes back, the deadline passes or it fails.
// Returns the status after the sign-in, or the error text.
std::variant<DiscordStatus, std::string> discord_oauth_login(DiscordShared& shared,
                                                            const SignInOptions& options = {});

// Signs out: the token (memory and file) and profile are dropped, the runtime status reset, the
// presence thread told to stop. Returns the status 120 ms later.
DiscordStatus discord_disconnect(DiscordShared& shared);

// Reconnects the presence thread and returns the status 320 ms later.
DiscordStatus discord_reconnect_snapshot(DiscordShared& shared);

}  // namespace pelko::discord
