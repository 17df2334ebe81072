#pragma once
// Handing a URL or a file to the desktop's default application, as the Windows shell's "open"
// verb does. On Linux that is "xdg-open", started from an argument vector and not waited for.

#include <string_view>

#include "platform/process.h"

namespace pelko::platform {

// Result codes in the shell's convention: above 32 is success, 32 or less a failure.
inline constexpr int kShellExecuteSuccess = 42;
// How a failed start of the opener maps to a failure code:
//   ENOENT (no "xdg-open" on PATH)         -> 2  (file not found)
//   EACCES or EPERM                        -> 5  (access denied)
//   ENOMEM or EAGAIN (no room for a child) -> 8  (out of memory)
//   any other error                        -> 31 (no application associated)
// The opener's own outcome (exit status) is not waited for.
int shell_execute_code(int start_error_number);

// Opens `target` with the desktop's default application; returns the code above.
int shell_execute_open(std::string_view target, ProcessStarter& starter = system_process_starter());

}  // namespace pelko::platform
