#pragma once
// The native half of the MediaRecorder our pages get (recorder.js): POST requests to
// pelko://localhost/.pelko/recorder/ carry raw pictures and sound as request bodies, so no
// frame ever becomes text. Each recording encodes on a thread of its own, taking the requests
// in the order of their numbers (0, 1, 2, … whatever order they arrive in); a request is
// answered once its work is done, which paces the page to the encoder.
//
//   start                                JSON {width, height, fps, videoBitsPerSecond, sampleRate,
//                                        channels} → JSON {"id": "<id>"}
//   <id>/<n>/picture/<w>/<h>/<slots>     RGBA rows of w × h pixels filling the next slots frames
//   <id>/<n>/nv12/<w>/<h>/<slots>        the same as NV12 in the recording's own size
//   <id>/<n>/sound/<frames>              32-bit floats, frames samples of each channel in turn
//   <id>/<n>/finish                      → the MP4 file (video/mp4); the recording is gone
//   <id>/abort                           drops the recording
//
// Every request carries the bridge's token in the X-Pelko-Token header and comes from a view
// showing one of our pages; others get 403. Failures answer 4xx/5xx with the reason as text.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <webkit2/webkit2.h>

namespace pelko::platform::gtk {

class PageRecorderEndpoint {
 public:
  static constexpr std::string_view kPath = "/.pelko/recorder/";

  // own_page tells whether a view shows one of our pages.
  PageRecorderEndpoint(std::string token, std::function<bool(WebKitWebView*)> own_page);
  ~PageRecorderEndpoint();  // drops every recording, waiting for its thread
  PageRecorderEndpoint(const PageRecorderEndpoint&) = delete;
  PageRecorderEndpoint& operator=(const PageRecorderEndpoint&) = delete;

  // Answers a request whose path starts with kPath, now or once its work is done.
  void answer(WebKitURISchemeRequest* request, std::string_view path);

  struct Recording;

 private:
  void route(WebKitURISchemeRequest* request, std::string_view path, std::string body);
  void start(WebKitURISchemeRequest* request, std::string body);

  std::string token_;
  std::function<bool(WebKitWebView*)> own_page_;
  std::map<std::string, std::shared_ptr<Recording>, std::less<>> recordings_;
};

}  // namespace pelko::platform::gtk
