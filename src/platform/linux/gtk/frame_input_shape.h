#pragma once
// A reparenting window manager wraps a top-level window in a frame window of its own, which
// would take the pointer over a window whose own input shape is empty. This gives the frame the
// same input shape: empty (pointer input passes through to what lies below) or the default.
#include <gdk/gdk.h>

namespace pelko::platform::gtk {

// Does nothing for a window that is not on X11, not realized or not reparented.
void match_frame_input_shape(GdkWindow* window, bool pass_through);

}  // namespace pelko::platform::gtk
