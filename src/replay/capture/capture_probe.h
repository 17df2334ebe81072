#pragma once
// Runs a capture alone for a while, with a consumer that takes every frame at once in place of
// the encoder, and reports what reached it: a check of the capture's rate on a real desktop.
#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "replay/capture/capture_session.h"

namespace pelko::capture {

// {"label","fps","seconds","expected","delivered","dropped","width","height","capture_failure",
// "cpu_wait_seconds"}, or {"error"} with the start failure's text. cpu_wait_seconds is how long
// the probe's threads were ready to run but the machine ran others, or null where the system
// does not count it: frames lost to a busy machine rather than to the capture.
nlohmann::ordered_json probe_capture(const CapturePlatform& platform, const core::CaptureTarget& target,
                                     core::Framerate framerate, double seconds);

}  // namespace pelko::capture
