/*
 * Finds the X11 parent of a window and, if that is a frame and not the root, sets the frame's
 * input shape to empty or back to the default. The requests run inside a GDK error trap.
 */
#include "platform/linux/gtk/frame_input_shape.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace pelko::platform::gtk {

void match_frame_input_shape(GdkWindow* window, bool pass_through) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return;
  GdkDisplay* gdk_display = gdk_window_get_display(window);
  Display* display = GDK_WINDOW_XDISPLAY(window);
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  // Without the trap, an X error for a vanished frame would end the program.
  gdk_x11_display_error_trap_push(gdk_display);  // the frame may go away at any moment
  if (XQueryTree(display, GDK_WINDOW_XID(window), &root, &parent, &children, &count)) {
    // Only the parent is wanted, but Xlib allocates the child list and leaves freeing it to the
    // caller.
    if (children != nullptr) XFree(children);
    if (parent != 0 && parent != root) {
      if (pass_through) {
        // Setting zero rectangles makes the input region empty, while a mask of None below removes
        // the shape altogether.
        XShapeCombineRectangles(display, parent, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
      } else {
        XShapeCombineMask(display, parent, ShapeInput, 0, 0, None, ShapeSet);
      }
    }
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
}

}  // namespace pelko::platform::gtk
