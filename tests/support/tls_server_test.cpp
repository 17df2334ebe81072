/*
 * Sends an upload and a request for an unknown route through real curl, then checks the replies
 * and the server's log of both.
 */
#include "tls_server.h"

#include <gtest/gtest.h>

#include <fstream>

namespace pelko::testing {
namespace {

TEST(TlsServer, CurlReachesScriptedRoutesOverVerifiedTls) {
  TempDir dir;
  TlsServer server(write_handler(dir, R"PY(
def handle(request):
    if request["path"] == "/echo":
        part = request["parts"][0]
        return 200, part["name"] + "=" + part["filename"] + ":" + part["data"].decode()
    return 404, "no route", {"X-Route": "none"}
)PY"));
  // Has to come before the first curl starts, since a child takes its environment at its start.
  server.trust_in_curl();
  TempDir files;
  {
    std::ofstream(files / "a.txt") << "hello";
  }
  int code = -1;
  // curl heeds -q only as its first argument; it keeps a user's own curl configuration out of the
  // test.
  const std::string out =
      run_capture({"curl", "-q", "-sS", "--fail", "-F", "up=@" + (files / "a.txt").string(), server.url("/echo")}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "up=a.txt:hello");
  run_capture({"curl", "-q", "-sS", "--fail", server.url("/other")}, &code);
  EXPECT_EQ(code, 22);  // an HTTP error status with --fail

  const auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["parts"][0]["filename"], "a.txt");
  // The bytes of "hello" in hex: 68 is h, 65 is e, 6c is l, 6f is o.
  EXPECT_EQ(log[0]["parts"][0]["data_hex"], "68656c6c6f");
  EXPECT_EQ(log[1]["path"], "/other");
}

}  // namespace
}  // namespace pelko::testing
