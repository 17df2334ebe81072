/*
 * Reads this process's startup id from GDK's X11 display, and shows a window with such an id and,
 * on X11, a time stamp.
 */
#include "platform/linux/gtk/window_present.h"

#include <gdk/gdkx.h>

#include <cstdlib>

namespace pelko::platform::gtk {

std::string own_startup_id() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return "";
  const gchar* id = gdk_x11_display_get_startup_notification_id(display);
  return id ? id : "";
}

void present_for_start(GtkWindow* window, const std::string& startup_id) {
  GtkWidget* widget = GTK_WIDGET(window);
  gtk_widget_show(widget);
  gtk_window_deiconify(window);
  // Fetched only after the show, which realizes the window and so creates its GdkWindow.
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) {
    if (!startup_id.empty()) gtk_window_set_startup_id(window, startup_id.c_str());
    gtk_window_present(window);
    return;
  }
  guint32 time = 0;
  // "…_TIME<n>" carries the time of the user's action that started it.
  if (const auto at = startup_id.rfind("_TIME"); at != std::string::npos) {
    // The 5 skips the marker itself, so "x_TIME1234" gives 1234. Without digits the result is 0,
    // which the next step replaces with the server's time.
    time = static_cast<guint32>(std::strtoul(startup_id.c_str() + at + 5, nullptr, 10));
  }
  if (time == 0) time = gdk_x11_get_server_time(gdk_window);
  if (!startup_id.empty()) gtk_window_set_startup_id(window, startup_id.c_str());
  gtk_window_present_with_time(window, time);
}

}  // namespace pelko::platform::gtk
