/*
 * Answers a WebKit scheme request from a string, and gathers a request's body into one through a
 * chain of asynchronous reads. A single heap record carries the reading state from callback to
 * callback: a piece that fits starts the next read, and any other outcome ends the chain, frees
 * the record and calls done once.
 */
#include "platform/linux/gtk/scheme_reply.h"

namespace pelko::platform::gtk {

void finish_with_bytes(WebKitURISchemeRequest* request, int status, std::string body, const char* content_type) {
  // The string moves to the heap so the GBytes can point into it without copying the body. The
  // free function deletes it with the last reference to the bytes, which may be dropped after this
  // function has returned.
  auto* copy = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, copy);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type);
  soup_message_headers_replace(headers, "Content-Length", std::to_string(g_bytes_get_size(bytes)).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

namespace {

struct BodyReading {
  GInputStream* in;
  std::size_t max_bytes;
  std::string body;
  std::function<void(std::optional<std::string>)> done;
};

void read_next_piece(BodyReading* r);

void on_body_piece(GObject* source, GAsyncResult* result, gpointer data) {
  auto* r = static_cast<BodyReading*>(data);
  GBytes* piece = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr);
  const std::size_t n = piece ? g_bytes_get_size(piece) : 0;
  // The room left cannot wrap below zero, because the body never grows past max_bytes. With a
  // limit of 10 and 8 bytes held, a piece of 2 is added, while a piece of 3 ends the reading with
  // nothing.
  if (piece != nullptr && n > 0 && n <= r->max_bytes - r->body.size()) {
    r->body.append(static_cast<const char*>(g_bytes_get_data(piece, nullptr)), n);
    g_bytes_unref(piece);
    return read_next_piece(r);
  }
  std::optional<std::string> body;
  // Zero bytes mark the end of the stream, the one outcome here that delivers a body.
  if (piece != nullptr && n == 0) body = std::move(r->body);
  if (piece != nullptr) g_bytes_unref(piece);
  g_object_unref(r->in);
  auto done = std::move(r->done);
  delete r;
  done(std::move(body));
}

void read_next_piece(BodyReading* r) {
  g_input_stream_read_bytes_async(r->in, 1 << 20, G_PRIORITY_DEFAULT, nullptr, on_body_piece, r);
}

}  // namespace

void read_request_body(WebKitURISchemeRequest* request, std::size_t max_bytes,
                       std::function<void(std::optional<std::string>)> done) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  // Here done runs before this function returns; otherwise it runs later, from the loop.
  if (in == nullptr) return done(std::string());
  read_next_piece(new BodyReading{in, max_bytes, {}, std::move(done)});
}

}  // namespace pelko::platform::gtk
