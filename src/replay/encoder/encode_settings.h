#pragma once
// The encode size and frame timing that follow from the settings.
#include <cstdint>
#include <optional>

#include "core/settings.h"

namespace pelko::encoder {

struct EncodeSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const EncodeSize&) const = default;
};

// Native follows the captured size (even, 128..3840 × 128..2160), or 1920 × 1080 when no
// frame is at hand.
EncodeSize encode_size(core::Resolution resolution, std::optional<EncodeSize> captured = std::nullopt);
// 1,000,000 / fps, rounded down.
std::uint32_t frame_duration_us(core::Framerate framerate);

}  // namespace pelko::encoder
