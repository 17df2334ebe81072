#pragma once
// The social backend's browser sign-in: a one-shot HTTP listener on 127.0.0.1:28492 that the
// backend sends the browser back to. Its callback page passes the URL fragment (where the tokens
// are) to "/complete?…" on the same listener, and that text ends the wait.
//
// Every attempt has a random state that travels in the callback address. Only a GET of
// "/complete?" addressed to our host and carrying that state (header "X-Pelko-State", which no
// other site's page can set on a request to us) ends the wait; any other page or local program
// only ever gets the callback page or a refusal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sockets.h"

namespace pelko::social {

inline constexpr std::uint16_t kLoopbackPort = 28492;
inline constexpr std::string_view kLoopbackHost = "127.0.0.1:28492";
inline constexpr std::string_view kCallbackAddress = "http://127.0.0.1:28492/callback";
inline constexpr std::size_t kMaxLoopbackRequest = 8192;

struct LoopbackOptions {
  std::chrono::milliseconds deadline{std::chrono::seconds(150)};  // from the start of the wait
  std::chrono::milliseconds idle_sleep{60};                       // while no connection waits
  std::chrono::milliseconds receive_limit{4000};                  // for one request's head
  // Opens the sign-in address in the browser: none, or the error text. Unset: the system's opener.
  std::function<std::optional<std::string>(const std::string&)> open_url;
};

// ---- Request handling, on bytes ---------------------------------------------------------------

struct LoopbackStep {
  std::string response;       // the whole HTTP response to send
  bool completes = false;     // the wait ends with `text`
  std::string text;           // what followed "/complete?" in the target, undecoded
};

// Answers one request (at most kMaxLoopbackRequest bytes, any content). `state` is the attempt's.
LoopbackStep handle_loopback_request(std::string_view request, std::string_view state);

// The page served for every request that does not complete the sign-in.
std::string_view loopback_callback_page();

// The sign-in address with the callback replaced by one that carries `state`. None when the
// address has no "redirect_to" naming kCallbackAddress.
std::optional<std::string> auth_url_with_state(std::string_view auth_url, std::string_view state);

// ---- The sign-in -------------------------------------------------------------------------------

struct LoopbackResult {
  bool ok = false;
  std::string text;  // the token text, or the error text
};

// Serves connections on the bound listener until one completes the sign-in (its text) or the
// deadline passes ("Sign-in timed out in browser."). Closes the listener either way.
LoopbackResult social_oauth_loopback_wait(platform::LoopbackListener listener, std::string_view state,
                                          const LoopbackOptions& options);

// The whole attempt: bind, open the address, wait.
LoopbackResult run_oauth_loopback(std::string_view auth_url, const LoopbackOptions& options = {});

}  // namespace pelko::social
