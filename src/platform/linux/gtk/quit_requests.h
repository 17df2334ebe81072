#pragma once
// The system's quit requests as the shell's loop sees them (see hold_quit_requests()).
#include <functional>

namespace pelko::platform::gtk {

// Runs `quit` on the loop's thread for every quit request from now on, and at once when one came
// while there was no handler (before the loop was there to end). An empty one forgets the last.
void set_quit_request_handler(std::function<void()> quit);

}  // namespace pelko::platform::gtk
