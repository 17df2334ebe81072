/*
 * Builds a thread-safe stdout logger and makes it spdlog's default, once per process.
 */
#include "platform/logging.h"

#include <mutex>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace pelko::platform {

void init_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto logger = spdlog::stdout_logger_mt("pelko");
    logger->set_level(spdlog::level::info);
    // The Z is literal text, true only because the times are formatted as UTC.
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ [%t] %v", spdlog::pattern_time_type::utc);
    logger->flush_on(spdlog::level::info);
    spdlog::set_default_logger(logger);
  });
}

}  // namespace pelko::platform
