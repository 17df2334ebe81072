#pragma once
#include <string>

#include "platform/hresult.h"

namespace pelko::audio_capture {

// The text of a failed call: its message (the failure's own account, else the system's message
// for the code) and the code in brackets, or the code alone when there is no message.
std::string com_error_text(const platform::HResult& result);

}  // namespace pelko::audio_capture
