/*
 * Turns updater stages into JSON progress events and works out the figures they show. Events pass
 * through to_json_text, so the payload has the same four keys whether or not a percent is known.
 */
#include "updater/progress.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace pelko::updater {

std::string to_json_text(const UpdateProgress& progress) {
  nlohmann::ordered_json json;
  json["stage"] = progress.stage;
  json["title"] = progress.title;
  json["detail"] = progress.detail;
  json["percent"] = progress.percent ? nlohmann::ordered_json(*progress.percent) : nlohmann::ordered_json(nullptr);
  // Texts that are not UTF-8 (a version from a manifest is checked, but be safe) are repaired.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void emit_updater_progress(const platform::AppHandle& app, std::string_view stage, std::string_view title,
                           std::string_view detail, std::optional<std::uint8_t> percent) {
  if (!app) return;
  app.emit(kUpdaterProgressEvent,
           to_json_text({std::string(stage), std::string(title), std::string(detail), percent}));
}

// With 200 bytes announced and 50 received, 50 * 88 / 200 is 22, giving 26. The cap keeps the
// result at 92 when more arrives than was announced.
std::uint8_t download_percent(std::uint64_t received, std::uint64_t content_length) {
  if (content_length == 0) return 50;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates rather than wraps, so a huge byte count cannot turn into a small product.
  const std::uint64_t scaled = received > kMax / 88 ? kMax : received * 88;
  return static_cast<std::uint8_t>(4 + std::min<std::uint64_t>(88, scaled / content_length));
}

// 1572864 bytes give "1.50".
std::string format_mb(std::uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

}  // namespace pelko::updater
