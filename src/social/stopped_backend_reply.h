#pragma once
// What the address of the program's social backend answers while the backend is stopped until the
// user starts it again (the program keeps its listening socket): every request gets 503 in the
// hosted error shape, {"message"}, whose text is the cause only for a request with the user's key;
// the page's own origin gets the leave to read it, and its preflight passes. Nothing of the request
// is sent back.
#include <string>
#include <string_view>

namespace pelko::social {

// The whole HTTP response to the request with this head; `key` is the key the backend's requests
// carry.
std::string stopped_backend_reply(std::string_view head, std::string_view cause, std::string_view key);

}  // namespace pelko::social
