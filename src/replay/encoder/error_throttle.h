#pragma once
// How often a frame's encode failure reaches the pages: the first one, then one whenever
// the text changes or a few seconds have passed since the last one shown. A stuck encoder
// failing at 60 fps would otherwise send 60 "replay-error" events a second.
#include <chrono>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace pelko::encoder {

class ErrorThrottle {
 public:
  static constexpr std::chrono::seconds kQuietPeriod{5};

  explicit ErrorThrottle(platform::Clock& clock) : clock_(clock) {}

  // Whether this failure is to be shown; counts it either way.
  bool should_report(const std::string& text);

 private:
  platform::Clock& clock_;
  std::optional<platform::Clock::time_point> last_shown_;
  std::string last_text_;
};

}  // namespace pelko::encoder
