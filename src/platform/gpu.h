#pragma once
// Graphics device stand-in: 2D textures held in CPU memory, created and copied through a
// device. Textures are shared by reference count (std::shared_ptr) and identified by an id
// that is never reused, so caches may key on it safely even when memory is recycled.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace pelko::platform {

// Pixel formats, numbered as the Windows graphics stack numbers them.
enum class PixelFormat : std::uint32_t {
  Bgra8 = 87,  // one plane, 4 bytes a pixel: blue, green, red, alpha
  Nv12 = 103,  // a full-size luma plane, then a half-height plane of interleaved U/V pairs
};

enum class TextureUsage : std::uint32_t { Default = 0, Immutable = 1, Dynamic = 2, Staging = 3 };

// Bind flags, as bits.
inline constexpr std::uint32_t kBindShaderResource = 0x8;
inline constexpr std::uint32_t kBindRenderTarget = 0x20;

struct TextureDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::Bgra8;
  TextureUsage usage = TextureUsage::Default;
  std::uint32_t bind_flags = 0;

  bool operator==(const TextureDesc&) const = default;
};

// A failed device call: a status code in the Windows style and the system's message for it.
class GpuError : public std::runtime_error {
 public:
  GpuError(std::uint32_t code, const std::string& message);
  std::uint32_t code() const { return code_; }

 private:
  std::uint32_t code_;
};

inline constexpr std::uint32_t kErrorOutOfMemory = 0x8007000E;
inline constexpr std::uint32_t kErrorInvalidArg = 0x80070057;
inline constexpr std::uint32_t kErrorNoInterface = 0x80004002;

class Texture {
 public:
  // Owned storage, zero-filled; pitch is width × bytes per pixel (NV12: width, both planes).
  explicit Texture(const TextureDesc& desc);
  // Borrowed storage laid out as above with the given pitch; `owner` keeps it alive.
  Texture(const TextureDesc& desc, std::uint8_t* data, std::uint32_t pitch, std::shared_ptr<void> owner);

  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  std::uint64_t id() const { return id_; }
  const TextureDesc& desc() const { return desc_; }
  std::uint32_t width() const { return desc_.width; }
  std::uint32_t height() const { return desc_.height; }
  PixelFormat format() const { return desc_.format; }

  // Plane 0 is BGRA or luma; plane 1 is NV12's interleaved chroma.
  int plane_count() const { return desc_.format == PixelFormat::Nv12 ? 2 : 1; }
  std::uint8_t* plane(int index);
  const std::uint8_t* plane(int index) const;
  std::uint32_t pitch() const { return pitch_; }  // bytes per row, the same for every plane
  std::uint32_t plane_rows(int index) const;
  std::uint32_t row_bytes(int index) const;  // bytes of pixels in one row of the plane
  std::size_t byte_size() const;             // every plane, pitch × rows

 private:
  std::uint64_t id_;
  TextureDesc desc_;
  std::uint32_t pitch_;
  std::shared_ptr<void> owner_;
  std::uint8_t* data_;
};

using TexturePtr = std::shared_ptr<Texture>;

// Throws std::invalid_argument for a size the format cannot hold (zero, or odd for NV12).
void check_texture_desc(const TextureDesc& desc);

// One graphics device and its immediate context. With multithread protection on, every
// context call holds the device lock, and callers that touch textures of this device from
// several threads take `lock()` around their own work.
class Device {
 public:
  Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Turns the protection on or off and returns the previous setting. Throws GpuError when the
  // device offers no multithread interface (a test switch below).
  bool set_multithread_protected(bool on);
  bool multithread_protected() const;

  // A new texture, or nullptr from a device that reported success without a texture (a test
  // switch). Throws GpuError on failure, std::invalid_argument on a bad size.
  TexturePtr create_texture(const TextureDesc& desc);

  // Copies all pixels of src into dst. Like the Windows call it does nothing when the two
  // differ in size or format; returns whether it copied.
  bool copy_resource(Texture& dst, const Texture& src);

  std::unique_lock<std::recursive_mutex> lock();

  std::uint64_t textures_created() const;

  // Test switches.
  void fail_texture_creation(std::optional<GpuError> error);
  void return_null_textures(bool on);
  void remove_multithread_interface();

 private:
  std::unique_lock<std::recursive_mutex> context_lock();

  mutable std::recursive_mutex mutex_;
  mutable std::mutex state_mutex_;
  bool protected_ = false;
  bool has_multithread_ = true;
  bool null_textures_ = false;
  std::optional<GpuError> create_failure_;
  std::uint64_t created_ = 0;
};

using DevicePtr = std::shared_ptr<Device>;

}  // namespace pelko::platform
