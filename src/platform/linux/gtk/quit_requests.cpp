// Quit signals become GLib sources of the default context, so they are handled on the loop's
// thread between its turns, never inside a signal handler. Until the loop turns they wait.
#include "platform/linux/gtk/quit_requests.h"

#include <glib-unix.h>
#include <signal.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <utility>

#include "platform/desktop_app.h"

namespace pelko::platform {
namespace gtk {
namespace {

struct QuitRequests {
  std::mutex mutex;
  std::function<void()> quit;
  bool waiting = false;  // a request came while there was no loop to end
};

QuitRequests& requests() {
  static QuitRequests instance;
  return instance;
}

const char* signal_name(int number) {
  switch (number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a quit signal";
  }
}

gboolean on_quit_signal(gpointer data) {
  spdlog::info("{} received: quitting", signal_name(GPOINTER_TO_INT(data)));
  std::function<void()> quit;
  {
    std::lock_guard lock(requests().mutex);
    quit = requests().quit;
    requests().waiting = !quit;
  }
  if (quit) quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void set_quit_request_handler(std::function<void()> quit) {
  bool waiting = false;
  {
    std::lock_guard lock(requests().mutex);
    requests().quit = quit;
    waiting = quit && std::exchange(requests().waiting, false);
  }
  if (waiting) quit();
}

}  // namespace gtk

void hold_quit_requests() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
      // One the process was started to ignore (nohup, a background job of a script) stays ignored.
      struct sigaction current {};
      if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
      g_unix_signal_add(number, gtk::on_quit_signal, GINT_TO_POINTER(number));
    }
  });
}

}  // namespace pelko::platform
