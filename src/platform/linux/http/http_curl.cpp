// The HTTP GET on libcurl.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/http.h"

namespace pelko::platform {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct Transfer {
  CURL* easy = nullptr;
  const HttpBodySink* sink = nullptr;
  bool headers_seen = false;   // any header line of any response arrived
  bool body_started = false;   // the first body chunk was looked at
  long status = 0;
  std::optional<HttpGetError> stopped;  // why a callback ended the transfer
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  (void)data;
  transfer.headers_seen = true;
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer.body_started) {
    // The headers of the final response are complete: only a 200 body goes further.
    transfer.body_started = true;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &transfer.status);
    if (transfer.status != 200) {
      transfer.stopped = HttpGetError{HttpFailure::Status, static_cast<int>(transfer.status), {}};
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (length == 0) return 0;
  curl_off_t announced = -1;
  curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  const std::uint64_t content_length = announced > 0 ? static_cast<std::uint64_t>(announced) : 0;
  if (auto error = (*transfer.sink)({reinterpret_cast<const std::uint8_t*>(data), length}, content_length)) {
    transfer.stopped = HttpGetError{HttpFailure::Sink, 0, std::move(*error)};
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpFailure classify(CURLcode code, const Transfer& transfer) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_SEND_ERROR:
    case CURLE_PROXY:
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpFailure::Unreachable;
    case CURLE_OPERATION_TIMEDOUT: {
      // The connect limit and the idle limit both end here; which one it was shows in whether
      // a connection was ever made.
      curl_off_t connected_after = 0;
      curl_easy_getinfo(transfer.easy, CURLINFO_CONNECT_TIME_T, &connected_after);
      if (transfer.headers_seen) return HttpFailure::Interrupted;
      return connected_after > 0 ? HttpFailure::NoResponse : HttpFailure::Unreachable;
    }
    default:
      return transfer.headers_seen ? HttpFailure::Interrupted : HttpFailure::NoResponse;
  }
}

}  // namespace

std::optional<HttpGetError> http_get(const HttpGetRequest& request, const HttpBodySink& sink) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return HttpGetError{HttpFailure::Setup, 0, "curl_easy_init failed"};
  Transfer transfer;
  transfer.easy = easy.get();
  transfer.sink = &sink;
  char error_text[CURL_ERROR_SIZE] = {};

  const char* protocols = request.allow_plain_http ? "http,https" : "https";
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Proxies come from the environment (libcurl's default); loopback never goes through one.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,::1,localhost");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
  // Idle limit: less than one byte a second for that long ends the transfer (whole seconds).
  const long idle_seconds = static_cast<long>((request.timeouts.idle.count() + 999) / 1000);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, idle_seconds);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(request.chunk_size));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(e);
  if (transfer.stopped) return transfer.stopped;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK) {
    // A body-less response never reached the write callback.
    if (status != 200) return HttpGetError{HttpFailure::Status, static_cast<int>(status), {}};
    return std::nullopt;
  }
  // A redirect refused for its scheme leaves the redirecting response as the answer.
  if (code == CURLE_UNSUPPORTED_PROTOCOL && status >= 300 && status < 400) {
    return HttpGetError{HttpFailure::Status, static_cast<int>(status), {}};
  }
  std::string detail = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code);
  return HttpGetError{classify(code, transfer), static_cast<int>(status), std::move(detail)};
}

}  // namespace pelko::platform
