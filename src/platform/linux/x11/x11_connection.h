#pragma once
// Shared Xlib plumbing: an owned connection, error traps and property readers.
#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelko::platform::x11 {

struct DisplayCloser {
  void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A connection to the display named by DISPLAY; nullptr when there is none.
DisplayPtr open_display();

// Catches the protocol errors of the requests made on this thread while it lives, instead
// of the default handler ending the process.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to answer every request so far; the first error code, or 0.
  int sync();

 private:
  Display* display_;
  // The trap this one nests in, restored when it ends.
  ErrorTrap* outer_;
  Display* outer_display_;
  int outer_error_;
};

Atom atom(Display* display, const char* name);

// The 32-bit items of a property (CARDINAL, WINDOW, ATOM ...); nullopt when it is absent.
std::optional<std::vector<unsigned long>> long_property(Display* display, Window window, Atom property, Atom type);
// The bytes of a property of 8-bit items; nullopt when it is absent.
std::optional<std::string> byte_property(Display* display, Window window, Atom property, Atom type);

}  // namespace pelko::platform::x11
