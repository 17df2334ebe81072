#include <spdlog/spdlog.h>

#include "platform/logging.h"

int main() {
  pelko::platform::init_logging();
  spdlog::info("Pelko starting");
  return 0;
}
