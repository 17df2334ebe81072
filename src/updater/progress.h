#pragma once
// The "updater://progress" event: one record per stage of the update check.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace pelko::updater {

inline constexpr std::string_view kUpdaterProgressEvent = "updater://progress";

struct UpdateProgress {
  std::string stage;
  std::string title;
  std::string detail;
  std::optional<std::uint8_t> percent;  // none: indeterminate
};

// {"stage","title","detail","percent"} in that order; percent is null when none.
std::string to_json_text(const UpdateProgress& progress);

// Emits the event to every page; a failed emission is dropped.
void emit_updater_progress(const platform::AppHandle& app, std::string_view stage, std::string_view title,
                           std::string_view detail, std::optional<std::uint8_t> percent);

// Percent of a transfer: 4..92 in proportion to the announced length, 50 without one.
std::uint8_t download_percent(std::uint64_t received, std::uint64_t content_length);

// Bytes as MiB with two decimals ("1.00").
std::string format_mb(std::uint64_t bytes);

}  // namespace pelko::updater
