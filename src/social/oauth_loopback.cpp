/*
 * Runs one browser sign-in over a loopback port. run_oauth_loopback binds the listener before it
 * opens the browser, so the browser's return finds something listening, and puts a fresh random
 * state into the callback address. The wait loop then takes one connection at a time, reads its
 * head and lets handle_loopback_request choose the reply from the bytes and the state alone. A
 * normal sign-in needs two requests: one loads the callback page, and that page's script sends the
 * tokens to "/complete?" with the state in a header.
 */
#include "social/oauth_loopback.h"

#include <algorithm>
#include <array>
#include <optional>
#include <thread>

#include "core/http_head.h"
#include "core/text.h"
#include "discord/shell_open_url.h"
#include "platform/url_encoding.h"

namespace pelko::social {
namespace {

// The "?" belongs to the prefix, so a plain "/complete" gets the callback page instead of ending
// the wait.
constexpr std::string_view kCompletePrefix = "/complete?";
constexpr std::string_view kTimedOutText = "Sign-in timed out in browser.";
constexpr std::string_view kNoCallbackText =
    "The sign-in address does not return to http://127.0.0.1:28492/callback.";

// A browser does not send the fragment to a server, so the script has to pass it on. Without a
// fragment it forwards the query minus its state: "?state=ab&error=x" becomes "/complete?error=x".
// The page shows success only when the body is exactly "OK", so that text must stay the same here
// and in handle_loopback_request.
constexpr std::string_view kCallbackPage = R"PAGE(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Pelko Auth</title>
<style>
html,body{height:100%;margin:0}
body{background:#070510;color:#f5f4ff;font-family:"Segoe UI",sans-serif;display:grid;place-items:center;text-align:center}
.card{padding:32px 36px;border-radius:16px;background:rgba(19,14,38,0.92);border:1px solid rgba(167,139,250,0.34);box-shadow:0 20px 50px rgba(0,0,0,0.6)}
#t{margin:0 0 8px;background:linear-gradient(95deg,#fff,#c4b5fd,#38bdf8);-webkit-background-clip:text;background-clip:text;color:transparent}
#s{color:#b9b5d6;font-size:13.5px;margin:0}
</style></head>
<body><div class="card"><h1 id="t">Completing Pelko Sign-In…</h1><p id="s">Syncing session with Pelko Desktop Studio…</p></div>
<script>
(function () {
  var state = new URLSearchParams(location.search).get('state') || '';
  var raw = location.hash.length > 1 ? location.hash.slice(1) : '';
  if (!raw) {
    raw = location.search.slice(1).split('&').filter(function (p) {
      return p && p.split('=')[0] !== 'state';
    }).join('&');
  }
  fetch('/complete?' + raw, { headers: { 'X-Pelko-State': state } })
    .then(function (r) { return r.text(); })
    .then(function (text) {
      if (text !== 'OK') return;
      document.getElementById('t').textContent = 'Signed In to Pelko \u2713';
      document.getElementById('s').textContent = 'You can close this tab and return to Pelko Studio.';
      setTimeout(function () { window.close(); }, 900);
    }, function () {});
})();
</script></body></html>)PAGE";

std::string response(std::string_view status, std::string_view content_type, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += content_type;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// The next word of `line`, words being separated by runs of white space.
std::string_view next_word(std::string_view& line) {
  // Takes the word off the front of `line`, so repeated calls walk along it: "GET /complete?a=b
  // HTTP/1.1" gives "GET", then "/complete?a=b". When no word is left the result is empty.
  std::size_t start = 0;
  while (start < line.size() && is_space(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && !is_space(line[end])) ++end;
  const auto word = line.substr(start, end - start);
  line.remove_prefix(end);
  return word;
}

// Compares without stopping at the first difference, so the time taken tells nothing of the state.
bool same_secret(std::string_view a, std::string_view b) {
  // Two empty texts do not match, so a missing state header, passed in as "", is refused even if
  // the state were empty.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A query value as a form sends it: "+" for a space, then percent escapes.
std::optional<std::string> query_value_decode(std::string_view text) {
  // Plus signs are replaced before the escapes are decoded, so an escaped plus survives: "a+b%2Bc"
  // gives "a b+c".
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return platform::percent_decode(spaced);
}

// Reads a request until its head is complete, kMaxLoopbackRequest bytes arrived, the peer is
// done or the limit is up. What arrived, possibly nothing.
std::string receive_head(platform::StreamSocket& connection, std::chrono::milliseconds limit) {
  std::string received;
  std::array<std::uint8_t, kMaxLoopbackRequest> buffer{};
  // One deadline covers the whole head, so a peer that sends a byte at a time cannot renew the
  // limit with each read.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (received.size() < kMaxLoopbackRequest && received.find("\r\n\r\n") == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // The room offered shrinks by what has already arrived: after 8000 bytes at most 192 more are
    // read, which keeps the total within kMaxLoopbackRequest.
    auto got = connection.read_some(std::span(buffer).first(kMaxLoopbackRequest - received.size()), left);
    const auto* count = std::get_if<std::size_t>(&got);
    if (count == nullptr || *count == 0) break;
    received.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
  return received;
}

}  // namespace

std::string_view loopback_callback_page() { return kCallbackPage; }

LoopbackStep handle_loopback_request(std::string_view request, std::string_view state) {
  // The line, method, target and header views all point into `text`, so it must outlive them; the
  // result text is copied out before returning.
  const std::string text = core::lossy_utf8(request.substr(0, kMaxLoopbackRequest));
  // Without a newline the whole text is the request line, and the clamp below leaves the headers
  // empty instead of starting past the end.
  const auto line_end = std::min(text.find('\n'), text.size());
  std::string_view line = std::string_view(text).substr(0, line_end);
  const std::string_view headers = std::string_view(text).substr(std::min(line_end + 1, text.size()));
  const auto method = next_word(line);
  const auto target = next_word(line);

  LoopbackStep step;
  if (!target.starts_with(kCompletePrefix)) {
    step.response = response("200 OK", "text/html; charset=utf-8", kCallbackPage);
    return step;
  }
  // An absent Host header compares unequal, so it is refused like a wrong one.
  const bool ours = method == "GET" && core::header_value(headers, "Host") == kLoopbackHost &&
                    same_secret(core::header_value(headers, "X-Pelko-State").value_or(""), state);
  if (!ours) {
    step.response = response("403 Forbidden", "text/plain", "Forbidden");
    return step;
  }
  step.response = response("200 OK", "text/plain", "OK");
  step.completes = true;
  step.text = std::string(target.substr(kCompletePrefix.size()));
  return step;
}

std::optional<std::string> auth_url_with_state(std::string_view auth_url, std::string_view state) {
  const auto question = auth_url.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  // Walks the query pair by pair: in "h?a=1&b=2" the first pair starts at 2 and ends at 5, so the
  // next starts at 6. A trailing "&" gives one empty pair and then the end.
  std::size_t start = question + 1;
  while (start <= auth_url.size()) {
    auto end = auth_url.find_first_of("&#", start);
    if (end == std::string_view::npos) end = auth_url.size();
    const auto pair = auth_url.substr(start, end - start);
    // The value after the 12 characters of "redirect_to=" is compared decoded, so escaped and
    // plain spellings both match, but it must equal the callback address exactly.
    if (pair.starts_with("redirect_to=") && query_value_decode(pair.substr(12)) == kCallbackAddress) {
      std::string out(auth_url.substr(0, start));
      // The state is added before encoding, so it stays inside the redirect_to value and comes
      // back with the callback instead of becoming a parameter of the sign-in address.
      out += "redirect_to=" + platform::percent_encode(std::string(kCallbackAddress) + "?state=" + std::string(state));
      out += auth_url.substr(end);
      return out;
    }
    // A "#" ends the query, so a redirect_to in the fragment is not considered.
    if (end >= auth_url.size() || auth_url[end] == '#') break;
    start = end + 1;
  }
  return std::nullopt;
}

LoopbackResult social_oauth_loopback_wait(platform::LoopbackListener listener, std::string_view state,
                                          const LoopbackOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  for (;;) {
    // The deadline is checked between connections, so a request accepted just before it is still
    // read, for up to receive_limit, and can still complete the sign-in.
    if (std::chrono::steady_clock::now() >= deadline) {
      listener.close();
      return {false, std::string(kTimedOutText)};
    }
    // The listener has to be non-blocking, as run_oauth_loopback sets it: an accept that blocked
    // would keep the loop from reaching its deadline check.
    auto accepted = listener.accept();
    if (!accepted.connection) {
      std::this_thread::sleep_for(options.idle_sleep);
      continue;
    }
    auto& connection = *accepted.connection;
    const auto request = receive_head(connection, options.receive_limit);
    const auto step = handle_loopback_request(request, state);
    (void)connection.write_all(std::span(reinterpret_cast<const std::uint8_t*>(step.response.data()),
                                         step.response.size()));
    connection.close();
    // The reply has been written by now, so the page can get its "OK" before the listener closes.
    // Other requests, such as one for an icon, just keep the loop going.
    if (step.completes) {
      listener.close();
      return {true, step.text};
    }
  }
}

LoopbackResult run_oauth_loopback(std::string_view auth_url, const LoopbackOptions& options) {
  auto bound = platform::LoopbackListener::bind(kLoopbackPort);
  if (auto* error = std::get_if<platform::SocketError>(&bound)) {
    return {false, "Failed binding local OAuth callback port 28492: " + error->text};
  }
  auto listener = std::move(std::get<platform::LoopbackListener>(bound));
  (void)listener.set_nonblocking();

  const auto state = core::random_state();
  const auto url = auth_url_with_state(auth_url, state);
  if (!url) return {false, std::string(kNoCallbackText)};
  // The opener returns text only on failure, so a set value ends the attempt without waiting.
  const auto opened = options.open_url ? options.open_url(*url) : discord::shell_open_url(*url);
  if (opened) return {false, *opened};
  return social_oauth_loopback_wait(std::move(listener), state, options);
}

}  // namespace pelko::social
