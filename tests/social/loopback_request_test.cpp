// The social sign-in listener's answers, on bytes.
#include <gtest/gtest.h>

#include "social/oauth_loopback.h"

namespace {

using pelko::social::handle_loopback_request;

// Raw request text goes straight into handle_loopback_request, with no socket, and the tests check
// the response, whether the sign-in completes and the text it yields. The state ties the two
// halves together: auth_url_with_state puts it into the callback address, and a completion request
// must bring the same value back in its X-Pelko-State header. Requests that are not completions
// get a normal page and complete nothing.
constexpr std::string_view kState = "5f0c2a9e";

// Without a line break, find returns npos and the whole response comes back, so a malformed answer
// shows up in the failure message.
std::string status_of(const std::string& response) { return response.substr(0, response.find("\r\n")); }

TEST(LoopbackRequest, AnswersEachKindOfRequest) {
  struct Case {
    std::string name;
    std::string request;
    std::string status;
    bool completes;
    // The query exactly as sent, without percent-decoding: "x=%20y" stays "x=%20y". It is empty
    // when nothing completes, but also for a completion with an empty query, so completes has to
    // be checked separately.
    std::string text;
  };
  // The trailing blank line ends the headers, so a request line put in front makes a whole
  // request.
  const std::string good_head = "Host: 127.0.0.1:28492\r\nX-Pelko-State: 5f0c2a9e\r\n\r\n";
  // A 403 is expected only where the target is /complete with a question mark and the method, host
  // or state does not fit. Other targets, and even empty or broken input, get 200 without
  // completing. The wrong state differs from the right one only in its last character, and a state
  // header after the blank line counts as body, so it does not help.
  const std::vector<Case> cases = {
      {"favicon", "GET /favicon.ico HTTP/1.1\r\n" + good_head, "HTTP/1.1 200 OK", false, ""},
      {"callback", "GET /callback?state=5f0c2a9e HTTP/1.1\r\nHost: 127.0.0.1:28492\r\n\r\n", "HTTP/1.1 200 OK",
       false, ""},
      {"completion", "GET /complete?access_token=a&refresh_token=b HTTP/1.1\r\n" + good_head, "HTTP/1.1 200 OK", true,
       "access_token=a&refresh_token=b"},
      {"empty completion", "GET /complete? HTTP/1.1\r\n" + good_head, "HTTP/1.1 200 OK", true, ""},
      {"header names in any case", "GET  /complete?x=%20y  HTTP/1.1\r\nhost:127.0.0.1:28492\r\nx-pelko-state:  5f0c2a9e\r\n\r\n",
       "HTTP/1.1 200 OK", true, "x=%20y"},
      {"wrong state", "GET /complete?access_token=a HTTP/1.1\r\nHost: 127.0.0.1:28492\r\nX-Pelko-State: 5f0c2a9f\r\n\r\n",
       "HTTP/1.1 403 Forbidden", false, ""},
      {"no state", "GET /complete?access_token=a HTTP/1.1\r\nHost: 127.0.0.1:28492\r\n\r\n", "HTTP/1.1 403 Forbidden",
       false, ""},
      {"post", "POST /complete?access_token=a HTTP/1.1\r\n" + good_head, "HTTP/1.1 403 Forbidden", false, ""},
      {"foreign host", "GET /complete?access_token=a HTTP/1.1\r\nHost: evil.example\r\nX-Pelko-State: 5f0c2a9e\r\n\r\n",
       "HTTP/1.1 403 Forbidden", false, ""},
      {"state only after the head",
       "GET /complete?a HTTP/1.1\r\nHost: 127.0.0.1:28492\r\n\r\nX-Pelko-State: 5f0c2a9e\r\n", "HTTP/1.1 403 Forbidden",
       false, ""},
      {"no question mark", "GET /complete HTTP/1.1\r\n" + good_head, "HTTP/1.1 200 OK", false, ""},
      {"nothing", "", "HTTP/1.1 200 OK", false, ""},
      {"one word", "GET\r\n", "HTTP/1.1 200 OK", false, ""},
      {"bad UTF-8", "GET /\xff\xfe HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false, ""},
  };
  for (const auto& c : cases) {
    const auto step = handle_loopback_request(c.request, kState);
    EXPECT_EQ(status_of(step.response), c.status) << c.name;
    EXPECT_EQ(step.completes, c.completes) << c.name;
    EXPECT_EQ(step.text, c.text) << c.name;
  }
}

TEST(LoopbackRequest, ResponsesCarryTheirLengthAndClose) {
  const auto page = handle_loopback_request("GET / HTTP/1.1\r\n\r\n", kState).response;
  const auto body = std::string(pelko::social::loopback_callback_page());
  // The whole response is compared, so a changed header, header order or length fails here. The
  // length is taken from the page itself, so editing the page does not break this check.
  EXPECT_EQ(page, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_NE(body.find("<title>Pelko Auth</title>"), std::string::npos);
  // A bare "t" without "=" is enough of a query, since the handler passes it on unparsed.
  const auto ok = handle_loopback_request(
      "GET /complete?t HTTP/1.1\r\nHost: 127.0.0.1:28492\r\nX-Pelko-State: 5f0c2a9e\r\n\r\n", kState);
  EXPECT_EQ(ok.response, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
}

TEST(LoopbackRequest, AnEmptyStateNeverMatches) {
  // Two empty strings compare equal, so a plain comparison would let this request complete. An
  // empty expected state has to be refused in its own right.
  EXPECT_FALSE(handle_loopback_request("GET /complete?t HTTP/1.1\r\nHost: 127.0.0.1:28492\r\nX-Pelko-State: \r\n\r\n", "")
                   .completes);
}

TEST(LoopbackRequest, PutsTheStateIntoTheCallbackOnly) {
  using pelko::social::auth_url_with_state;
  const std::string base = "http://127.0.0.1:54321/auth/v1/authorize?provider=discord&redirect_to=";
  // The state joins the callback's own query before encoding, so "?state=ab12" appears as
  // "%3Fstate%3Dab12". Left unencoded, it would not be a clear part of the redirect_to value.
  EXPECT_EQ(auth_url_with_state(base + "http%3A%2F%2F127.0.0.1%3A28492%2Fcallback", "ab12"),
            base + "http%3A%2F%2F127.0.0.1%3A28492%2Fcallback%3Fstate%3Dab12");
  // A redirect_to value that arrives unencoded is encoded on the way out. It ends at the next "&",
  // so the provider parameter after it stays as it was.
  EXPECT_EQ(auth_url_with_state("https://x.test/authorize?redirect_to=http://127.0.0.1:28492/callback&provider=google",
                                "ab12"),
            "https://x.test/authorize?redirect_to=http%3A%2F%2F127.0.0.1%3A28492%2Fcallback%3Fstate%3Dab12&provider=google");
  // No URL is returned when the state has no proper place: no redirect_to in the query, another
  // host, a callback that already carries a state, or a redirect_to that stands only in the
  // fragment.
  for (const std::string& url : {std::string("https://x.test/authorize?provider=google"),
                                base + "http%3A%2F%2Fevil.example%2Fcallback",
                                base + "http%3A%2F%2F127.0.0.1%3A28492%2Fcallback%3Fstate%3Dmine",
                                std::string("https://x.test/authorize#redirect_to=http://127.0.0.1:28492/callback"),
                                std::string("")}) {
    EXPECT_EQ(auth_url_with_state(url, "ab12"), std::nullopt) << url;
  }
}

}  // namespace
