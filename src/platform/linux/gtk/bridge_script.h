#pragma once
// The page side of the bridge (bridge.js), made for one web view.
#include <string>
#include <string_view>

namespace pelko::platform::gtk {

// The script injected at document start: token authenticates its messages, label names the
// window it runs in.
std::string bridge_script(std::string_view token, std::string_view label);

}  // namespace pelko::platform::gtk
