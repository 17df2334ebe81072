// The page-facing commands: one row each. A command is added by one row here and its handler
// in the module that owns it.
#include <vector>

#include "app/dispatch.h"

namespace pelko::app {

std::span<const CommandSpec> command_table() {
  static const std::vector<CommandSpec> table = {
  };
  return table;
}

}  // namespace pelko::app
