#pragma once
// The page side of the bridge (bridge.js) and of the recorder (recorder.js), made for one web view.
#include <string>
#include <string_view>

namespace pelko::platform::gtk {

// The script injected at document start: token authenticates its messages, label names the
// window it runs in.
std::string bridge_script(std::string_view token, std::string_view label);

// The MediaRecorder of our pages (recorder.js), which sends its pictures and sound to the
// recorder endpoint with the token.
std::string recorder_script(std::string_view token);

}  // namespace pelko::platform::gtk
