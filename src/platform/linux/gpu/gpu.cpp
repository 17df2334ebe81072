/*
 * Models a graphics device and its textures in ordinary memory. A Texture either allocates zeroed
 * storage or borrows memory that its owner pointer keeps alive. Device creates textures, copies
 * between them, and can be told to fail, to return null or to lack its multithread interface. It
 * has two locks: state_mutex_ guards these settings and the counter, while mutex_ is the one
 * handed to callers, which copies take only while protection is on.
 */
#include "platform/gpu.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace pelko::platform {
namespace {

std::uint64_t next_texture_id() {
  static std::atomic<std::uint64_t> next{1};
  // Only uniqueness matters here, not the order of other memory accesses, so relaxed is enough.
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::string error_text(std::uint32_t code, const std::string& message) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  return message + " (" + hex + ")";
}

std::uint32_t tight_pitch(const TextureDesc& desc) {
  // An Nv12 chroma row holds half as many samples, but each is a pair of bytes, so it is as long
  // as a luma row.
  return desc.format == PixelFormat::Nv12 ? desc.width : desc.width * 4;
}

std::uint32_t total_rows(const TextureDesc& desc) {
  // Nv12 adds a chroma plane of half the height: 1080 rows become 1620.
  return desc.format == PixelFormat::Nv12 ? desc.height + desc.height / 2 : desc.height;
}

// Memory from the aligned new has to be released with the same alignment, which a plain delete
// would not pass on.
struct AlignedDelete {
  void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t{64}); }
};

}  // namespace

GpuError::GpuError(std::uint32_t code, const std::string& message)
    : std::runtime_error(error_text(code, message)), code_(code) {}

void check_texture_desc(const TextureDesc& desc) {
  if (desc.width == 0 || desc.height == 0) throw std::invalid_argument("texture size must not be zero");
  if (desc.width > 16384 || desc.height > 16384) throw std::invalid_argument("texture larger than 16384 pixels");
  // Chroma has half the width and half the height, so an odd size would not divide into whole
  // samples.
  if (desc.format == PixelFormat::Nv12 && (desc.width % 2 != 0 || desc.height % 2 != 0))
    throw std::invalid_argument("NV12 texture size must be even");
  if (desc.format != PixelFormat::Nv12 && desc.format != PixelFormat::Bgra8)
    throw std::invalid_argument("unsupported texture format");
}

Texture::Texture(const TextureDesc& desc) : id_(next_texture_id()), desc_(desc), pitch_(0), data_(nullptr) {
  // Checked before the size is computed, so a bad description throws before memory is allocated.
  check_texture_desc(desc);
  pitch_ = tight_pitch(desc);
  std::size_t size = std::size_t{pitch_} * total_rows(desc);
  auto* bytes = static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t{64}));
  std::memset(bytes, 0, size);
  // If shared_ptr cannot allocate its own bookkeeping, it calls the deleter before throwing, so
  // bytes does not leak.
  owner_ = std::shared_ptr<std::uint8_t>(bytes, AlignedDelete{});
  data_ = bytes;
}

Texture::Texture(const TextureDesc& desc, std::uint8_t* data, std::uint32_t pitch, std::shared_ptr<void> owner)
    : id_(next_texture_id()), desc_(desc), pitch_(pitch), owner_(std::move(owner)), data_(data) {
  check_texture_desc(desc);
  // Only the pitch can be checked. The caller must make sure that data covers pitch times the rows
  // of all planes, trailing padding included.
  if (data == nullptr || pitch < tight_pitch(desc)) throw std::invalid_argument("borrowed texture storage too small");
}

std::uint8_t* Texture::plane(int index) {
  // The second plane starts right after the luma rows: with a pitch of 1920 and a height of 1080,
  // at byte 2073600.
  return index == 0 ? data_ : data_ + std::size_t{pitch_} * desc_.height;
}

const std::uint8_t* Texture::plane(int index) const { return const_cast<Texture*>(this)->plane(index); }

std::uint32_t Texture::plane_rows(int index) const { return index == 0 ? desc_.height : desc_.height / 2; }

std::uint32_t Texture::row_bytes(int) const { return tight_pitch(desc_); }

// A borrowed pitch has no upper limit, so it is widened before multiplying to keep the product
// from overflowing 32 bits.
std::size_t Texture::byte_size() const { return std::size_t{pitch_} * total_rows(desc_); }

Device::Device() = default;

bool Device::set_multithread_protected(bool on) {
  std::lock_guard guard(state_mutex_);
  if (!has_multithread_) throw GpuError(kErrorNoInterface, "No such interface supported");
  bool previous = protected_;
  protected_ = on;
  return previous;
}

bool Device::multithread_protected() const {
  std::lock_guard guard(state_mutex_);
  return protected_;
}

TexturePtr Device::create_texture(const TextureDesc& desc) {
  {
    std::lock_guard guard(state_mutex_);
    // Throws a copy, so later calls fail too until fail_texture_creation is given an empty value.
    // This setting wins over null_textures_.
    if (create_failure_) throw *create_failure_;
    if (null_textures_) return nullptr;
  }
  // Allocating and clearing happen outside the lock, so other threads need not wait for them; the
  // counter rises only if they succeed.
  auto texture = std::make_shared<Texture>(desc);
  std::lock_guard guard(state_mutex_);
  ++created_;
  return texture;
}

bool Device::copy_resource(Texture& dst, const Texture& src) {
  // Nothing is scaled or converted, so size and format must match. Copying a texture onto itself
  // is refused because memcpy must not overlap.
  if (dst.desc().width != src.desc().width || dst.desc().height != src.desc().height ||
      dst.format() != src.format() || &dst == &src)
    return false;
  auto guard = context_lock();
  for (int p = 0; p < src.plane_count(); ++p) {
    std::size_t row = src.row_bytes(p);
    if (dst.pitch() == src.pitch()) {
      // Equal pitches let a plane go in one block, padding included. Otherwise rows are copied
      // singly, and only their row_bytes, since the padding differs.
      std::memcpy(dst.plane(p), src.plane(p), std::size_t{src.pitch()} * src.plane_rows(p));
      continue;
    }
    for (std::uint32_t y = 0; y < src.plane_rows(p); ++y)
      std::memcpy(dst.plane(p) + std::size_t{y} * dst.pitch(), src.plane(p) + std::size_t{y} * src.pitch(), row);
  }
  return true;
}

// Locks whether or not protection is on. The mutex is recursive, so a thread holding this lock can
// still call copy_resource.
std::unique_lock<std::recursive_mutex> Device::lock() { return std::unique_lock(mutex_); }

std::unique_lock<std::recursive_mutex> Device::context_lock() {
  // With protection off, the caller gets a lock that holds nothing and must keep threads apart
  // itself. The flag is read under state_mutex_, which is released before mutex_ is taken.
  if (multithread_protected()) return std::unique_lock(mutex_);
  return {};
}

std::uint64_t Device::textures_created() const {
  std::lock_guard guard(state_mutex_);
  return created_;
}

void Device::fail_texture_creation(std::optional<GpuError> error) {
  std::lock_guard guard(state_mutex_);
  create_failure_ = std::move(error);
}

void Device::return_null_textures(bool on) {
  std::lock_guard guard(state_mutex_);
  null_textures_ = on;
}

void Device::remove_multithread_interface() {
  std::lock_guard guard(state_mutex_);
  has_multithread_ = false;
}

}  // namespace pelko::platform
