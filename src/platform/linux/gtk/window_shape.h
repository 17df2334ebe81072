#pragma once
// The shape of a transparent window where nothing composites. Without a compositing manager the
// X server draws a window's transparent pixels as black, so such a window would be a black box
// around what its page draws. Its page marks the element it shows (data-shell-window-shape);
// where no compositing manager runs, the window is cut to that element's box, rounded corners
// included, and shows nothing before the page has said where the element is. With a compositing
// manager the window keeps its whole rectangle and the page's transparency shows what lies below.
#include <cairo.h>
#include <gtk/gtk.h>

#include <optional>
#include <string_view>

namespace pelko::platform::gtk {

// The marked element's border box in the window's logical units, with its corner radius.
struct ContentShape {
  double x = 0, y = 0, width = 0, height = 0, radius = 0;
};

// The shape a page reports ({"x", "y", "width", "height", "radius"}, numbers); none for anything
// else (the page has no marked element, or it is not displayed).
std::optional<ContentShape> parse_content_shape(std::string_view args_json);

// The whole pixels inside the rounded box: a pixel that the box covers only in part is left out,
// so no half-transparent edge pixel is drawn dark. The caller destroys the region.
cairo_region_t* content_region(const ContentShape& shape);

// Makes a transparent window follow its content: cut to nothing now (the content is not known
// yet) where the screen does not composite, and cut or given back its whole rectangle again
// whenever a compositing manager comes or goes, for as long as the window lives. The shape is the
// X server's bounding shape, so it also bounds where the window takes pointer input.
void shape_transparent_window(GtkWidget* window);

// The content its page reports now (none: the marked element is not displayed). Does nothing to
// a window that shape_transparent_window was not called for.
void set_content_shape(GtkWidget* window, std::optional<ContentShape> content);

}  // namespace pelko::platform::gtk
