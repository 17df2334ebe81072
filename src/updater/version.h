#pragma once
// The program's own version: what the updater compares offers with, what its requests carry in
// their user agent and what the installer records.
#include <string_view>

namespace pelko::updater {

inline constexpr std::string_view kCurrentVersion = PELKO_VERSION;

}  // namespace pelko::updater
