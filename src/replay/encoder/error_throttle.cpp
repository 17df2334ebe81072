/*
 * Decides whether a failure is shown; a suppressed repeat leaves the stored time and text
 * untouched.
 */
#include "replay/encoder/error_throttle.h"

namespace pelko::encoder {

bool ErrorThrottle::should_report(const std::string& text) {
  auto now = clock_.now();
  if (last_shown_ && text == last_text_ && now - *last_shown_ < kQuietPeriod) return false;
  last_shown_ = now;
  last_text_ = text;
  return true;
}

}  // namespace pelko::encoder
