#pragma once
// A window brought to the front for a start of the program by the user, on X11 as the window
// manager's focus rules want it.
#include <gtk/gtk.h>

#include <string>

namespace pelko::platform::gtk {

// The desktop's startup notification id of this process (GDK takes it out of the environment when
// it opens the display); empty when it had none.
std::string own_startup_id();

// Shows, un-minimises, raises and focuses `window` for the start `startup_id` (empty: none). The
// start's time, else the server's time now, is the request's time: the user asked just now, so
// the window manager's rule against windows stealing the focus lets it through. A start with an
// id is also reported done, so the desktop stops showing it as busy.
void present_for_start(GtkWindow* window, const std::string& startup_id);

}  // namespace pelko::platform::gtk
