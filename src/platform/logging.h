#pragma once
// One structured log writer on standard output with the fixed filter "info". It is never torn
// down: threads may log until the process ends, which it does through end_process
// (platform/process_end.h).

namespace pelko::platform {

// Installs the process-wide logger. Safe to call more than once.
void init_logging();

}  // namespace pelko::platform
