#pragma once
// Reads and answers requests of the shell's URI schemes with whole bodies in memory.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <webkit2/webkit2.h>

namespace pelko::platform::gtk {

void finish_with_bytes(WebKitURISchemeRequest* request, int status, std::string body, const char* content_type);

// Reads the request's body without blocking the loop (WebKit hands it over in pieces), then
// calls done on the loop with it, or with nothing when it cannot be read or is longer than
// max_bytes. A request without a body reads as empty.
void read_request_body(WebKitURISchemeRequest* request, std::size_t max_bytes,
                       std::function<void(std::optional<std::string>)> done);

}  // namespace pelko::platform::gtk
