#pragma once
// The page commands of capture: "list_capture_sources" and "get_preview_frame".
#include <asio/awaitable.hpp>

#include "platform/shell.h"

namespace pelko::capture {

// No arguments; replies with the CaptureSources record.
asio::awaitable<void> list_capture_sources_command(platform::CommandCall& call);

// Argument "target" (a CaptureTarget); replies with the bytes of a BMP file.
asio::awaitable<void> get_preview_frame_command(platform::CommandCall& call);

}  // namespace pelko::capture
