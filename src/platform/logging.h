#pragma once
// One structured log writer on standard output with the fixed filter "info".

namespace pelko::platform {

// Installs the process-wide logger. Safe to call more than once.
void init_logging();

}  // namespace pelko::platform
