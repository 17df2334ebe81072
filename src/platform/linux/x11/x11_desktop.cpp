/*
 * Answers questions about windows and monitors by asking the X server over one connection, which
 * all callers share under a mutex. A query takes the lock through connect, which also opens the
 * connection on first need, and holds it until it returns. The helpers attributes, outer_rect and
 * read_monitors take the Display instead and rely on their caller holding the lock; a query that
 * called another query while holding it would deadlock. Windows can vanish between two requests,
 * so window reads run under error traps and turn a failure into an empty or default answer.
 */
#include "x11_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>

namespace pelko::platform::x11 {
namespace {

std::string trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Shared area in pixels, 0 when the rectangles only touch or lie apart. Both sides are tested
// before multiplying, because two negative ones, say -10 and -20, would give a positive 200.
std::int64_t overlap(const Rect& a, const Rect& b) {
  std::int64_t w = std::min(a.right, b.right) - std::max(a.left, b.left);
  std::int64_t h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

// The RandR output of the given name, with the resources it came from.
struct Output {
  XRRScreenResources* resources = nullptr;
  XRROutputInfo* info = nullptr;
  RROutput id = 0;
  // Frees whatever find_output managed to fill in, also after a failed search. The struct owns
  // both pointers, so pass it by reference: a copy would free them twice.
  ~Output() {
    if (info != nullptr) XRRFreeOutputInfo(info);
    if (resources != nullptr) XRRFreeScreenResources(resources);
  }
};

bool find_output(Display* display, const std::string& name, Output& out) {
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return false;
  // The Current variant returns the configuration the server already knows and does not probe the
  // hardware for changes, which can be slow.
  out.resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
  if (out.resources == nullptr) return false;
  for (int i = 0; i < out.resources->noutput; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(display, out.resources, out.resources->outputs[i]);
    if (info == nullptr) continue;
    // The name is compared by its stated length. On a match the info passes to out, which frees
    // it; the others are freed in the loop.
    if (std::string(info->name, info->nameLen) == name) {
      out.info = info;
      out.id = out.resources->outputs[i];
      return true;
    }
    XRRFreeOutputInfo(info);
  }
  return false;
}

}  // namespace

// Reads the monitor name from the 128-byte base block, and gives nullopt for shorter data or when
// no descriptor holds a non-blank name. The loop visits offsets 54, 72, 90 and 108; the last
// descriptor ends exactly at 126.
std::optional<std::string> edid_monitor_name(std::string_view edid) {
  if (edid.size() < 128) return std::nullopt;
  // Four 18-byte descriptors from offset 54; a display descriptor starts with 0, 0, 0, tag.
  for (std::size_t at = 54; at + 18 <= 126; at += 18) {
    // The cast matters where char is signed: 0xFC would otherwise read as -4 and never match the
    // tag.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(edid[at + i]); };
    if (byte(0) != 0 || byte(1) != 0 || byte(2) != 0 || byte(3) != 0xFC) continue;
    // The text field is the last 13 of the 18 bytes. A shorter name ends with a newline and is
    // padded with spaces, so it is cut there and then trimmed.
    std::string name(edid.substr(at + 5, 13));
    if (auto end = name.find('\n'); end != std::string::npos) name.resize(end);
    name = trim(name);
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

// Hands the held lock to the caller through the parameter. Callers declare the lock before their
// traps and Output, so those are destroyed first and still have the connection to themselves. A
// failed open leaves display_ null, and the next query tries again.
Display* X11Desktop::connect(std::unique_lock<std::mutex>& lock) {
  lock = std::unique_lock(mutex_);
  if (!display_) display_ = open_display();
  return display_.get();
}

// Gives nullopt for window 0 and for a window that no longer exists; the trap absorbs the
// BadWindow error in that case.
std::optional<XWindowAttributes> X11Desktop::attributes(Display* display, Window window) {
  if (window == 0) return std::nullopt;
  ErrorTrap trap(display);
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(display, window, &attrs) || trap.sync() != 0) return std::nullopt;
  return attrs;
}

WindowHandle X11Desktop::foreground_window() {
  std::unique_lock<std::mutex> lock;
  Display* display = connect(lock);
  if (display == nullptr) return 0;
  auto active = long_property(display, DefaultRootWindow(display), atom(display, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
  // The property wins even when its value is 0, meaning no window is active; the input focus is
  // asked only when the property is missing or empty.
  if (active && !active->empty()) return (*active)[0];
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // PointerRoot is a special value, not a window, so it becomes 0. The other special value, None,
  // is 0 already.
  return focus == PointerRoot ? 0 : focus;
}

std::optional<std::vector<WindowHandle>> X11Desktop::top_level_windows() {
  std::unique_lock<std::mutex> lock;
  Display* display = connect(lock);
  if (display == nullptr) return std::nullopt;
  Window root = DefaultRootWindow(display);
  // The window manager's list, bottom to top; reversed so the topmost comes first.
  for (const char* name : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
    if (auto list = long_property(display, root, atom(display, name), XA_WINDOW)) {
      return std::vector<WindowHandle>(list->rbegin(), list->rend());
    }
  }
  // Without a window manager's list, the root's direct children stand in. XQueryTree also returns
  // them bottom to top, hence the reversal below.
  ErrorTrap trap(display);
  Window root_out = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root_out, &parent, &children, &count) || trap.sync() != 0) return std::nullopt;
  // With no children the pointer is null and the count 0, which makes an empty vector rather than
  // nullopt.
  std::vector<WindowHandle> windows(children, children + count);
  if (children != nullptr) XFree(children);
  std::reverse(windows.begin(), windows.end());
  return windows;
}

bool X11Desktop::is_window(WindowHandle window) {
  std::unique_lock<std::mutex> lock;
  Display* display = connect(lock);
  return display != nullptr && attributes(display, window).has_value();
}

bool X11Desktop::is_visible(WindowHandle window) {
  std::unique_lock<std::mutex> lock;
  Display* display = connect(lock);
  if (display == nullptr) return false;
  auto attrs = attributes(display, window);
  // IsViewable requires the window and all its ancestors to be mapped, so a mapped window inside
  // an unmapped parent counts as not visible.
  return attrs && attrs->map_state == IsViewable;
}

bool X11Desktop::is_minimized(WindowHandle window) {
  std::unique_lock<std::mutex> lock;
  Display* display = connect(lock);
  if (display == nullptr || window == 0) return false;
  if (auto state = long_property(display, window, atom(display, "_NET_WM_STATE"), XA_ATOM)) {
    Atom hidden = atom(display, "_NET_WM_STATE_HIDDEN");
    if (std::find(state->begin(), state->end(), hidden) != state->end()) return true;
  }
  // The older ICCCM way, tried when the hidden state is not set. The WM_STATE property has an atom
  // of the same name as its type, so the atom is passed twice, and its first item is the state.
  Atom wm_state = atom(display, "WM_STATE");
  auto icccm = long_property(display, window, wm_state, wm_state);
  return icccm && !icccm->empty() && (*icccm)[0] == IconicState;
}

std::uint32_t X11Desktop::window_pid(WindowHandle window) {
  std::unique_lock<std::mutex> lock;
  Display* display = connect(lock);
  if (display == nullptr || window == 0) return 0;
  auto pid = long_property(display, window, atom(display, "_NET_WM_PID"), XA_CARDINAL);
  if (pid && !pid->empty()) return static_cast<std::uint32_t>((*pid)[0]);
  // Not every program names its process; the server knows the process of a local client.
  int event_base = 0, error_base = 0;
  if (!XResQueryExtension(display, &event_base, &error_base)) return 0;
  // Any resource id of a client identifies that client, so the window itself can serve as the key.
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  std::uint32_t result = 0;
  ErrorTrap trap(display);
  if (XResQueryClientIds(display, 1, &spec, &count, &ids) == Success && trap.sync() == 0) {
    // Stops at the first positive pid. An entry without a pid yields -1, and if none has one the
    // result stays 0 for unknown.
    for (long i = 0; i < count && result == 0; ++i) {
      pid_t client_pid = XResGetClientPid(&ids[i]);
      if (client_pid > 0) result = static_cast<std::uint32_t>(client_pid);
    }
  }
  if (ids != nullptr) XResClientIdsDestroy(count, ids);
  return result;
}

bool X11Desktop::client_rect_readable(WindowHandle window) { return is_window(window); }

WindowStyle X11Desktop::window_style(WindowHandle window) {
  std::unique_lock<std::mutex> lock;
  Display* display = connect(lock);
  WindowStyle style;
  if (display == nullptr) return style;
  auto attrs = attributes(display, window);
  // Override-redirect windows, such as popup menus and tooltips, bypass the window manager; they
  // are reported as child windows.
  style.child = attrs && attrs->override_redirect;
  if (auto types = long_property(display, window, atom(display, "_NET_WM_WINDOW_TYPE"), XA_ATOM)) {
    for (const char* tool : {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_DOCK",
                             "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_SPLASH",
                             "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_TOOLTIP"}) {
      // A window may list several types in order of preference. A match anywhere in the list is
      // enough, not just in first place.
      if (std::find(types->begin(), types->end(), atom(display, tool)) != types->end()) style.tool_window = true;
    }
  }
  if (auto state = long_property(display, window, atom(display, "_NET_WM_STATE"), XA_ATOM)) {
    Atom skip = atom(display, "_NET_WM_STATE_SKIP_TASKBAR");
    if (std::find(state->begin(), state->end(), skip) != state->end()) style.tool_window = true;
  }
  return style;
}

std::string X11Desktop::window_title(WindowHandle window) {
  std::unique_lock<std::mutex> lock;
  Display* display = connect(lock);
  if (display == nullptr || window == 0) return {};
  if (auto name = byte_property(display, window, atom(display, "_NET_WM_NAME"), atom(display, "UTF8_STRING")))
    return *name;
  // WM_NAME may be stored as STRING or another text type, so any type is accepted here. A window
  // with neither property has an empty title.
  return byte_property(display, window, XA_WM_NAME, AnyPropertyType).value_or("");
}

// The window's rectangle in root coordinates, with the window manager's frame included when its
// extents are known. Needs the lock held.
std::optional<Rect> X11Desktop::outer_rect(Display* display, Window window) {
  auto attrs = attributes(display, window);
  if (!attrs) return std::nullopt;
  ErrorTrap trap(display);
  int x = 0, y = 0;
  Window child = 0;
  // The position in the attributes is relative to the parent, which is often a frame made by the
  // window manager, so the window's origin is translated to the root instead.
  if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child) || trap.sync() != 0)
    return std::nullopt;
  Rect rect{x, y, x + attrs->width, y + attrs->height};
  if (auto extents = long_property(display, window, atom(display, "_NET_FRAME_EXTENTS"), XA_CARDINAL);
      extents && extents->size() == 4) {
    // The extents come in the order left, right, top, bottom. A client area of 800x600 at (100,
    // 130) with extents 1, 1, 30, 1 becomes left 99, top 100, right 901, bottom 731.
    rect.left -= static_cast<std::int32_t>((*extents)[0]);
    rect.right += static_cast<std::int32_t>((*extents)[1]);
    rect.top -= static_cast<std::int32_t>((*extents)[2]);
    rect.bottom += static_cast<std::int32_t>((*extents)[3]);
  }
  return rect;
}

std::optional<Rect> X11Desktop::window_rect(WindowHandle window) {
  std::unique_lock<std::mutex> lock;
  Display* display = connect(lock);
  if (display == nullptr) return std::nullopt;
  return outer_rect(display, window);
}

// Never returns an empty list, which lets callers use front() without a check. Needs the lock
// held.
std::vector<X11Desktop::Monitor> X11Desktop::read_monitors(Display* display) {
  std::vector<Monitor> result;
  int event_base = 0, error_base = 0, count = 0;
  if (XRRQueryExtension(display, &event_base, &error_base)) {
    if (XRRMonitorInfo* list = XRRGetMonitors(display, DefaultRootWindow(display), True, &count)) {
      for (int i = 0; i < count; ++i) {
        const auto& m = list[i];
        char* name = XGetAtomName(display, m.name);
        // The monitor's name atom serves as its handle, so a handle can be matched again in a
        // later, freshly read list.
        result.push_back({m.name, Rect{m.x, m.y, m.x + m.width, m.y + m.height}, m.primary != 0,
                          name != nullptr ? name : ""});
        if (name != nullptr) XFree(name);
      }
      XRRFreeMonitors(list);
    }
  }
  if (result.empty()) {  // no RandR: the whole screen is the one monitor
    int screen = DefaultScreen(display);
    result.push_back({1, Rect{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)}, true, "screen"});
  }
  return result;
}

std::optional<MonitorHandle> X11Desktop::monitor_at_point(std::int32_t x, std::int32_t y) {
  std::unique_lock<std::mutex> lock;
  Display* display = connect(lock);
  if (display == nullptr) return std::nullopt;
  // Where monitors overlap, as when mirrored, the first in the list wins.
  for (const auto& m : read_monitors(display))
    if (m.rect.contains(x, y)) return m.handle;
  return std::nullopt;
}

std::optional<std::vector<MonitorHandle>> X11Desktop::monitors() {
  std::unique_lock<std::mutex> lock;
  Display* display = connect(lock);
  if (display == nullptr) return std::nullopt;
  std::vector<MonitorHandle> handles;
  for (const auto& m : read_monitors(display)) handles.push_back(m.handle);
  return handles;
}

std::optional<MonitorHandle> X11Desktop::monitor_from_window(WindowHandle window) {
  std::unique_lock<std::mutex> lock;
  Display* display = connect(lock);
  if (display == nullptr) return std::nullopt;
  auto monitors = read_monitors(display);
  auto rect = outer_rect(display, window);
  // Points into the local monitors vector, so only the handle may leave this method.
  const Monitor* best = nullptr;
  std::int64_t best_area = 0;
  for (const auto& m : monitors) {
    std::int64_t area = rect ? overlap(*rect, m.rect) : 0;
    // The largest overlap wins, and a tie goes to the earlier monitor. A window from x = 1800 to
    // 2600 across two 1920-wide monitors has 120 columns on the first and 680 on the second, so
    // the second is chosen.
    if (area > best_area) best = &m, best_area = area;
  }
  // The window is gone or lies off every monitor: fall back to the primary, or to the first when
  // none is marked primary.
  if (best == nullptr) {
    auto primary = std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
    best = primary != monitors.end() ? &*primary : &monitors.front();
  }
  return best->handle;
}

std::optional<MonitorInfo> X11Desktop::monitor_info(MonitorHandle monitor) {
  std::unique_lock<std::mutex> lock;
  Display* display = connect(lock);
  if (display == nullptr) return std::nullopt;
  for (const auto& m : read_monitors(display)) {
    if (m.handle != monitor) continue;
    // Both rectangles start as the full monitor, which remains the answer when no usable work area
    // is found.
    MonitorInfo info{m.rect, m.rect, m.name};
    auto area = long_property(display, DefaultRootWindow(display), atom(display, "_NET_WORKAREA"), XA_CARDINAL);
    if (area && area->size() >= 4) {
      Rect work{static_cast<std::int32_t>((*area)[0]), static_cast<std::int32_t>((*area)[1]),
                static_cast<std::int32_t>((*area)[0] + (*area)[2]), static_cast<std::int32_t>((*area)[1] + (*area)[3])};
      // The work area spans the whole desktop as x, y, width, height, so it is cut to this
      // monitor. Values 0, 27, 3840, 1053 on a monitor from x = 1920 to 3840 and y = 0 to 1080
      // give (1920, 27) to (3840, 1080).
      Rect clipped{std::max(work.left, m.rect.left), std::max(work.top, m.rect.top),
                   std::min(work.right, m.rect.right), std::min(work.bottom, m.rect.bottom)};
      if (clipped.width() > 0 && clipped.height() > 0) info.work = clipped;
    }
    return info;
  }
  return std::nullopt;
}

// The size of the primary monitor, or of the first when none is primary, not of the X screen that
// spans all of them; 0 by 0 without a display.
std::pair<std::int32_t, std::int32_t> X11Desktop::screen_size() {
  std::unique_lock<std::mutex> lock;
  Display* display = connect(lock);
  if (display == nullptr) return {0, 0};
  auto monitors = read_monitors(display);
  auto primary = std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
  const Monitor& m = primary != monitors.end() ? *primary : monitors.front();
  return {m.rect.width(), m.rect.height()};
}

std::optional<std::string> X11Desktop::monitor_friendly_name(const std::string& device_name) {
  std::unique_lock<std::mutex> lock;
  Display* display = connect(lock);
  Output output;
  if (display == nullptr || !find_output(display, device_name, output)) return std::nullopt;
  Atom edid_atom = atom(display, "EDID");
  ErrorTrap trap(display);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> name;
  // The length of 256 counts 32-bit units, so up to 1024 bytes are read, enough for the base block
  // and several extensions. An output without an EDID fails the format test.
  if (XRRGetOutputProperty(display, output.id, edid_atom, 0, 256, False, False, AnyPropertyType, &type, &format,
                           &count, &remaining, &data) == Success &&
      trap.sync() == 0 && format == 8 && data != nullptr)
    name = edid_monitor_name(std::string_view(reinterpret_cast<char*>(data), count));
  if (data != nullptr) XFree(data);
  return name;
}

std::optional<std::string> X11Desktop::display_device_description(const std::string& device_name) {
  std::unique_lock<std::mutex> lock;
  Display* display = connect(lock);
  Output output;
  if (display == nullptr || !find_output(display, device_name, output)) return std::nullopt;
  // The RandR provider (the GPU driver's name for the device) that drives this output.
  XRRProviderResources* providers = XRRGetProviderResources(display, DefaultRootWindow(display));
  if (providers == nullptr) return std::nullopt;
  std::optional<std::string> description;
  // Ends at the first provider that lists the output. The name is copied into a string before its
  // info is freed.
  for (int i = 0; i < providers->nproviders && !description; ++i) {
    XRRProviderInfo* info = XRRGetProviderInfo(display, output.resources, providers->providers[i]);
    if (info == nullptr) continue;
    if (std::find(info->outputs, info->outputs + info->noutputs, output.id) != info->outputs + info->noutputs)
      description = std::string(info->name, info->nameLen);
    XRRFreeProviderInfo(info);
  }
  XRRFreeProviderResources(providers);
  return description;
}

std::optional<DisplayMode> X11Desktop::current_mode(const std::string& device_name) {
  std::unique_lock<std::mutex> lock;
  Display* display = connect(lock);
  Output output;
  // An output with no CRTC is not showing anything, so it has no current mode.
  if (display == nullptr || !find_output(display, device_name, output) || output.info->crtc == 0)
    return std::nullopt;
  XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, output.resources, output.info->crtc);
  if (crtc == nullptr) return std::nullopt;
  std::optional<DisplayMode> mode;
  for (int i = 0; i < output.resources->nmode; ++i) {
    const XRRModeInfo& m = output.resources->modes[i];
    if (m.id != crtc->mode) continue;
    // The refresh rate is the pixel clock divided by the pixels of a full frame, blanking
    // included. A clock of 148500000 with totals of 2200 by 1125 gives 60, and rounding turns
    // 59.94 into 60 as well. A mode with zero totals reports 0 instead of dividing by zero.
    double frame = double(m.hTotal) * double(m.vTotal);
    auto hz = frame > 0 ? static_cast<std::uint32_t>(std::lround(double(m.dotClock) / frame)) : 0u;
    mode = DisplayMode{crtc->width, crtc->height, hz};
  }
  XRRFreeCrtcInfo(crtc);
  return mode;
}

}  // namespace pelko::platform::x11

namespace pelko::platform {
// The one shared instance, created on the first call; the language makes that initialisation
// happen once even when threads race to it.
Desktop& system_desktop() {
  // Never destroyed: detached tasks (the game watcher) may still ask for the foreground window
  // while the process exits, after static destructors would have closed the connection.
  static auto& desktop = *new x11::X11Desktop;
  return desktop;
}
}  // namespace pelko::platform
