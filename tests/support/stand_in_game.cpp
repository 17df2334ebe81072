// A stand-in game for tests on the private X server: one window of one colour, full screen
// (the window manager's full-screen state) or at a given geometry, until it is killed. Copied
// under a game's file name it is that game's process.
//   pelko_stand_in_game --title T --colour '#rrggbb' (--fullscreen | --geometry WxH+X+Y)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string title = "Stand-in Game", colour = "#ff00ff", geometry = "640x480+100+100";
  bool fullscreen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fullscreen") {
      fullscreen = true;
    } else if (i + 1 < argc && arg == "--title") {
      title = argv[++i];
    } else if (i + 1 < argc && arg == "--colour") {
      colour = argv[++i];
    } else if (i + 1 < argc && arg == "--geometry") {
      geometry = argv[++i];
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  const int screen = DefaultScreen(display);
  int x = 0, y = 0;
  unsigned width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  if (!fullscreen) XParseGeometry(geometry.c_str(), &x, &y, &width, &height);
  // A TrueColor screen: the pixel value is the colour's RGB.
  const unsigned long pixel = std::strtoul(colour.c_str() + (colour[0] == '#' ? 1 : 0), nullptr, 16);
  const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), x, y, width, height, 0, 0, pixel);

  XStoreName(display, window, title.c_str());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), XInternAtom(display, "UTF8_STRING", False),
                  8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
  const long pid = getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XWMHints hints{};
  hints.flags = InputHint | StateHint;
  hints.input = True;
  hints.initial_state = NormalState;
  XSetWMHints(display, window, &hints);
  XSizeHints size{};
  size.flags = USPosition | USSize;
  size.x = x;
  size.y = y;
  size.width = int(width);
  size.height = int(height);
  XSetWMNormalHints(display, window, &size);
  if (fullscreen) {
    const Atom state = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&state), 1);
  }
  XMapWindow(display, window);
  XFlush(display);
  for (XEvent event;;) XNextEvent(display, &event);
}
