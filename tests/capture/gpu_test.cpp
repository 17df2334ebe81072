/*
 * Pins down how textures lay out their memory and how a device creates, copies and guards them,
 * using plain CPU memory the tests can read through plane(). The texture tests go from a
 * TextureDesc to pitch, plane offsets and byte size. The device tests create textures through
 * Device, copy between them and then read the bytes back. Failure switches and thread protection
 * are state of one Device, so each device test builds its own.
 */
#include "platform/gpu.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace pelko::platform {
namespace {

TextureDesc bgra(std::uint32_t w, std::uint32_t h) { return {w, h, PixelFormat::Bgra8}; }

TEST(GpuTexture, PlanesFollowTheFormat) {
  struct Case {
    TextureDesc desc;
    int planes;
    std::uint32_t pitch;
    std::uint32_t rows1;
    std::size_t bytes;
  };
  // In Nv12 the second plane has half the rows at the same pitch: 6x4 gives 6 * 4 = 24 bytes, then
  // 6 * 2 = 12 more, 36 in all. Bgra8 takes 4 bytes a pixel, so 6 wide is a pitch of 24.
  const Case cases[] = {
      {bgra(6, 4), 1, 24, 0, 96},
      {{6, 4, PixelFormat::Nv12}, 2, 6, 2, 36},
      {{1920, 1080, PixelFormat::Nv12}, 2, 1920, 540, 1920 * 1620},
  };
  for (const auto& c : cases) {
    Texture t(c.desc);
    EXPECT_EQ(t.plane_count(), c.planes);
    EXPECT_EQ(t.pitch(), c.pitch);
    EXPECT_EQ(t.plane_rows(0), c.desc.height);
    if (c.planes == 2) {
      EXPECT_EQ(t.plane_rows(1), c.rows1);
      EXPECT_EQ(t.plane(1), t.plane(0) + std::size_t{c.pitch} * c.desc.height);
    }
    EXPECT_EQ(t.byte_size(), c.bytes);
  }
}

TEST(GpuTexture, RejectsSizesTheFormatCannotHold) {
  // Zero sizes fail for either format, while an odd width or height fails for Nv12 because its
  // second plane is subsampled by two both ways.
  const TextureDesc bad[] = {bgra(0, 4), bgra(4, 0), {5, 4, PixelFormat::Nv12}, {4, 3, PixelFormat::Nv12},
                             bgra(20000, 4)};
  Device device;
  for (const auto& d : bad) EXPECT_THROW(device.create_texture(d), std::invalid_argument);
}

TEST(GpuTexture, IdsAreUniqueEvenWhenMemoryIsReused) {
  Device device;
  std::set<std::uint64_t> ids;
  for (int i = 0; i < 100; ++i) {
    auto t = device.create_texture(bgra(64, 64));  // freed each round, so the allocator may hand back the same block
    // insert() reports false for an id seen before, even if that texture is long gone.
    EXPECT_TRUE(ids.insert(t->id()).second);
  }
  EXPECT_EQ(device.textures_created(), 100u);
}

TEST(GpuDevice, CopyResourceCopiesPixelsAcrossPitchesAndIgnoresMismatches) {
  Device device;
  auto src_storage = std::make_shared<std::vector<std::uint8_t>>(32 * 2, 0);  // pitch 32 for 4 px wide
  for (int i = 0; i < 16; ++i) (*src_storage)[i] = std::uint8_t(i + 1);
  // Bytes 16 to 31 stay zero as row padding, so a copy that ignored the pitch would leave 0
  // instead of 100 at dst byte 16.
  for (int i = 0; i < 16; ++i) (*src_storage)[32 + i] = std::uint8_t(100 + i);
  Texture src(bgra(4, 2), src_storage->data(), 32, src_storage);
  auto dst = device.create_texture(bgra(4, 2));
  ASSERT_TRUE(device.copy_resource(*dst, src));
  EXPECT_EQ(dst->plane(0)[0], 1);
  EXPECT_EQ(dst->plane(0)[15], 16);
  EXPECT_EQ(dst->plane(0)[16], 100);  // second row lands right after the first in tight storage
  EXPECT_EQ(dst->plane(0)[31], 115);

  // Same width but other height, then same size but other format: both are refused by return
  // value, not by an exception.
  auto other = device.create_texture(bgra(4, 4));
  EXPECT_FALSE(device.copy_resource(*other, src));
  auto nv12 = device.create_texture({4, 2, PixelFormat::Nv12});
  EXPECT_FALSE(device.copy_resource(*nv12, src));
}

TEST(GpuDevice, FailureSwitchesReportLikeTheDevice) {
  Device device;
  device.fail_texture_creation(GpuError(kErrorOutOfMemory, "Not enough memory resources are available"));
  try {
    device.create_texture(bgra(8, 8));
    FAIL() << "expected a failure";
  } catch (const GpuError& e) {
    EXPECT_EQ(e.code(), kErrorOutOfMemory);
    EXPECT_STREQ(e.what(), "Not enough memory resources are available (0x8007000E)");
  }
  // The armed failure has to be cleared first, or creation would go on throwing instead of
  // returning null.
  device.fail_texture_creation(std::nullopt);
  device.return_null_textures(true);
  EXPECT_EQ(device.create_texture(bgra(8, 8)), nullptr);

  // The call returns the previous setting, so the first gives false and the second true.
  EXPECT_FALSE(device.set_multithread_protected(true));
  EXPECT_TRUE(device.set_multithread_protected(true));
  device.remove_multithread_interface();
  EXPECT_THROW(device.set_multithread_protected(true), GpuError);
}

TEST(GpuDevice, ProtectedCopiesWaitForTheDeviceLock) {
  Device device;
  device.set_multithread_protected(true);
  auto a = device.create_texture(bgra(2, 2));
  auto b = device.create_texture(bgra(2, 2));
  a->plane(0)[0] = 7;
  std::atomic<bool> copied{false};
  // Declared outside the block because the join must come after the lock is released; joining
  // while holding it would wait forever on a copier that waits for the lock.
  std::thread copier;
  {
    auto held = device.lock();
    copier = std::thread([&] {
      device.copy_resource(*b, *a);
      copied = true;
    });
    // If the thread starts late the check below still holds, so a slow machine cannot make it
    // fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(copied.load());
  }
  copier.join();
  EXPECT_TRUE(copied.load());
  EXPECT_EQ(b->plane(0)[0], 7);
}

}  // namespace
}  // namespace pelko::platform
