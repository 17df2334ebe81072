/*
 * Signs a Discord account in through a short-lived HTTP server on the loopback address, and signs
 * it out again. The sign-in binds the port, opens the browser and serves one connection at a time:
 * the bytes are gathered, routed to an answer and an outcome, and answered, until an outcome other
 * than Continue ends the loop. The token is then tried against Discord's API, and only when a
 * profile comes back are the config, verified id and token store in DiscordShared changed. Routing
 * works on bytes alone and touches neither socket nor shared state. Commands to the presence
 * thread go out after the shared state is written, and the status is read a short sleep later.
 */
#include "discord/sign_in.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <thread>

#include "core/http_head.h"
#include "core/text.h"
#include "discord/profile.h"
#include "discord/shell_open_url.h"

namespace pelko::discord {

namespace {

using namespace std::chrono_literals;
using core::equals_ignoring_ascii_case;
using core::header_value;
using core::random_state;

constexpr std::string_view kNotDigitsText =
    "Pelko's universal Discord Application ID isn't configured in this build yet. Set PELKO_DISCORD_CLIENT_ID "
    "once and rebuild.";
// The port is written out here, so this text must change together with kSignInPort.
constexpr std::string_view kTimedOutText =
    "Discord login timed out. Make sure http://127.0.0.1:28491/callback is added under OAuth2 \u2192 Redirects in "
    "your Discord Developer Portal app.";
constexpr std::string_view kNoTokenText = "No access token returned by Discord.";

// The script's JSON keys access_token, error and state are the ones handle_sign_in_request reads,
// so both sides must change together. A missing value is posted as an empty string, which counts
// there as absent. Error text is shown through textContent, so markup in it stays plain text.
constexpr std::string_view kCallbackPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Pelko — Discord Connected</title>
<style>
html,body{height:100%;margin:0}
body{background:#08080b;color:#f4f4f6;font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Inter,sans-serif;display:flex;align-items:center;justify-content:center}
.card{width:360px;padding:28px 26px;border-radius:18px;background:rgba(24,24,30,.92);border:1px solid rgba(255,255,255,.12);box-shadow:0 24px 60px rgba(0,0,0,.6);text-align:center}
.mark{width:44px;height:44px;margin:0 auto 14px;border-radius:12px;background:#14141a;border:1px solid rgba(255,255,255,.14);display:flex;align-items:center;justify-content:center}
h1{font-size:17px;font-weight:650;letter-spacing:-.02em;margin:0 0 8px}
p{font-size:13px;line-height:1.5;color:#9a9aa6;margin:0}
</style>
</head>
<body>
<div class="card">
<div class="mark"><svg width="24" height="24" viewBox="0 0 24 24" aria-hidden="true"><circle cx="12" cy="12" r="9" fill="none" stroke="#f4f4f6" stroke-width="2"/><path d="M10 8.5v7l6-3.5z" fill="#f4f4f6"/></svg></div>
<h1 id="title">Finishing Discord sign-in…</h1>
<p id="sub">Linking your Discord account with Pelko.</p>
</div>
<script>
(function () {
  var fragment = new URLSearchParams(location.hash.replace(/^#/, ''));
  var query = new URLSearchParams(location.search);
  var token = fragment.get('access_token') || '';
  var error = [fragment.get('error_description'), fragment.get('error'), query.get('error_description'),
               query.get('error')].find(function (v) { return v; }) || '';
  var state = fragment.get('state') || query.get('state') || '';
  function show(title, sub) {
    document.getElementById('title').textContent = title;
    document.getElementById('sub').textContent = sub;
  }
  fetch('/complete', {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({access_token: token, error: error, state: state})
  }).then(function () {
    if (token) show('Connected to Pelko', 'Your Discord account is now linked. You can close this browser tab.');
    else show('Sign-in Incomplete', error || 'No access token received from Discord.');
  }, function () {
    show('Could not reach Pelko', 'Please return to Pelko and try again.');
  });
})();
</script>
</body>
</html>
)PAGE";

// Empty text fails too, so an unset client id is refused like a malformed one.
bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The headers field is a view into the string parse_request fills, so that string must outlive the
// struct; the other fields own their bytes.
struct ParsedRequest {
  std::string method;
  // The query stays attached, as in "/callback?error=x&state=ab"; routing therefore compares
  // prefixes.
  std::string path;
  std::string_view headers;  // the header lines, each ending in a line break
  std::string body;          // trimmed
};

// Decodes the bytes into the caller's `text`, which backs the headers view. Nothing is rejected: a
// part that is absent leaves its field empty, and routing then finds no match for it.
ParsedRequest parse_request(std::string_view bytes_view, std::string& text) {
  text = core::lossy_utf8(bytes_view);
  ParsedRequest request;
  const std::string_view all(text);
  const auto line_end = all.find('\n');
  std::string_view first = all.substr(0, line_end);
  if (first.ends_with('\r')) first.remove_suffix(1);
  // method and path: the first two words of the first line
  auto next_word = [&first]() {
    constexpr std::string_view kSpace = " \t\v\f";
    const auto start = first.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return std::string();
    first.remove_prefix(start);
    // The last word has no space after it and the search gives npos; clamping to the size keeps
    // remove_prefix within the view.
    const auto end = std::min(first.find_first_of(kSpace), first.size());
    std::string word(first.substr(0, end));
    first.remove_prefix(end);
    return word;
  };
  request.method = next_word();
  request.path = next_word();

  const auto head_end = all.find("\r\n\r\n");
  if (line_end != std::string_view::npos) {
    // The +2 keeps the last header's own line break. For "GET / HTTP/1.1\r\n\r\n" the line feed is
    // at 15 and the blank line is found at 14, so the end is 16 and the headers are 16 - 15 - 1 =
    // 0 bytes long.
    const auto headers_end = head_end == std::string_view::npos ? all.size() : head_end + 2;
    if (headers_end > line_end) request.headers = all.substr(line_end + 1, headers_end - line_end - 1);
  }
  if (head_end != std::string_view::npos) {
    std::string_view body = all.substr(head_end + 4);
    // A further blank line ends the body. JSON.stringify escapes line breaks inside strings, so
    // the page's own post is not cut here.
    if (const auto stop = body.find("\r\n\r\n"); stop != std::string_view::npos) body = body.substr(0, stop);
    request.body = std::string(core::trim_white_space(body));
  }
  return request;
}

// The raw value of a query parameter; none when absent.
std::optional<std::string_view> query_parameter(std::string_view path, std::string_view name) {
  // The first parameter with the name wins, and its value is not percent-decoded. In
  // "/callback?error=x&state=ab", looking for "state" passes over "error=x" and returns "ab" as a
  // view into the path.
  const auto question = path.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = path.substr(question + 1);
  if (const auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto equals = pair.find('=');
    // Without an equals sign the whole pair is the name, so "?state" counts as present with an
    // empty value rather than absent.
    if (pair.substr(0, equals) == name) return equals == std::string_view::npos ? "" : pair.substr(equals + 1);
  }
  return std::nullopt;
}

// Only an answer: the caller leaves the outcome at Continue, so a refused request does not end the
// wait.
HttpAnswer forbidden() { return {"403 Forbidden", "text/plain", "Forbidden"}; }

}  // namespace

// ---- Requests ------------------------------------------------------------------------------

bool http_request_complete(std::string_view received) {
  const auto head_end = received.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return false;
  const auto headers = received.substr(0, head_end + 2);
  const auto first_line = headers.find('\n');
  std::size_t length = 0;
  if (first_line != std::string_view::npos) {
    if (const auto value = header_value(headers.substr(first_line + 1), "Content-Length")) {
      // from_chars stops at the first non-digit without an error, so the end is compared as well:
      // "12x" counts as 0, not 12. With a length of 0 the request is complete as soon as its
      // headers are.
      const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
      if (error != std::errc() || end != value->data() + value->size()) length = 0;
    }
  }
  // The four bytes of the blank line were found, so the subtraction cannot wrap. With the blank
  // line at 96 and a length of 20, the request is complete from 120 bytes on.
  return received.size() - (head_end + 4) >= length;
}

std::string_view oauth_callback_page() { return kCallbackPage; }

std::string oauth_cancelled_page() {
  return "<!doctype html><html><body style=\"background:#08080b;color:#f4f4f6;font-family:sans-serif;display:grid;"
         "place-items:center;height:100vh;margin:0\"><div style=\"padding:28px;border-radius:16px;background:#16161c;"
         "border:1px solid rgba(255,255,255,.12);text-align:center;max-width:340px\"><h2 style=\"margin:0 0 8px;"
         "font-size:17px\">Authorization Cancelled</h2><p style=\"margin:0;color:#9a9aa6;font-size:13px\">Discord "
         "sign-in was cancelled. You can close this tab and return to Pelko.</p></div></body></html>";
}

// Every path sets an answer, but the outcome changes only for a checked cancellation or a checked
// post. The plain callback page is served without a state check, because the state may sit in the
// fragment, which the server never sees; the check follows when the page posts it.
SignInStep handle_sign_in_request(std::string_view bytes, std::string_view state, std::string_view host) {
  std::string text;
  const auto request = parse_request(bytes, text);
  SignInStep step;
  // A missing Host header gives an empty optional, which equals no string, so it fails the test
  // like a wrong host.
  const bool our_host = header_value(request.headers, "Host") == host;

  if (request.method == "GET" && request.path.starts_with("/callback")) {
    if (request.path.find("error=") == std::string::npos) {
      step.answer = {"200 OK", "text/html; charset=utf-8", std::string(kCallbackPage)};
      return step;
    }
    // An absent state compares unequal as well. A cancellation failing either test gets 403 and
    // the sign-in goes on waiting.
    if (!our_host || query_parameter(request.path, "state") != state) {
      step.answer = forbidden();
      return step;
    }
    step.answer = {"200 OK", "text/html; charset=utf-8", oauth_cancelled_page()};
    step.outcome = SignInStep::Outcome::Error;
    step.text = "Discord authorization was cancelled.";
    return step;
  }

  if (request.method == "POST" && request.path.starts_with("/complete")) {
    // Only our own page's request counts: JSON (a plain form or text POST from another site
    // needs no permission from us) carrying this sign-in's state, sent to our host.
    const auto content_type = header_value(request.headers, "Content-Type").value_or("");
    // Parameters are dropped before comparing, so "application/json; charset=utf-8" still matches.
    const auto media_type = core::trim_white_space(content_type.substr(0, content_type.find(';')));
    // Malformed JSON yields a value that is no object instead of throwing, so the state test below
    // refuses it. That test checks the type before get_ref, which would throw on anything but a
    // string.
    const auto body = core::Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    const bool state_matches = body.is_object() && body.contains("state") && body["state"].is_string() &&
                               body["state"].get_ref<const std::string&>() == state;
    if (!our_host || !equals_ignoring_ascii_case(media_type, "application/json") || !state_matches) {
      step.answer = forbidden();
      return step;
    }
    step.answer = {"200 OK", "application/json", R"({"ok":true})"};
    // Absent, non-string and blank members all come back empty. The result is a view into `body`,
    // so it is copied into the step before returning.
    auto text_member = [&](const char* key) -> std::string_view {
      const auto it = body.find(key);
      if (it == body.end() || !it->is_string()) return {};
      return core::trim_white_space(it->get_ref<const std::string&>());
    };
    // An error outranks a token: a post carrying both fails the sign-in.
    if (const auto error = text_member("error"); !error.empty()) {
      step.outcome = SignInStep::Outcome::Error;
      step.text = "Discord login error: " + std::string(error);
    } else if (const auto token = text_member("access_token"); !token.empty()) {
      step.outcome = SignInStep::Outcome::Token;
      step.text = std::string(token);
    } else {
      step.outcome = SignInStep::Outcome::Error;
      step.text = std::string(kNoTokenText);
    }
    return step;
  }

  // The outcome stays Continue, so a browser's side request, such as one for an icon, does not end
  // the sign-in.
  step.answer = {"404 Not Found", "text/plain", "Not Found"};
  return step;
}

void write_http_response(platform::StreamSocket& connection, const HttpAnswer& answer) {
  std::string out = "HTTP/1.1 " + answer.status + "\r\nContent-Type: " + answer.content_type +
                    "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += answer.body;
  (void)connection.write_all(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
}

// ---- Sign-in and sign-out ------------------------------------------------------------------

namespace {

// Reads one request: until its headers and body are in, it fills the buffer, or the time is up.
// Empty when nothing came.
std::string receive_request(platform::StreamSocket& connection, std::chrono::milliseconds limit) {
  std::string received;
  std::array<std::uint8_t, kMaxSignInRequest> buffer{};
  // One deadline covers the whole request, not each read, so a client sending a byte at a time
  // cannot hold up the accept loop beyond the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (received.size() < kMaxSignInRequest && !http_request_complete(received)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // The span shrinks to the space left, so the total never passes kMaxSignInRequest: after 8000
    // bytes, at most 192 more are read.
    auto got = connection.read_some(std::span(buffer).first(kMaxSignInRequest - received.size()), left);
    const auto* count = std::get_if<std::size_t>(&got);
    // A failed or empty read ends the gathering, and what came so far is still handed on to be
    // parsed.
    if (count == nullptr || *count == 0) break;
    received.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
  return received;
}

// Clears the in-progress flag however the sign-in ends.
struct LoginFlag {
  std::atomic<bool>& flag;
  ~LoginFlag() { flag.store(false); }
};

}  // namespace

// A failed attempt leaves the config, the verified id and the saved token as they were, so an
// earlier account stays in place; at most last_error changes.
std::variant<DiscordStatus, std::string> discord_oauth_login(DiscordShared& shared, const SignInOptions& options) {
  const auto id = effective_discord_client_id(shared.config->copy().client_id);
  if (!all_digits(id)) return std::string(kNotDigitsText);

  bool expected = false;
  // Test and set are one atomic step, so of two simultaneous calls only one goes on.
  if (!shared.login_in_progress.compare_exchange_strong(expected, true)) {
    return std::string("A Discord login window is already waiting for authorization.");
  }
  // Created only after the flag was won; a call refused above must not clear the flag of the
  // sign-in still running.
  const LoginFlag clear_flag{shared.login_in_progress};

  // Bound before the browser opens, so the redirect finds a listener and a taken port is reported
  // without opening a page.
  auto bound = platform::LoopbackListener::bind(kSignInPort);
  if (auto* error = std::get_if<platform::SocketError>(&bound)) {
    return "Could not open local OAuth callback port " + std::to_string(kSignInPort) + ": " + error->text;
  }
  auto listener = std::move(std::get<platform::LoopbackListener>(bound));
  // accept() has to return when nobody has connected, or the loop could not check its deadline.
  if (auto error = listener.set_nonblocking()) return "OAuth socket setup failed: " + error->text;

  // Each attempt has its own state, so a tab left over from an earlier attempt is refused.
  const auto state = random_state();
  const auto url = shared.endpoints().web_base + "/oauth2/authorize?client_id=" + id +
                   "&response_type=token&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(kSignInPort) +
                   "%2Fcallback&scope=identify&prompt=consent&state=" + state;
  auto& opener = options.opener ? *options.opener : platform::system_process_starter();
  if (auto error = shell_open_url(url, opener)) return *error;

  const auto host = "127.0.0.1:" + std::to_string(kSignInPort);
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  std::optional<SignInStep> ending;
  while (!ending) {
    // Checked only between connections, so a sign-in can outlast its deadline: with the defaults,
    // a client accepted just before 180 s still has 5 s to send its request, and a token in it
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return std::string(kTimedOutText);
    auto accepted = listener.accept();
    if (accepted.error) return "OAuth listener error: " + accepted.error->text;
    if (!accepted.connection) {
      std::this_thread::sleep_for(options.idle_sleep);
      continue;
    }
    auto& connection = *accepted.connection;
    const auto request = receive_request(connection, options.request_limit);
    if (request.empty()) continue;  // nothing came: closed without an answer
    auto step = handle_sign_in_request(request, state, host);
    write_http_response(connection, step.answer);
    if (step.outcome != SignInStep::Outcome::Continue) ending = std::move(step);
  }
  // Listening stops before the profile request, which needs only the token.
  listener.close();

  if (ending->outcome == SignInStep::Outcome::Error) {
    // Errors the browser brought back are also kept in the runtime status; the other failures are
    // only returned.
    shared.status->write([&](DiscordRuntimeStatus& status) { status.last_error = ending->text; });
    return ending->text;
  }
  const std::string token = std::move(ending->text);
  auto profile = fetch_discord_profile(token, shared.endpoints().api_base);
  if (auto* error = std::get_if<std::string>(&profile)) return *error;

  // Copied now because the profile is moved into the config below.
  const auto verified_id = std::get<DiscordUserProfile>(profile).id;
  shared.verified_user_id->write([&](std::string& user_id) { user_id = verified_id; });
  shared.config->write([&](DiscordConfig& config) {
    config.enabled = true;
    // Stores the id the authorization used, which need not be the one the config held before.
    config.client_id = id;
    config.access_token = token;
    config.oauth_user = std::move(std::get<DiscordUserProfile>(profile));
  });
  shared.tokens.save(token);
  shared.tokens.save_verified_id(verified_id);
  shared.status->write([](DiscordRuntimeStatus& status) { status.last_error.reset(); });
  // Sent after the new token and config are in place, so a reconnect prompted by it can use them.
  shared.send(RpcCommand::Reconnect);
  // A fixed wait, not a handshake: the snapshot shows whatever state the presence thread has
  // reached by then.
  std::this_thread::sleep_for(320ms);
  return discord_status_snapshot(shared, "");
}

// The config keeps its client_id, so a later sign-in can use the same application.
DiscordStatus discord_disconnect(DiscordShared& shared) {
  shared.config->write([](DiscordConfig& config) {
    config.enabled = false;
    config.access_token.clear();
    config.oauth_user.reset();
  });
  shared.tokens.erase();
  shared.verified_user_id->write([](std::string& user_id) { user_id.clear(); });
  shared.status->write([](DiscordRuntimeStatus& status) { status = DiscordRuntimeStatus{}; });
  shared.send(RpcCommand::Stop);
  std::this_thread::sleep_for(120ms);
  return discord_status_snapshot(shared, "");
}

// Changes no stored setting, but blocks the calling thread for the length of the sleep.
DiscordStatus discord_reconnect_snapshot(DiscordShared& shared) {
  shared.send(RpcCommand::Reconnect);
  std::this_thread::sleep_for(320ms);
  return discord_status_snapshot(shared, "");
}

}  // namespace pelko::discord
