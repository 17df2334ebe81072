/*
 * Bundles the system's own desktop, processes, capturer, clock and snapshots into one
 * CapturePlatform.
 */
#include "replay/capture/capture_session.h"

namespace pelko::capture {

CapturePlatform system_capture_platform() {
  return {platform::system_desktop(), platform::system_processes(), platform::system_capturer(),
          platform::system_clock(), platform::system_snapshots()};
}

}  // namespace pelko::capture
