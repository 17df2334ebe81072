#pragma once
// The local-file scheme that convertFileSrc URLs point at: the files the scope admits (see
// local_file_scope.h), streamed from disk, with byte ranges (single, open-ended, suffix, several
// as multipart/byteranges) and the 416 answer for ranges the file cannot satisfy.
#include <string_view>
#include <webkit2/webkit2.h>

#include "platform/linux/gtk/local_file_scope.h"

namespace pelko::platform::gtk {

// allowed_origin: the one origin named in Access-Control-Allow-Origin (our page origin).
void answer_local_file_request(WebKitURISchemeRequest* request, std::string_view allowed_origin,
                               const LocalFileScope& scope);

}  // namespace pelko::platform::gtk
