// How the sign-in's loopback server answers single requests.
#include <gtest/gtest.h>

#include "discord/sign_in.h"

namespace pelko::discord {
namespace {

using Outcome = SignInStep::Outcome;

// The secret a request must repeat to be believed; the rows below write the same value out in
// their URLs and bodies.
constexpr std::string_view kState = "s3cr3t";
// The Host header must equal this, port included: "localhost:28491" is refused although it names
// the same machine.
constexpr std::string_view kHost = "127.0.0.1:28491";

// Builds a well-formed request whose Content-Length matches the body, so a row that is refused
// fails for the one thing it changes: body, host or type.
std::string post(std::string_view body, std::string_view host = kHost,
                 std::string_view type = "application/json") {
  return "POST /complete HTTP/1.1\r\nHost: " + std::string(host) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A request that fails the state, host or type check is answered with 403 and leaves the sign-in
// waiting, so a stray page can neither finish nor cancel it. The plain callback page carries no
// result, so it is served whatever the Host. Once a request is accepted, an error outweighs a
// token sent along with it.
TEST(SignInRequest, RoutesAndEndsTheWaitOnlyForOurOwnPage) {
  const struct {
    const char* name;
    std::string request;
    const char* status;
    Outcome outcome;
    // The trimmed token for Token, the message for the user for Error, and empty while the wait
    // goes on.
    const char* text;
  } cases[] = {
      {"callback page", "GET /callback HTTP/1.1\r\nHost: x\r\n\r\n", "200 OK", Outcome::Continue, ""},
      {"any callback prefix", "GET /callbackx?y HTTP/1.1\r\n\r\n", "200 OK", Outcome::Continue, ""},
      {"cancelled", "GET /callback?error=access_denied&state=s3cr3t HTTP/1.1\r\nHost: 127.0.0.1:28491\r\n\r\n",
       "200 OK", Outcome::Error, "Discord authorization was cancelled."},
      {"cancel without state", "GET /callback?error=access_denied HTTP/1.1\r\nHost: 127.0.0.1:28491\r\n\r\n",
       "403 Forbidden", Outcome::Continue, ""},
      {"cancel from another host", "GET /callback?error=x&state=s3cr3t HTTP/1.1\r\nHost: evil:28491\r\n\r\n",
       "403 Forbidden", Outcome::Continue, ""},
      {"favicon", "GET /favicon.ico HTTP/1.1\r\n\r\n", "404 Not Found", Outcome::Continue, ""},
      {"lower-case method", "get /callback HTTP/1.1\r\n\r\n", "404 Not Found", Outcome::Continue, ""},
      {"PUT complete", "PUT /complete HTTP/1.1\r\n\r\n", "404 Not Found", Outcome::Continue, ""},
      {"empty", "", "404 Not Found", Outcome::Continue, ""},
      {"token", post(R"({"access_token":"  tok \n","error":"","state":"s3cr3t"})"), "200 OK", Outcome::Token, "tok"},
      {"error wins", post(R"({"access_token":"tok","error":" access_denied ","state":"s3cr3t"})"), "200 OK",
       Outcome::Error, "Discord login error: access_denied"},
      {"no token", post(R"({"access_token":"  ","error":"","state":"s3cr3t"})"), "200 OK", Outcome::Error,
       "No access token returned by Discord."},
      {"charset allowed", post(R"({"access_token":"t","state":"s3cr3t"})", kHost, "Application/JSON; charset=utf-8"),
       "200 OK", Outcome::Token, "t"},
      {"wrong state", post(R"({"access_token":"t","state":"guess"})"), "403 Forbidden", Outcome::Continue, ""},
      {"no state", post(R"({"access_token":"t"})"), "403 Forbidden", Outcome::Continue, ""},
      {"wrong host", post(R"({"access_token":"t","state":"s3cr3t"})", "localhost:28491"), "403 Forbidden",
       Outcome::Continue, ""},
      {"text/plain", post(R"({"access_token":"t","state":"s3cr3t"})", kHost, "text/plain"), "403 Forbidden",
       Outcome::Continue, ""},
      {"not JSON", post("access_token=t&state=s3cr3t"), "403 Forbidden", Outcome::Continue, ""},
      {"headers only", "POST /complete HTTP/1.1\r\nHost: 127.0.0.1:28491\r\nContent-Type: application/json\r\n\r\n",
       "403 Forbidden", Outcome::Continue, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto step = handle_sign_in_request(c.request, kState, kHost);
    EXPECT_EQ(step.answer.status, c.status);
    EXPECT_EQ(step.outcome, c.outcome);
    EXPECT_EQ(step.text, c.text);
  }
  const auto page = handle_sign_in_request("GET /callback HTTP/1.1\r\n\r\n", kState, kHost).answer;
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  // The title is looked up with its id attribute, so changing either the markup or the wording of
  // the page breaks this check.
  EXPECT_NE(page.body.find("<h1 id=\"title\">Finishing Discord sign-in…</h1>"), std::string::npos);
  const auto done = handle_sign_in_request(post(R"({"access_token":"t","state":"s3cr3t"})"), kState, kHost).answer;
  EXPECT_EQ(done.body, R"({"ok":true})");
  EXPECT_EQ(done.content_type, "application/json");
  EXPECT_TRUE(oauth_cancelled_page().starts_with("<!doctype html>"));
}

// The body here is 13 bytes long, and the request counts as complete once all 13 have followed the
// blank line that ends the headers.
TEST(SignInRequest, IsCompleteOnceTheBodyNamedByItsLengthIsIn) {
  const std::string full = post(R"({"state":"x"})");
  EXPECT_TRUE(http_request_complete(full));
  EXPECT_FALSE(http_request_complete(full.substr(0, full.size() - 1)));
  // Keeps just the first of the two line ends, so the blank line is still missing and the headers
  // aren't finished.
  EXPECT_FALSE(http_request_complete(full.substr(0, full.find("\r\n\r\n") + 2)));
  EXPECT_TRUE(http_request_complete("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  // A length that can't be read counts as no body, so such a request is answered instead of being
  // waited on for more bytes.
  EXPECT_TRUE(http_request_complete("POST / HTTP/1.1\r\nContent-Length: nonsense\r\n\r\n"));
  EXPECT_FALSE(http_request_complete("GET / HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace pelko::discord
