#pragma once
// Answers a request of one of the shell's URI schemes with a whole body in memory.
#include <string>
#include <webkit2/webkit2.h>

namespace pelko::platform::gtk {

void finish_with_bytes(WebKitURISchemeRequest* request, int status, std::string body, const char* content_type);

}  // namespace pelko::platform::gtk
