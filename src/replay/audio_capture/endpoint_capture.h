#pragma once
// Capture of an audio endpoint in shared mode: the loopback of the output device (the
// desktop's sound) or a microphone, polled every 18 ms into the source's queue.
#include "replay/audio_capture/capture_context.h"

namespace pelko::audio_capture {

enum class EndpointSource { Desktop, Microphone };

// The body of "audio-desktop-loopback" and "audio-mic-capture"; returns when the stop flag is set.
void capture_endpoint_audio(EndpointSource source, const CaptureContext& context);

}  // namespace pelko::audio_capture
