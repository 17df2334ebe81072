// The page-facing commands: one row each. A command is added by one row here and its handler
// in the module that owns it.
#include <vector>

#include "app/dispatch.h"
#include "app/open_url.h"
#include "app/window_commands.h"
#include "audio/audio_commands.h"

namespace pelko::app {

std::span<const CommandSpec> command_table() {
  static const std::vector<CommandSpec> table = {
      sync_command("updater_finish_and_show_main", updater_finish_and_show_main, Runs::SyncInline),
      async_command("open_external_url", open_external_url),
      async_command("list_audio_sources", audio::list_audio_sources, Runs::Blocking),
      async_command("get_audio_levels", audio::get_audio_levels, Runs::Blocking),
  };
  return table;
}

}  // namespace pelko::app
