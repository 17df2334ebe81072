/*
 * Formats a failed result for error messages, for example "text (0x80004005)".
 */
#include "replay/audio_capture/com_error.h"

#include <cstdio>

namespace pelko::audio_capture {

std::string com_error_text(const platform::HResult& result) {
  // Ten characters and the closing NUL fit, since a 32-bit code has eight hex digits.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result.code));
  std::string message = result.description.empty() ? platform::system_message(result.code) : result.description;
  if (message.empty()) return code;
  return message + " (" + code + ")";
}

}  // namespace pelko::audio_capture
