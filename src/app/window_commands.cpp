/*
 * Ends the splash from a page command: either window may be missing, its step is then skipped and
 * the reply is still null.
 */
#include "app/window_commands.h"

#include "platform/params.h"

namespace pelko::app {

void updater_finish_and_show_main(platform::CommandCall& call) {
  platform::Params params(call);
  auto& shell = params.app().shell();
  if (shell.window_exists("main")) {
    shell.show_window("main");
    shell.restore_window("main");
    shell.focus_window("main");
  }
  if (shell.window_exists("updater")) shell.destroy_window("updater");
  platform::reply_null(call);
}

}  // namespace pelko::app
