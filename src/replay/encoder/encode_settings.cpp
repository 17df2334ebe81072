/*
 * Maps the configured resolution and frame rate to the encoder's picture size and frame duration.
 */
#include "replay/encoder/encode_settings.h"

#include <algorithm>

#include "replay/engine_parts.h"

namespace pelko::encoder {
namespace {

// Rounds down to an even side, which NV12's halved chroma needs, within 128 and the limit: 100
// gives 128, 1367 gives 1366, 5121 gives 3840 for a width.
std::uint32_t native_side(std::uint32_t captured, std::uint32_t limit) {
  if (captured < 128) return 128;
  return std::min(captured & ~1u, limit);
}

}  // namespace

EncodeSize encode_size(core::Resolution resolution, std::optional<EncodeSize> captured) {
  switch (resolution) {
    case core::Resolution::P720:
      return {1280, 720};
    case core::Resolution::P1080:
      return {1920, 1080};
    case core::Resolution::P1440:
      return {2560, 1440};
    case core::Resolution::P4K:
      return {3840, 2160};
    case core::Resolution::Native:
      break;
  }
  if (!captured) return {1920, 1080};
  return {native_side(captured->width, 3840), native_side(captured->height, 2160)};
}

// Whole microseconds, truncated: 60 frames per second gives 16,666.
std::uint32_t frame_duration_us(core::Framerate framerate) { return 1'000'000 / replay::frames_per_second(framerate); }

}  // namespace pelko::encoder
