/*
 * Opens display connections, collects X protocol errors and reads window properties. Errors arrive
 * asynchronously, so one process-wide handler stores them in a thread-local record for the
 * innermost trap, and XSync brings them in before the record is read. Both property readers open a
 * trap of their own, so a window that vanishes in mid-read gives nullopt.
 */
#include "x11_connection.h"

#include <X11/Xatom.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace pelko::platform::x11 {
namespace {

struct TrapState {
  ErrorTrap* active = nullptr;
  Display* display = nullptr;
  int first_error = 0;
};
thread_local TrapState trap_state;

// Records an error only when it comes from the trapped connection; errors of other displays are
// logged even while a trap is active. The first code is kept, since later errors often just follow
// from it.
int on_x_error(Display* display, XErrorEvent* event) {
  if (trap_state.active != nullptr && trap_state.display == display) {
    if (trap_state.first_error == 0) trap_state.first_error = event->error_code;
    return 0;
  }
  char text[256];
  XGetErrorText(display, event->error_code, text, sizeof text);
  spdlog::warn("X error outside a trap: {} (request {})", text, static_cast<int>(event->request_code));
  return 0;
}

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(on_x_error); });
}

}  // namespace

void DisplayCloser::operator()(Display* display) const {
  if (display != nullptr) XCloseDisplay(display);
}

DisplayPtr open_display() {
  install_error_handler();
  return DisplayPtr(XOpenDisplay(nullptr));
}

ErrorTrap::ErrorTrap(Display* display)
    : display_(display),
      outer_(trap_state.active),
      outer_display_(trap_state.display),
      outer_error_(trap_state.first_error) {
  install_error_handler();
  XSync(display_, False);  // errors of earlier requests belong to the outer trap, if any
  // Read again because the sync may just have recorded an error for the outer trap, which the
  // value from the initialiser list would miss.
  outer_error_ = trap_state.first_error;
  trap_state = {this, display_, 0};
}

ErrorTrap::~ErrorTrap() {
  // Late errors must arrive while this trap is still active. Nested traps have to end in reverse
  // order of creation, or the wrong state is restored.
  XSync(display_, False);
  trap_state = {outer_, outer_display_, outer_error_};
}

int ErrorTrap::sync() {
  XSync(display_, False);
  return trap_state.first_error;
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::optional<std::vector<unsigned long>> long_property(Display* display, Window window, Atom property, Atom type) {
  ErrorTrap trap(display);
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual_type, &format, &count,
                                  &remaining, &data);
  std::optional<std::vector<unsigned long>> result;
  // An absent property comes back with type None and format 0, so it fails here without any X
  // error.
  if (status == Success && trap.sync() == 0 && actual_type == type && format == 32 && data != nullptr) {
    auto* items = reinterpret_cast<unsigned long*>(data);  // Xlib hands 32-bit items as longs
    result.emplace(items, items + count);
  }
  if (data != nullptr) XFree(data);
  return result;
}

std::optional<std::string> byte_property(Display* display, Window window, Atom property, Atom type) {
  ErrorTrap trap(display);
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so 1 << 16 reads up to 262144 bytes.
  int status = XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual_type, &format, &count,
                                  &remaining, &data);
  std::optional<std::string> result;
  if (status == Success && trap.sync() == 0 && format == 8 && data != nullptr &&
      (type == AnyPropertyType || actual_type == type))
    result.emplace(reinterpret_cast<char*>(data), count);
  if (data != nullptr) XFree(data);
  return result;
}

}  // namespace pelko::platform::x11
