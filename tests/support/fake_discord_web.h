#pragma once
// Stand-ins for Discord's web side in sign-in tests: a browser that follows the authorization
// URL to our loopback page (installed as "xdg-open"), and the user API as a handler for
// TlsServer. The browser's token is kFakeDiscordToken, which the API accepts.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pelko::testing {

inline constexpr const char* kFakeDiscordToken = "tok-7Hq2-secret";

// The browser: follows the URL it is given as the mode in FAKE_BROWSER_MODE says, and logs the
// status of every answer it got to FAKE_BROWSER_LOG.
inline constexpr const char* kFakeDiscordBrowser = R"PY(#!/usr/bin/env python3
import http.client, json, os, socket, sys, time, urllib.parse
url = sys.argv[1]
query = urllib.parse.parse_qs(urllib.parse.urlparse(url).query)
state = query["state"][0]
redirect = urllib.parse.urlparse(query["redirect_uri"][0])
mode = os.environ.get("FAKE_BROWSER_MODE", "token")
token = "tok-7Hq2-secret"
log = open(os.environ["FAKE_BROWSER_LOG"], "a")

def request(method, path, body=None, headers=None, host=None):
    conn = http.client.HTTPConnection(redirect.hostname, redirect.port, timeout=10)
    conn.putrequest(method, path, skip_host=True)
    conn.putheader("Host", host or "%s:%d" % (redirect.hostname, redirect.port))
    for k, v in (headers or {}).items():
        conn.putheader(k, v)
    data = body.encode() if body is not None else None
    if data is not None:
        conn.putheader("Content-Length", str(len(data)))
    conn.endheaders(data)
    answer = conn.getresponse()
    text = answer.read().decode()
    log.write("%s %s %d\n" % (method, path, answer.status)); log.flush()
    return answer.status, text

def complete(access_token, error="", with_state=state, host=None, content_type="application/json"):
    body = json.dumps({"access_token": access_token, "error": error, "state": with_state})
    return request("POST", "/complete", body, {"Content-Type": content_type}, host)

if mode == "none":
    sys.exit(0)
status, page = request("GET", redirect.path + "#access_token=ignored")
assert "Finishing Discord sign-in" in page
if mode == "token":
    complete(" %s \n" % token)
elif mode == "forged":
    complete("forged", with_state="guess")
    complete("forged", host="evil.example:28491")
    complete("forged", content_type="text/plain")
    complete(token)
elif mode == "split":
    body = json.dumps({"access_token": token, "error": "", "state": state}).encode()
    s = socket.create_connection((redirect.hostname, redirect.port))
    s.sendall(("POST /complete HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/json\r\n"
               "Content-Length: %d\r\n\r\n" % (redirect.hostname, redirect.port, len(body))).encode())
    time.sleep(0.3)
    s.sendall(body)
    log.write("split %s\n" % s.recv(1000).decode().split("\r\n")[0]); log.flush()
elif mode == "cancel":
    request("GET", "/callback?error=access_denied&state=" + state)
elif mode == "error":
    complete("", "access_denied")
elif mode == "notoken":
    complete("  ")
)PY";

// The user API: the right bearer token gets the user, any other a rejection.
inline constexpr const char* kFakeDiscordApi = R"PY(
import json
def handle(request):
    if request["path"] != "/api/v10/users/@me":
        return 404, "no route"
    auth = request["headers"].get("authorization", "")
    if auth == "Bearer tok-7Hq2-secret":
        return 200, json.dumps({"id": "80351110224678912", "username": "nelly", "global_name": " Nelly ",
                                "avatar": "8342729096ea3675442027381ff50dfe"})
    if auth == "Bearer not-json":
        return 200, "<html>"
    if auth == "Bearer incomplete":
        return 200, json.dumps({"username": "nobody"})
    return 401, json.dumps({"message": "401: Unauthorized", "code": 0})
)PY";

// Installs the browser as `bin`/xdg-open and a curl wrapper as `bin`/curl that appends its
// arguments, one a line, to `curl_argv_log` and runs the real curl.
inline void write_fake_discord_browser(const std::filesystem::path& bin, const std::filesystem::path& curl_argv_log) {
  std::filesystem::create_directories(bin);
  auto write = [](const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  write(bin / "xdg-open", kFakeDiscordBrowser);
  write(bin / "curl", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + curl_argv_log.string() + "\"\nexec /usr/bin/curl \"$@\"\n");
}

// What the program under test needs to sign in through the stand-ins, with write_fake_discord_browser
// done in `dir`: that browser first on PATH, curl trusting the API's certificate (`ca_bundle`),
// Discord's sites on the API's loopback port, the browser's log in `dir`/browser-log, and
// `dir`/run as the runtime folder where a Discord client's socket is looked for.
inline std::vector<std::string> fake_discord_environment(const std::filesystem::path& dir,
                                                         const std::filesystem::path& ca_bundle, int api_port) {
  return {"XDG_RUNTIME_DIR=" + (dir / "run").string(),
          "PATH=" + (dir / "bin").string() + ":" + std::getenv("PATH"),
          "CURL_CA_BUNDLE=" + ca_bundle.string(),
          "PELKO_DISCORD_LOOPBACK_PORT=" + std::to_string(api_port),
          "FAKE_BROWSER_LOG=" + (dir / "browser-log").string(),
          "FAKE_BROWSER_MODE=token"};
}

}  // namespace pelko::testing
