/*
 * Drives a browser program through a WebKitWebDriver child, with one curl run for each HTTP
 * request. The constructor picks a port, starts the driver and polls its status; start_session
 * then launches the program and gives the session id that run_script and invoke need.
 */
#include "web_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace pelko::testing {

using nlohmann::json;

WebDriver::WebDriver(std::vector<std::string> env) {
  // The port is left at zero, so bind lets the system pick a free one; getsockname tells which,
  // and the socket is closed so that the driver can take it.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  ::close(sock);
  base_ = "http://127.0.0.1:" + port;
  env.push_back("PELKO_TEST_AUTOMATION=1");
  driver_ = ChildProcess({"WebKitWebDriver", "--port=" + port}, env);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // ready_ keeps the last answer: it stays false when no JSON object came within 20 seconds, and
  // nothing is thrown.
  while (!(ready_ = request("GET", "/status").is_object()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

json WebDriver::request(const char* method, const std::string& path, const std::string& body) {
  std::vector<std::string> args = {"curl", "-s", "-X", method, base_ + path, "-H", "Content-Type: application/json"};
  if (!body.empty()) args.insert(args.end(), {"-d", body});
  std::string out = run_capture(args);
  // No output, as when nothing listens yet, becomes null. Text that is not JSON gives a discarded
  // value rather than an exception; neither is an object, which the start-up poll relies on.
  return json::parse(out.empty() ? "null" : out, nullptr, false);
}

std::string WebDriver::start_session(const std::filesystem::path& binary, const std::vector<std::string>& args) {
  json capabilities = {
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", args}}}}}}}};
  json session = request("POST", "/session", capabilities.dump());
  return session["value"].value("sessionId", "");
}

// The script runs as a function body, so it must use return to hand back a value.
json WebDriver::run_script(const std::string& session, const std::string& script) {
  json body = {{"script", script}, {"args", json::array()}};
  return request("POST", "/session/" + session + "/execute/sync", body.dump())["value"];
}

json WebDriver::invoke(const std::string& session, const std::string& command, const json& args) {
  // WebDriver adds its callback as the last argument, and the request ends when that is called. An
  // undefined result is turned into null because JSON drops undefined fields, and the reply would
  // then lack its ok.
  const std::string script =
      "const done = arguments[arguments.length - 1];"
      "window.__pelkoShell.commands.invoke(arguments[0], arguments[1])"
      "  .then(value => done({ok: value === undefined ? null : value}), error => done({error: String(error)}));";
  json body = {{"script", script}, {"args", json::array({command, args})}};
  json reply = request("POST", "/session/" + session + "/execute/async", body.dump())["value"];
  // A failure reported by WebDriver itself also carries an error field and passes as it is; any
  // other shape is wrapped, so callers always find ok or error.
  if (reply.is_object() && (reply.contains("ok") || reply.contains("error"))) return reply;
  return json{{"error", "no reply from the page: " + reply.dump()}};
}

}  // namespace pelko::testing
