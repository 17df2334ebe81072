#pragma once
// The media parts of an engine run on this computer, as the application and its tools start
// the engine: the screen capture, the hardware encoder worker and the audio pipeline.
#include <memory>
#include <optional>
#include <string>

#include "replay/engine_parts.h"

namespace pelko::replay {

// The capture of the windowing system's screens and windows, the encoder worker on the
// hardware encoder runtimes, and the audio pipeline on the sound system. Nothing starts
// until the replay manager starts the engine.
std::shared_ptr<EngineParts> system_engine_parts();

// The game name of the window in the foreground, when it is a game; the presence shows it
// while the capture follows something else.
std::optional<std::string> foreground_game();

}  // namespace pelko::replay
