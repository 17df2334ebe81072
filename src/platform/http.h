#pragma once
// One HTTP GET whose body is handed, chunk by chunk, to a sink. Certificates are checked and
// proxies come from the environment; a response is passed to the sink only when its status is
// 200, and the status is known before the first body byte arrives.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace pelko::platform {

struct HttpTimeouts {
  std::chrono::milliseconds connect;  // name resolution and connection together
  std::chrono::milliseconds idle;     // the longest wait for the next bytes of the response
};

struct HttpGetRequest {
  std::string url;
  std::string user_agent;
  HttpTimeouts timeouts;
  // Plain http for the request and its redirects; otherwise https only. Only test builds set it.
  bool allow_plain_http = false;
  std::size_t chunk_size = 32 * 1024;  // largest chunk handed to the sink
};

enum class HttpFailure {
  Setup,        // the client could not be set up
  Unreachable,  // no connection: name, route, refused, TLS or certificate, refused redirect scheme
  NoResponse,   // connected, but no response headers came (time-out, closed, garbage)
  Interrupted,  // the response started and then broke off or stalled
  Status,       // a status other than 200 (status holds it)
  Sink,         // the sink refused a chunk (detail holds its text)
};

struct HttpGetError {
  HttpFailure kind;
  int status = 0;
  std::string detail;  // the sink's text, or the client's own description
};

// Receives one chunk of a 200 body (1..chunk_size bytes) and the announced length (0 when none).
// Returning a text ends the transfer with HttpFailure::Sink.
using HttpBodySink =
    std::function<std::optional<std::string>(std::span<const std::uint8_t> chunk, std::uint64_t content_length)>;

// Blocks until the transfer has ended. None on success.
std::optional<HttpGetError> http_get(const HttpGetRequest& request, const HttpBodySink& sink);

}  // namespace pelko::platform
