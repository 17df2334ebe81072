#pragma once
// A small still picture of what a capture target would show, for the recorder's preview,
// independent of any running capture.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/settings.h"
#include "replay/capture/capture_session.h"

namespace pelko::capture {

inline constexpr std::uint32_t kPreviewWidth = 640;

// A whole 32-bit bottom-up BMP file, 640 pixels wide and 200 to 360 high, or the error text.
std::variant<std::vector<std::uint8_t>, std::string> capture_preview_bmp(const CapturePlatform& platform,
                                                                         const core::CaptureTarget& target);

// The preview's height for a source of the given size.
std::uint32_t preview_height(std::int32_t source_width, std::int32_t source_height);

}  // namespace pelko::capture
