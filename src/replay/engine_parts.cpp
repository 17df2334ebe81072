/*
 * Turns the framerate setting into a number, with 60 for a value outside the enum.
 */
#include "replay/engine_parts.h"

namespace pelko::replay {

std::uint32_t frames_per_second(core::Framerate framerate) {
  switch (framerate) {
    case core::Framerate::Fps30: return 30;
    case core::Framerate::Fps60: return 60;
    case core::Framerate::Fps120: return 120;
  }
  return 60;
}

}  // namespace pelko::replay
