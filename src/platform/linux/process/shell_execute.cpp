/*
 * Opens a target by starting xdg-open through the given starter, and turns the errno of a failed
 * start into a ShellExecute-style number.
 */
#include "platform/shell_execute.h"

#include <cerrno>
#include <string>

namespace pelko::platform {

int shell_execute_code(int start_error_number) {
  switch (start_error_number) {
    case ENOENT:
      return 2;
    case EACCES:
    case EPERM:
      return 5;
    case ENOMEM:
    case EAGAIN:
      return 8;
    default:
      return 31;
  }
}

int shell_execute_open(std::string_view target, ProcessStarter& starter) {
  const auto failure = starter.start("xdg-open", {std::string(target)});
  // Success means that xdg-open started, not that it managed to open the target.
  return failure ? shell_execute_code(failure->error_number) : kShellExecuteSuccess;
}

}  // namespace pelko::platform
