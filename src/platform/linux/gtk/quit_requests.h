#pragma once
// The system's quit requests as the shell's loop sees them (see hold_quit_requests()).
#include <functional>

namespace pelko::platform::gtk {

// Runs `quit` on the loop's thread for every quit request from now on, and at once when one came
// already (before there was a loop to end). An empty one forgets the last.
void set_quit_request_handler(std::function<void()> quit);

}  // namespace pelko::platform::gtk
