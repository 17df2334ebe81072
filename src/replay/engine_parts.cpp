#include "replay/engine_parts.h"

namespace pelko::replay {

std::uint32_t frames_per_second(app::Framerate framerate) {
  switch (framerate) {
    case app::Framerate::Fps30: return 30;
    case app::Framerate::Fps60: return 60;
    case app::Framerate::Fps120: return 120;
  }
  return 60;
}

}  // namespace pelko::replay
