#pragma once
// What a hardware encoder runtime is handed in place of a texture: a plain description of
// the texture's memory. The runtimes are separate libraries and know nothing of Texture.
// The memory stays valid while the texture lives; the caller keeps it alive.
#include <cstdint>

#include "platform/gpu.h"

namespace pelko::platform {

struct NativeTexture {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t format;  // PixelFormat's value
  std::uint32_t pitch;   // bytes per row, every plane
  std::uint8_t* planes[2];
};

inline NativeTexture native_texture(Texture& texture) {
  return {texture.width(), texture.height(), static_cast<std::uint32_t>(texture.format()), texture.pitch(),
          {texture.plane(0), texture.plane_count() > 1 ? texture.plane(1) : nullptr}};
}

}  // namespace pelko::platform
