#include "updater/uninstall.h"

#include <spdlog/spdlog.h>

namespace pelko::updater {

void uninstall_self() { spdlog::info("uninstall: this build installs nothing, so there is nothing to remove"); }

}  // namespace pelko::updater
