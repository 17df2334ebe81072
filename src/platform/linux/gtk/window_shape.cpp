/*
 * Turns the box a page reports into rows of whole pixels and cuts an X11 window to them while its
 * screen does not composite. The content is kept on the window as object data, which also marks
 * the windows that take part. Realizing the window, a change of compositing and newly reported
 * content all end in the same function, which sets the whole shape anew from the stored state, so
 * they may come in any order.
 */
#include "platform/linux/gtk/window_shape.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

namespace pelko::platform::gtk {

std::optional<ContentShape> parse_content_shape(std::string_view args_json) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so ends as no shape.
  const auto json = nlohmann::json::parse(args_json, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  ContentShape shape;
  for (auto [key, field] : {std::pair{"x", &shape.x}, std::pair{"y", &shape.y}, std::pair{"width", &shape.width},
                            std::pair{"height", &shape.height}, std::pair{"radius", &shape.radius}}) {
    const auto value = json.find(key);
    if (value == json.end() || !value->is_number() || !std::isfinite(value->get<double>())) return std::nullopt;
    *field = value->get<double>();
  }
  if (shape.width <= 0 || shape.height <= 0) return std::nullopt;
  // Half the shorter side is the most a corner can take: a box of 100 by 40 with radius 50 gets
  // 20. A negative radius becomes 0.
  shape.radius = std::clamp(shape.radius, 0.0, std::min(shape.width, shape.height) / 2);
  return shape;
}

cairo_region_t* content_region(const ContentShape& shape) {
  cairo_region_t* region = cairo_region_create();
  const double right_edge = shape.x + shape.width, bottom_edge = shape.y + shape.height, r = shape.radius;
  // Edges round inwards: x 10.3 and width 20 end at 30.3, so the columns are 11 up to but not
  // including 30.
  const int left = static_cast<int>(std::ceil(shape.x)), right = static_cast<int>(std::floor(right_edge));
  const int top = static_cast<int>(std::ceil(shape.y)), bottom = static_cast<int>(std::floor(bottom_edge));
  for (int row = top; row < bottom; ++row) {
    // How far the rounded corners reach into this row, measured at the row's edge nearer the
    // corner, where the curve comes in furthest.
    double reach = 0;
    // For a box at y 0 with height 40 and radius 10, row 0 has above 10 and reach 10, row 5 has
    // above 5 and reach about 1.34, and row 39 has below 10 and mirrors row 0. Between the corners
    // neither value is positive and the reach stays 0.
    const double above = (shape.y + r) - row, below = (row + 1) - (bottom_edge - r);
    const double into_corner = std::max(above, below);
    if (r > 0 && into_corner > 0) reach = r - std::sqrt(std::max(0.0, r * r - into_corner * into_corner));
    const int from = std::max(left, static_cast<int>(std::ceil(shape.x + reach)));
    const int to = std::min(right, static_cast<int>(std::floor(right_edge - reach)));
    // Near the top and bottom of a fully rounded box a row may hold no whole pixel, and is left
    // out.
    if (to <= from) continue;
    const cairo_rectangle_int_t span{from, row, to - from, 1};
    cairo_region_union_rectangle(region, &span);
  }
  return region;
}

namespace {

// Set on the windows that follow their content: the content, or none while it is not known.
constexpr const char* kContentKey = "pelko-content-shape";

struct Content {
  std::optional<ContentShape> shape;
};

// The X server's bounding shape of the window, set directly: GDK's own bookkeeping of shapes
// does not always take a shape off again.
void apply(GtkWidget* window) {
  const auto* content = static_cast<const Content*>(g_object_get_data(G_OBJECT(window), kContentKey));
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  // Before the window is realized there is nothing to shape; the realize handler calls this again.
  if (content == nullptr || gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return;
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  const ::Window id = GDK_WINDOW_XID(gdk_window);
  // X errors arrive later and would end the program by default. The trap lets a request fail
  // quietly, for instance when the X window is already gone.
  gdk_x11_display_error_trap_push(gdk_window_get_display(gdk_window));
  if (gdk_screen_is_composited(gtk_widget_get_screen(window))) {
    // Setting the mask to None removes the shape, which gives the window its whole rectangle back.
    XShapeCombineMask(display, id, ShapeBounding, 0, 0, None, ShapeSet);
  } else {
    // Unknown content gives an empty region, and setting zero rectangles cuts the window away
    // entirely.
    cairo_region_t* region = content->shape ? content_region(*content->shape) : cairo_region_create();
    const int scale = gdk_window_get_scale_factor(gdk_window);
    std::vector<XRectangle> rectangles(static_cast<std::size_t>(cairo_region_num_rectangles(region)));
    for (std::size_t i = 0; i < rectangles.size(); ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(region, static_cast<int>(i), &r);
      // The region is in logical units and X counts device pixels: at scale 2 the row at y 5
      // becomes y 10 with height 2.
      rectangles[i] = XRectangle{static_cast<short>(r.x * scale), static_cast<short>(r.y * scale),
                                 static_cast<unsigned short>(r.width * scale),
                                 static_cast<unsigned short>(r.height * scale)};
    }
    cairo_region_destroy(region);
    XShapeCombineRectangles(display, id, ShapeBounding, 0, 0, rectangles.data(), static_cast<int>(rectangles.size()),
                            ShapeSet, YXBanded);
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk_window));
}

void on_realize(GtkWidget* window, gpointer) { apply(window); }

void on_composited_changed(GdkScreen*, gpointer window) { apply(GTK_WIDGET(window)); }

void on_destroy(GtkWidget* window, gpointer) {
  // The screen outlives the window and its handler holds a bare pointer to it, so a later change
  // of compositing would reach a dead window if this stayed connected.
  g_signal_handlers_disconnect_by_func(gtk_widget_get_screen(window), reinterpret_cast<gpointer>(on_composited_changed),
                                       window);
}

}  // namespace

void shape_transparent_window(GtkWidget* window) {
  g_object_set_data_full(G_OBJECT(window), kContentKey, new Content, [](gpointer data) {
    delete static_cast<Content*>(data);
  });
  g_signal_connect(gtk_widget_get_screen(window), "composited-changed", G_CALLBACK(on_composited_changed), window);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  // Connected to run after the default handler, so the GdkWindow exists when the shape is applied.
  g_signal_connect_after(window, "realize", G_CALLBACK(on_realize), nullptr);
  apply(window);
}

void set_content_shape(GtkWidget* window, std::optional<ContentShape> content) {
  auto* stored = static_cast<Content*>(g_object_get_data(G_OBJECT(window), kContentKey));
  if (stored == nullptr) return;
  stored->shape = content;
  apply(window);
}

}  // namespace pelko::platform::gtk
