/*
 * Answers one request for a local file on the web view's custom URI scheme. plan_reply turns the
 * URL, the Range header and the scope into a Reply without touching WebKit;
 * answer_local_file_request then builds the stream, status and headers from it and finishes the
 * request. Refusals take the same path as file data, as a Reply with plain text and no descriptor,
 * so they too end as an ordinary response with a status.
 */
#include "platform/linux/gtk/local_file_scheme.h"

#include <cstdio>
#include <glib.h>
#include <string>
#include <vector>

#include "platform/linux/gtk/byte_ranges.h"
#include "platform/linux/gtk/file_parts_stream.h"
#include "platform/linux/gtk/local_file_scope.h"
#include "platform/linux/gtk/local_file_urls.h"
#include "platform/web_pages.h"

namespace pelko::platform::gtk {
namespace {

// The body is the parts in order, each a text followed by a stretch of fd given as offset and
// length. Either half may be empty; fd stays -1 when the body is text alone.
struct Reply {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  int fd = -1;
  std::vector<StreamPart> parts;
};

Reply text_reply(int status, std::string text) {
  Reply reply{status, "text/plain", {}, -1, {}};
  reply.parts.push_back({std::move(text), 0, 0});
  return reply;
}

// Four 32-bit values at eight hex digits each fill 32 characters, and the 33rd byte of buf holds
// the terminating NUL. Randomness makes a clash with bytes of the file unlikely.
std::string random_boundary() {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", g_random_int(), g_random_int(), g_random_int(), g_random_int());
  return std::string("pelko-") + buf;
}

Reply plan_reply(std::string_view url, const char* range_header, const LocalFileScope& scope) {
  auto path = local_file_path(url);
  if (!path) return text_reply(403, path_not_allowed_text(url));
  LocalFileOpening opening = open_local_file(*path, scope);
  // A negative fd marks a refusal, whose status and text go to the page as they are.
  if (opening.fd < 0) return text_reply(opening.status, std::move(opening.refusal));
  const int fd = opening.fd;
  const auto size = opening.size;
  const std::string mime(mime_type_for_path(*path));
  Reply reply{200, mime, {{"Accept-Ranges", "bytes"}}, fd, {}};
  auto request = parse_range_header(range_header ? range_header : "", size);
  switch (request.kind) {
    case RangeRequest::Kind::Whole:
      reply.parts.push_back({"", 0, size});
      break;
    case RangeRequest::Kind::Unsatisfiable:
      reply.status = 416;
      reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      break;
    case RangeRequest::Kind::Partial:
      reply.status = 206;
      if (request.ranges.size() == 1) {
        const auto& range = request.ranges.front();
        reply.headers.emplace_back("Content-Range", content_range(range, size));
        reply.parts.push_back({"", range.first, range.length()});
      } else {
        std::string boundary = random_boundary();
        reply.content_type = "multipart/byteranges; boundary=" + boundary;
        for (std::size_t i = 0; i < request.ranges.size(); ++i) {
          const auto& range = request.ranges[i];
          // The line break ahead of a later boundary belongs to the delimiter, not to the file
          // bytes before it, so the first part goes without one.
          std::string head = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Type: " + mime +
                             "\r\nContent-Range: " + content_range(range, size) + "\r\n\r\n";
          reply.parts.push_back({std::move(head), range.first, range.length()});
        }
        reply.parts.push_back({"\r\n--" + boundary + "--\r\n", 0, 0});
      }
      break;
  }
  return reply;
}

}  // namespace

void answer_local_file_request(WebKitURISchemeRequest* request, std::string_view allowed_origin,
                               const LocalFileScope& scope) {
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range = request_headers ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
  Reply reply = plan_reply(webkit_uri_scheme_request_get_uri(request), range, scope);

  // Has to be summed before the next statement moves the parts into the stream.
  const auto length = total_length(reply.parts);
  GInputStream* stream = file_parts_stream_new(reply.fd, std::move(reply.parts));
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  soup_message_headers_replace(headers, "Content-Length", std::to_string(length).c_str());
  soup_message_headers_replace(headers, "Content-Type", reply.content_type.c_str());
  // Our own page origin may read files (fetch, font faces); no other origin is named.
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin", std::string(allowed_origin).c_str());
  soup_message_headers_replace(headers, "Access-Control-Expose-Headers", "Accept-Ranges, Content-Range, Content-Length");
  // The response takes over headers, so they are not freed here; response and stream are still
  // ours and are released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace pelko::platform::gtk
