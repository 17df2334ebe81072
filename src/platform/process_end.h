#pragma once
// How Pelko's programs end. Some of our threads run until the process ends (the hotkey hook, the
// runtime's workers and pool, the microphone meter) and log or touch process-wide objects at any
// moment, so nothing process-wide may be destroyed while they run. A program therefore never
// returns from main: it passes its exit code here, and the process ends at once, without running
// static destructors under those threads.

namespace pelko::platform {

// Flushes the log and the standard streams, then ends the process with `code`. A sanitized build
// runs its leak check first, as a normal exit would.
[[noreturn]] void end_process(int code);

}  // namespace pelko::platform
