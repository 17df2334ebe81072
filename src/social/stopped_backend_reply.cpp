/*
 * Builds one whole HTTP response as text from a request head, without I/O or kept state. The first
 * line of the head picks the status, the Origin header decides on the cross-origin headers, and
 * the apikey header picks which of two messages the JSON body carries.
 */
#include "social/stopped_backend_reply.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "core/http_head.h"

namespace pelko::social {
namespace {

// The main page's origin, and what the backend itself allows it.
constexpr std::string_view kPageOrigin = "pelko://localhost";
constexpr std::string_view kPageLeave =
    "Access-Control-Allow-Origin: pelko://localhost\r\nVary: Origin\r\n"
    "Access-Control-Allow-Headers: authorization, apikey, content-type, prefer, accept, x-upsert, x-client-info, range\r\n"
    "Access-Control-Allow-Methods: GET, POST, PUT, PATCH, DELETE, OPTIONS\r\n";
constexpr std::string_view kNotRunning = "The social backend is not running.";

// An empty key matches nothing, not even an empty header. The sizes are compared first because
// CRYPTO_memcmp reads key.size() bytes from both sides; its running time does not depend on where
// they differ.
bool same_key(std::optional<std::string_view> given, std::string_view key) {
  return given && !key.empty() && given->size() == key.size() && CRYPTO_memcmp(given->data(), key.data(), key.size()) == 0;
}

}  // namespace

std::string stopped_backend_reply(std::string_view head, std::string_view cause, std::string_view key) {
  const auto line_end = head.find('\n');
  const std::string_view headers = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 1);
  const std::string_view method = head.substr(0, head.find(' '));
  std::string reply = method == "OPTIONS" ? "HTTP/1.1 204 No Content\r\n" : "HTTP/1.1 503 Service Unavailable\r\n";
  if (core::header_value(headers, "Origin") == kPageOrigin) reply += kPageLeave;
  // A 204 has no body, so the preflight leaves before Content-Length is added.
  if (method == "OPTIONS") return reply + "Connection: close\r\n\r\n";
  const std::string body =
      nlohmann::json{{"message", same_key(core::header_value(headers, "apikey"), key) ? cause : kNotRunning}}.dump();
  reply += "Content-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n";
  // HEAD gets the Content-Length of the body it leaves out.
  return method == "HEAD" ? reply : reply + body;
}

}  // namespace pelko::social
