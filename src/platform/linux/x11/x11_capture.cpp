/*
 * Captures a monitor or a single window over X11 by polling at a set interval. X11Capturer::start
 * gives CaptureControl a factory, and the source it makes opens a display connection of its own.
 * PolledSource::next waits for the frame clock, calls the subclass's grab and hands out the
 * texture that lies over the ShmImage, so a later grab overwrites or replaces the pixels of an
 * earlier frame. MonitorSource copies the root window and paints over marked windows; WindowSource
 * copies the window's composite pixmap. Failures are thrown as CaptureError.
 */
#include "x11_capture.h"

#include <X11/extensions/Xcomposite.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/capture/frame_clock.h"
#include "x11_connection.h"

namespace pelko::platform::x11 {
namespace {

std::string error_text(Display* display, int code) {
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  return text;
}

// Consecutive failed grabs of a live window before the capture gives up.
constexpr int kMaxFailedGrabs = 30;

class PolledSource : public FrameSource {
 public:
  PolledSource(DisplayPtr display, const CaptureSettings& settings)
      : display_(std::move(display)),
        device_(std::make_shared<Device>()),
        clock_(std::chrono::microseconds(settings.min_update_interval_us)) {}

  DevicePtr device() override { return device_; }

  void set_min_update_interval(std::uint32_t interval_us) override {
    clock_.set_interval(std::chrono::microseconds(interval_us));
  }

  Event next(QuitSignal& quit) override {
    using std::chrono::steady_clock;
    while (true) {
      if (quit.wait_until(clock_.due(steady_clock::now()))) return {Event::Kind::Quit};
      // The server takes the picture as it handles the request, at once when it is idle; how
      // long the copy and our own work on it take after that is no part of the frame's time.
      auto taken = steady_clock::now();
      auto outcome = grab();
      if (outcome == Grab::Closed) return {Event::Kind::ItemClosed};
      // Called before the outcome is looked at, so that a skipped grab counts for the clock like a
      // delivered one and a hidden window does not make this loop spin.
      clock_.delivered(taken);
      if (outcome == Grab::Done) return {Event::Kind::Frame, &image_->texture(), taken};
      // Nothing to show (a hidden window): keep the cadence.
    }
  }

 protected:
  // Done means that image_ holds a new picture, Skipped that there is none this time, and Closed
  // that the captured window no longer exists.
  enum class Grab { Done, Skipped, Closed };
  virtual Grab grab() = 0;

  DisplayPtr display_;
  DevicePtr device_;
  FrameClock clock_;
  // Declared after display_ and so destroyed before it: ShmImage's destructor still talks to the
  // server.
  std::unique_ptr<ShmImage> image_;
};

// A grab of the root shows every window on screen, ours included. Windows that carry the
// exclusion property are painted over with what lies below them: the composite pixmaps of the
// windows underneath (redirected on demand, so their hidden parts are kept), on black.
class MonitorSource final : public PolledSource {
 public:
  MonitorSource(DisplayPtr display, const CaptureSettings& settings, const Rect& rect)
      : PolledSource(std::move(display), settings), rect_(rect) {
    Display* d = display_.get();
    int screen = DefaultScreen(d);
    image_ = std::make_unique<ShmImage>(d, DefaultVisual(d, screen), DefaultDepth(d, screen), rect.width(),
                                        rect.height());
    int event_base = 0, error_base = 0;
    composite_ = XCompositeQueryExtension(d, &event_base, &error_base);
    exclude_atom_ = atom(d, kExcludeFromCaptureAtom);
  }

  ~MonitorSource() override {
    Display* d = display_.get();
    // A redirected window may be gone by now. The trap takes the resulting X error, which Xlib's
    // default handler would answer by ending the process.
    ErrorTrap trap(d);
    for (Window window : redirected_) XCompositeUnredirectWindow(d, window, CompositeRedirectAutomatic);
    trap.sync();
  }

 protected:
  Grab grab() override {
    Display* d = display_.get();
    ErrorTrap trap(d);
    bool ok = XShmGetImage(d, DefaultRootWindow(d), image_->image(), rect_.left, rect_.top, AllPlanes);
    // X errors arrive asynchronously; the sync makes sure that an error of this request is known
    // before the picture is used.
    if (int code = trap.sync(); !ok || code != 0)
      throw CaptureError("XShmGetImage of the screen failed: " + error_text(d, code));
    leave_out_marked_windows();
    return Grab::Done;
  }

 private:
  struct Placed {
    Window window;
    Rect rect;  // in root coordinates, border included
  };

  // Viewable top-level windows, bottom first.
  std::vector<Placed> stacked_windows() {
    Display* d = display_.get();
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    std::vector<Placed> placed;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return placed;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attrs{};
      // A window can vanish between the tree query and this one; it is then left out like an
      // unmapped one.
      if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
      // X reports the outer corner but the size without the border: at x 100, with width 200 and
      // border 2, a window covers 100 to 304.
      const int border = attrs.border_width;
      placed.push_back({children[i], Rect{attrs.x, attrs.y, attrs.x + attrs.width + 2 * border,
                                          attrs.y + attrs.height + 2 * border}});
    }
    if (children) XFree(children);
    return placed;
  }

  // A window manager's frame carries the mark on the client window inside it.
  bool marked(Window window) {
    // The answer is kept from grab to grab while the window stays in the list, which saves several
    // round trips to the server for each window and frame.
    auto known = marked_.find(window);
    if (known != marked_.end()) return known->second;
    Display* d = display_.get();
    bool mark = long_property(d, window, exclude_atom_, XA_CARDINAL).has_value();
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    // Only the direct children are looked at, and only when the window itself has no mark.
    if (!mark && XQueryTree(d, window, &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && !mark; ++i) {
        mark = long_property(d, children[i], exclude_atom_, XA_CARDINAL).has_value();
      }
    }
    if (children) XFree(children);
    marked_[window] = mark;
    return mark;
  }

  void leave_out_marked_windows() {
    Display* d = display_.get();
    ErrorTrap trap(d);
    const auto windows = stacked_windows();
    // marked() reads and fills marked_ during this loop, so the entries to keep are gathered in a
    // second map and swapped in afterwards. An id that comes back later is then looked up anew.
    std::map<Window, bool> seen;
    for (const auto& placed : windows) seen[placed.window] = marked(placed.window);
    marked_.swap(seen);  // forget windows that are gone
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (!marked_[windows[i].window]) continue;
      const Rect area = intersect(windows[i].rect, rect_);
      if (area.width() <= 0 || area.height() <= 0) continue;
      fill_black(area);
      // Bottom first, so that a nearer window covers a farther one. Other marked windows are
      // skipped here too, or they would show up again inside this area.
      for (std::size_t below = 0; below < i; ++below) {
        if (!marked_[windows[below].window]) paint_window(windows[below], area);
      }
    }
    trap.sync();  // a window that vanished meanwhile only leaves its part black
  }

  // Without an overlap the result has a negative or zero size, which callers must test: 0 to 100
  // and 150 to 300 give left 150, right 100 and a width of -50.
  static Rect intersect(const Rect& a, const Rect& b) {
    return Rect{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                std::min(a.bottom, b.bottom)};
  }

  void fill_black(const Rect& area) {
    XImage* target = image_->image();
    for (int y = area.top; y < area.bottom; ++y) {
      // Areas are in root coordinates but the image starts at the monitor's corner: for a monitor
      // at left 1920, an area at 2000 starts 80 pixels or 320 bytes into the row. ShmImage has
      // checked that a pixel takes 4 bytes.
      char* row = target->data + std::ptrdiff_t(y - rect_.top) * target->bytes_per_line;
      std::memset(row + std::ptrdiff_t(area.left - rect_.left) * 4, 0, std::size_t(area.width()) * 4);
    }
  }

  // Copies the part of `placed` inside `area` from its composite pixmap into the frame.
  void paint_window(const Placed& placed, const Rect& area) {
    // Without the composite extension there are no window pixmaps to copy from, and the area stays
    // black.
    if (!composite_) return;
    const Rect part = intersect(placed.rect, area);
    if (part.width() <= 0 || part.height() <= 0) return;
    Display* d = display_.get();
    // insert() reports true only the first time, so a window is redirected once. It stays so until
    // the destructor, and the server keeps drawing it on the screen by itself.
    if (redirected_.insert(placed.window).second) {
      XCompositeRedirectWindow(d, placed.window, CompositeRedirectAutomatic);
    }
    Pixmap pixmap = XCompositeNameWindowPixmap(d, placed.window);
    // The pixmap includes the border and starts at the window's outer corner, as placed.rect does:
    // for a window at left 100, root column 150 is column 50 of the pixmap.
    XImage* source = XGetImage(d, pixmap, part.left - placed.rect.left, part.top - placed.rect.top,
                               unsigned(part.width()), unsigned(part.height()), AllPlanes, ZPixmap);
    XFreePixmap(d, pixmap);
    // The window may have gone or changed its size since it was listed; its part then keeps what
    // was painted before.
    if (source == nullptr) return;
    // Rows can be copied byte for byte only when the window's pixels have the frame's 4-byte size;
    // windows of another size are not painted.
    if (source->bits_per_pixel == 32) {
      XImage* target = image_->image();
      for (int y = 0; y < part.height(); ++y) {
        char* to = target->data + std::ptrdiff_t(part.top - rect_.top + y) * target->bytes_per_line +
                   std::ptrdiff_t(part.left - rect_.left) * 4;
        std::memcpy(to, source->data + std::ptrdiff_t(y) * source->bytes_per_line, std::size_t(part.width()) * 4);
      }
    }
    XDestroyImage(source);
  }

  Rect rect_;
  bool composite_ = false;
  Atom exclude_atom_ = 0;
  std::map<Window, bool> marked_;  // the mark of each top-level window seen at the last grab
  std::set<Window> redirected_;
};

class WindowSource final : public PolledSource {
 public:
  WindowSource(DisplayPtr display, const CaptureSettings& settings, Window window)
      : PolledSource(std::move(display), settings), window_(window) {
    Display* d = display_.get();
    int event_base = 0, error_base = 0;
    if (!XCompositeQueryExtension(d, &event_base, &error_base))
      throw CaptureError("The display has no composite extension.");
    // Covers the three requests below with a single sync, so a window that no longer exists leads
    // to a CaptureError, and attrs is used only after that check.
    ErrorTrap trap(d);
    XWindowAttributes attrs{};
    XGetWindowAttributes(d, window_, &attrs);
    XSelectInput(d, window_, StructureNotifyMask);
    // Redirection gives the window storage of its own off the screen, so parts covered by other
    // windows can be captured.
    XCompositeRedirectWindow(d, window_, CompositeRedirectAutomatic);
    if (int code = trap.sync(); code != 0) throw CaptureError("Failed to capture the window: " + error_text(d, code));
    visual_ = attrs.visual;
    depth_ = attrs.depth;
    width_ = attrs.width;
    height_ = attrs.height;
    viewable_ = attrs.map_state == IsViewable;
  }

  ~WindowSource() override {
    Display* d = display_.get();
    // The window may be destroyed already, in which case the requests below fail harmlessly into
    // the trap.
    ErrorTrap trap(d);
    if (pixmap_ != 0) XFreePixmap(d, pixmap_);
    XCompositeUnredirectWindow(d, window_, CompositeRedirectAutomatic);
    XSelectInput(d, window_, NoEventMask);
  }

 protected:
  Grab grab() override {
    Display* d = display_.get();
    // Events come first, so that a resize or a remap drops the old pixmap before anything is
    // copied from it.
    if (!read_events()) return Grab::Closed;
    if (!viewable_ || width_ <= 0 || height_ <= 0) return Grab::Skipped;
    ErrorTrap trap(d);
    if (pixmap_ == 0) {
      pixmap_ = XCompositeNameWindowPixmap(d, window_);
      // Xlib hands out an id even when the server refuses the request; only the sync tells whether
      // the pixmap exists.
      if (trap.sync() != 0) pixmap_ = 0;
    }
    // Made anew when the size changes. The texture of the frame before goes with the old image, so
    // its pointer must not be used after this.
    if (!image_ || image_->width() != width_ || image_->height() != height_)
      image_ = std::make_unique<ShmImage>(d, visual_, depth_, width_, height_);
    bool ok = pixmap_ != 0 && XShmGetImage(d, pixmap_, image_->image(), 0, 0, AllPlanes);
    int code = trap.sync();
    if (ok && code == 0) {
      failed_grabs_ = 0;
      return Grab::Done;
    }
    // The window may be gone, or resized under a stale pixmap: look again before giving up.
    forget_pixmap();
    XWindowAttributes attrs{};
    // Failing to read the attributes means that the window is gone, which is a normal end and not
    // an error.
    if (!XGetWindowAttributes(d, window_, &attrs) || trap.sync() != 0) return Grab::Closed;
    width_ = attrs.width;
    height_ = attrs.height;
    viewable_ = attrs.map_state == IsViewable;
    if (++failed_grabs_ >= kMaxFailedGrabs) throw CaptureError("XShmGetImage of the window failed: " + error_text(d, code));
    return Grab::Skipped;
  }

 private:
  // Applies the window's structure events; false once it is destroyed.
  bool read_events() {
    Display* d = display_.get();
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      switch (event.type) {
        case DestroyNotify:
          if (event.xdestroywindow.window == window_) return false;
          break;
        case ConfigureNotify:
          // Moving a window sends this event too, but only a new size makes the pixmap stale.
          if (event.xconfigure.window == window_ &&
              (event.xconfigure.width != width_ || event.xconfigure.height != height_)) {
            width_ = event.xconfigure.width;
            height_ = event.xconfigure.height;
            forget_pixmap();
          }
          break;
        case MapNotify:
          viewable_ = true;
          // The server gives a window a new pixmap when it is mapped; the name held so far would
          // keep showing the old contents.
          forget_pixmap();
          break;
        case UnmapNotify:
          viewable_ = false;
          break;
        default:
          break;
      }
    }
    return true;
  }

  void forget_pixmap() {
    // This gives up only our name for the pixmap; the window keeps its contents.
    if (pixmap_ != 0) XFreePixmap(display_.get(), pixmap_);
    pixmap_ = 0;
  }

  Window window_;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  int width_ = 0;
  int height_ = 0;
  bool viewable_ = false;
  Pixmap pixmap_ = 0;
  int failed_grabs_ = 0;
};

DisplayPtr open_capture_display() {
  DisplayPtr display = open_display();
  if (!display) throw CaptureError("Cannot open the X display.");
  if (!XShmQueryExtension(display.get())) throw CaptureError("The display has no shared-memory extension.");
  return display;
}

}  // namespace

// Builds up in steps: image header, shared segment, our attachment, the server's attachment. The
// destructor does not run when a constructor throws, so each failure undoes the earlier steps
// itself.
ShmImage::ShmImage(Display* display, Visual* visual, int depth, int width, int height) : display_(display) {
  image_ = XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &segment_, width, height);
  if (image_ == nullptr) throw CaptureError("XShmCreateImage failed");
  // The texture is declared Bgra8 and the painting code counts 4 bytes per pixel, so a display
  // with another layout, such as 16-bit colour, is refused here.
  if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst || image_->red_mask != 0xFF0000 ||
      image_->blue_mask != 0xFF) {
    XDestroyImage(image_);
    throw CaptureError("The display's pixels are not 32-bit BGRX.");
  }
  std::size_t size = std::size_t(image_->bytes_per_line) * height;
  segment_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (segment_.shmid < 0) {
    XDestroyImage(image_);
    throw CaptureError("shmget failed");
  }
  segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
  // Linux still lets the server attach by id after this. Done before the result of shmat is
  // checked, it also covers the failure path, and no segment is left behind if the process dies.
  shmctl(segment_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
  if (segment_.shmaddr == reinterpret_cast<char*>(-1)) {
    image_->data = nullptr;
    XDestroyImage(image_);
    throw CaptureError("shmat failed");
  }
  segment_.readOnly = False;
  ErrorTrap trap(display);
  // XShmAttach returns before the server has answered; a refusal, for instance from a server on
  // another machine, shows only in the sync.
  attached_ = XShmAttach(display, &segment_) && trap.sync() == 0;
  if (!attached_) {
    shmdt(segment_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
    throw CaptureError("XShmAttach failed");
  }
  TextureDesc desc{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), PixelFormat::Bgra8};
  // The texture uses the shared memory directly, so XShmGetImage updates it without another copy.
  // It takes the image's row length, which may include padding.
  texture_ = std::make_unique<Texture>(desc, reinterpret_cast<std::uint8_t*>(image_->data),
                                       static_cast<std::uint32_t>(image_->bytes_per_line), nullptr);
}

ShmImage::~ShmImage() {
  texture_.reset();
  if (attached_) XShmDetach(display_, &segment_);
  // Makes the server handle the detach before our side of the memory goes away.
  XSync(display_, False);
  shmdt(segment_.shmaddr);
  image_->data = nullptr;
  XDestroyImage(image_);
}

std::unique_ptr<CaptureControl> X11Capturer::start(const CaptureItem& item, const CaptureSettings& settings,
                                                   HandlerFactory make_handler) {
  if (settings.pixel_format != PixelFormat::Bgra8) throw CaptureError("Only BGRA capture is supported.");
  std::function<std::unique_ptr<FrameSource>()> open;
  if (item.kind == CaptureItem::Kind::Monitor) {
    // Looked up right away, so an unknown monitor fails in start() itself. The factory keeps only
    // copies of the settings and the rectangle and opens the display when it is called.
    auto info = system_desktop().monitor_info(item.handle);
    if (!info) throw CaptureError("Failed to find the specified monitor.");
    open = [settings, rect = info->monitor] {
      return std::make_unique<MonitorSource>(open_capture_display(), settings, rect);
    };
  } else {
    open = [settings, window = static_cast<Window>(item.handle)] {
      return std::make_unique<WindowSource>(open_capture_display(), settings, window);
    };
  }
  return std::make_unique<CaptureControl>(std::move(open), std::move(make_handler));
}

}  // namespace pelko::platform::x11

namespace pelko::platform {
Capturer& system_capturer() {
  static x11::X11Capturer capturer;
  return capturer;
}
}  // namespace pelko::platform
