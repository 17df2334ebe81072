#pragma once
// Process names for the listing and the levels from a table instead of the running system.
#include <map>

#include "audio/audio_sources.h"

namespace pelko::audio::testing {

inline ProcessNames scripted_names(std::map<std::uint32_t, std::string> names, std::uint32_t own_pid = 1) {
  return {[names](std::uint32_t pid) -> std::optional<std::string> {
            auto it = names.find(pid);
            if (it == names.end()) return std::nullopt;
            return it->second;
          },
          own_pid};
}

}  // namespace pelko::audio::testing
