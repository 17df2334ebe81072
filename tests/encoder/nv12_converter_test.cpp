/*
 * Drives Nv12Converter on a platform device and checks the converted bytes, the number of GPU
 * objects built and the errors raised. Frames go through convert and come back as an NV12 texture
 * whose planes the tests read directly. The fixture's video device is taken from the same device
 * as the converter, so its counters and failure switches apply to the converter's own calls. Those
 * switches are shared state: a test arms one after the setup it must not disturb and clears it
 * before it expects success. The last test needs no device and pins the size and duration
 * arithmetic.
 */
#include "replay/encoder/nv12_converter.h"

#include <gtest/gtest.h>

#include "encoder_test_support.h"
#include "replay/encoder/encode_settings.h"
#include "replay/replay_error.h"

namespace pelko::encoder {
namespace {

using platform::GpuError;
using platform::VideoCall;

// Rows are addressed through pitch(), which may exceed 4 * w. Bytes go in B, G, R, A order, so
// pure red is stored as 0, 0, 255, 255.
platform::TexturePtr solid(platform::Device& device, std::uint32_t w, std::uint32_t h, std::uint8_t r,
                           std::uint8_t g, std::uint8_t b) {
  auto texture = device.create_texture({w, h, platform::PixelFormat::Bgra8});
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = texture->plane(0) + y * texture->pitch() + 4 * x;
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  }
  return texture;
}

class Nv12ConverterTest : public ::testing::Test {
 protected:
  platform::DevicePtr device = std::make_shared<platform::Device>();
  std::shared_ptr<platform::VideoDevice> video = platform::VideoDevice::of(device);
};

// The inputs are the output's own size, a larger one of the same 2:1 shape and one of 3:2. A flat
// colour must survive scaling, so one set of reference values holds for all three.
TEST_F(Nv12ConverterTest, ConvertsToLimitedRangeBt601AtEverySize) {
  struct Case {
    std::uint8_t r, g, b;
    int y, u, v;
  };
  // Reference values of BT.601 limited range.
  const Case colours[] = {{0, 0, 0, 16, 128, 128},     {255, 255, 255, 235, 128, 128}, {255, 0, 0, 82, 90, 240},
                          {0, 255, 0, 145, 54, 34},    {0, 0, 255, 41, 240, 110}};
  const EncodeSize inputs[] = {{64, 32}, {100, 50}, {96, 64}};
  for (const Case& c : colours) {
    for (EncodeSize input : inputs) {
      SCOPED_TRACE(::testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b) << " from " << input.width
                                        << "x" << input.height);
      Nv12Converter converter(device, 64, 32, 30);
      auto out = converter.convert(solid(*device, input.width, input.height, c.r, c.g, c.b));
      ASSERT_EQ(out->format(), platform::PixelFormat::Nv12);
      ASSERT_EQ(out->width(), 64u);
      // The offsets are the first and the last luma byte of the 64 × 32 picture. Full red gives 16
      // + 0.257 * 255, about 82; the margin of 2 leaves room for rounding.
      for (std::uint32_t at : {0u, 31u * out->pitch() + 63}) EXPECT_NEAR(out->plane(0)[at], c.y, 2);
      // Chroma has half the resolution both ways, with U and V interleaved: 16 rows of 32 pairs.
      // The last pair starts at byte 62 of row 15, with V at 63.
      for (std::uint32_t at : {0u, 15u * out->pitch() + 62}) {
        EXPECT_NEAR(out->plane(1)[at], c.u, 2);
        EXPECT_NEAR(out->plane(1)[at + 1], c.v, 2);
      }
    }
  }
}

TEST_F(Nv12ConverterTest, AWideCaptureFillsTheWholeOutput) {
  Nv12Converter converter(device, 1920, 1080, 60);
  // 2560 × 1080: left half red, right half blue; the output is squeezed, never letterboxed.
  auto frame = solid(*device, 2560, 1080, 255, 0, 0);
  for (std::uint32_t y = 0; y < 1080; ++y) {
    for (std::uint32_t x = 1280; x < 2560; ++x) {
      std::uint8_t* p = frame->plane(0) + y * frame->pitch() + 4 * x;
      p[0] = 255, p[2] = 0;
    }
  }
  auto out = converter.convert(frame);
  // Rows 0 and 1079 tell squeezing from letterboxing: keeping the shape would give a picture 810
  // rows high between black bars of 135 rows, with luma near 16 here.
  EXPECT_NEAR(out->plane(0)[0], 82, 2);
  EXPECT_NEAR(out->plane(0)[1919], 41, 2);
  EXPECT_NEAR(out->plane(0)[1079 * out->pitch() + 1919], 41, 2);
  // The colour edge at source column 1280 lands at 1280 * 1920 / 2560 = 960. Column 900 comes from
  // about 1200, still red, and 1000 from about 1333, already blue.
  EXPECT_NEAR(out->plane(0)[540 * out->pitch() + 900], 82, 2);
  EXPECT_NEAR(out->plane(0)[540 * out->pitch() + 1000], 41, 2);
}

TEST_F(Nv12ConverterTest, BuildsOncePerSizeAndRateAndCachesOneViewPerTexture) {
  Nv12Converter converter(device, 1280, 720, 30);
  std::vector<platform::TexturePtr> pool;
  for (int i = 0; i < 4; ++i) pool.push_back(testing::bgra_frame(*device, 1920, 1080, i));
  platform::TexturePtr first;
  for (int round = 0; round < 3; ++round) {
    for (auto& texture : pool) {
      auto out = converter.convert(texture);
      if (!first) first = out;
      EXPECT_EQ(out, first) << "one output texture, rewritten every frame";
    }
  }
  // Three rounds over four textures give 12 blits, yet only the first round creates input views.
  // The counters are running totals, so the later checks build on these.
  auto counters = video->counters();
  EXPECT_EQ(counters.processors, 1u);
  EXPECT_EQ(counters.output_views, 1u);
  EXPECT_EQ(counters.input_views, 4u);
  EXPECT_EQ(counters.blts, 12u);

  converter.set_output(1280, 720, 30);
  converter.convert(pool[0]);
  EXPECT_EQ(video->counters().processors, 1u) << "the same size and rate keep the processor";

  converter.set_output(1920, 1080, 60);
  EXPECT_EQ(converter.cached_views(), 0u);
  auto out = converter.convert(pool[0]);
  EXPECT_EQ(out->width(), 1920u);
  EXPECT_EQ(video->counters().processors, 2u);

  // A new captured size (a resized window) rebuilds and empties the cache.
  converter.convert(pool[1]);
  // Two 1920 × 1080 views are cached at this point. The smaller frame must replace both and leave
  // only its own view: 1, not 3.
  auto resized = testing::bgra_frame(*device, 1366, 768, 0);
  converter.convert(resized);
  EXPECT_EQ(video->counters().processors, 3u);
  EXPECT_EQ(converter.cached_views(), 1u);
}

TEST_F(Nv12ConverterTest, ViewsOfTexturesTheCaptureLetGoAreDroppedAndTheCacheIsBounded) {
  Nv12Converter converter(device, 640, 360, 30);
  std::vector<platform::TexturePtr> pool;
  for (int i = 0; i < 4; ++i) {
    pool.push_back(testing::bgra_frame(*device, 640, 360, i));
    converter.convert(pool.back());
  }
  EXPECT_EQ(converter.cached_views(), 4u);
  pool.clear();  // the pool is rebuilt
  auto next = testing::bgra_frame(*device, 640, 360, 9);
  // By the end of this convert the four stale views are gone and the one for next is added;
  // without pruning the count would be 5.
  converter.convert(next);
  EXPECT_EQ(converter.cached_views(), 1u);

  // next is already cached, so seven additions raise the count to 8 and the eighth finds the cache
  // full. The vector keeps all nine textures alive, which rules out expiry as the reason for the
  // drop.
  std::vector<platform::TexturePtr> many{next};
  for (int i = 0; i < 8; ++i) {
    many.push_back(testing::bgra_frame(*device, 640, 360, i));
    converter.convert(many.back());
  }
  EXPECT_EQ(converter.cached_views(), 1u) << "a ninth texture empties the cache first";
}

TEST_F(Nv12ConverterTest, FailuresNameTheirCallAndTheNextFrameTriesAgain) {
  const GpuError error(platform::kErrorInvalidArg, "The parameter is incorrect.");
  const std::string detail = error.what();
  struct Case {
    VideoCall call;
    bool null;
    replay::ReplayError::Kind kind;
    std::string text;
  };
  // The kind follows the stage: setting up the processor and its output gives EncoderInitFailed,
  // while the input view and the blit, which belong to a frame, give EncodeFailed. A null object
  // without an error is a failure too, and its text ends after the colon for lack of detail.
  const Case cases[] = {
      {VideoCall::CreateEnumerator, false, replay::ReplayError::Kind::EncoderInitFailed,
       "Hardware encoder initialization failed: CreateVideoProcessorEnumerator: " + detail},
      {VideoCall::CreateEnumerator, true, replay::ReplayError::Kind::EncoderInitFailed,
       "Hardware encoder initialization failed: CreateVideoProcessorEnumerator: "},
      {VideoCall::CreateProcessor, false, replay::ReplayError::Kind::EncoderInitFailed,
       "Hardware encoder initialization failed: CreateVideoProcessor: " + detail},
      {VideoCall::ResourceCast, false, replay::ReplayError::Kind::EncoderInitFailed,
       "Hardware encoder initialization failed: NV12 ID3D11Resource cast: " + detail},
      {VideoCall::CreateOutputView, false, replay::ReplayError::Kind::EncoderInitFailed,
       "Hardware encoder initialization failed: CreateVideoProcessorOutputView: " + detail},
      {VideoCall::CreateInputView, false, replay::ReplayError::Kind::EncodeFailed,
       "Hardware frame encoding failed: CreateVideoProcessorInputView: " + detail},
      {VideoCall::Blt, false, replay::ReplayError::Kind::EncodeFailed,
       "Hardware frame encoding failed: VideoProcessorBlt failed: " + detail},
  };
  auto frame = testing::bgra_frame(*device, 320, 180, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // With a fresh converter per case the processor has yet to be built, and the switch is armed
    // only after construction, so the failure must come from convert.
    Nv12Converter converter(device, 160, 90, 30);
    if (c.null) {
      video->return_null(c.call, true);
    } else {
      video->fail(c.call, error, 1);
    }
    try {
      converter.convert(frame);
      ADD_FAILURE() << "no failure";
    } catch (const replay::ReplayError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.text(), c.text);
    }
    video->reset_switches();
    EXPECT_EQ(converter.convert(frame)->width(), 160u) << "the next frame converts";
  }

  // Armed only now because frame comes from the same device and had to exist first. The
  // constructor runs outside the try with the switch on, so it must leave creating the NV12
  // texture to the first convert.
  device->fail_texture_creation(GpuError(platform::kErrorOutOfMemory, "Not enough memory resources are available."));
  Nv12Converter converter(device, 160, 90, 30);
  try {
    converter.convert(frame);
    ADD_FAILURE() << "no failure";
  } catch (const replay::ReplayError& e) {
    EXPECT_EQ(e.text(), "Hardware encoder initialization failed: CreateTexture2D NV12 failed: Not enough memory "
                        "resources are available. (0x8007000E)");
  }
  device->fail_texture_creation(std::nullopt);
  device->return_null_textures(true);
  try {
    converter.convert(frame);
    ADD_FAILURE() << "no failure";
  } catch (const replay::ReplayError& e) {
    EXPECT_EQ(e.text(), "Hardware encoder initialization failed: CreateTexture2D NV12 returned null");
  }
  device->return_null_textures(false);

  // A texture of the same size that is not yet cached needs a view, but no new processor.
  converter.convert(frame);
  // ResourceCast covers both the output and the input cast. In the table above it hit the NV12
  // output; with the output already built, the next cast is that of the new input texture, hence a
  // frame error instead of an initialization error.
  video->fail(VideoCall::ResourceCast, error, 1);
  try {
    converter.convert(testing::bgra_frame(*device, 320, 180, 1));
    ADD_FAILURE() << "no failure";
  } catch (const replay::ReplayError& e) {
    EXPECT_EQ(e.text(), "Hardware frame encoding failed: Input ID3D11Resource cast: " + detail);
  }
}

TEST_F(Nv12ConverterTest, ADeviceWithoutTheVideoInterfacesCannotConvert) {
  const GpuError missing(platform::kErrorNoInterface, "No such interface supported");
  const std::string detail = missing.what();
  const std::pair<VideoCall, std::string> cases[] = {
      {VideoCall::ImmediateContext, "GetImmediateContext failed: " + detail},
      {VideoCall::QueryVideoDevice, "ID3D11VideoDevice unsupported: " + detail},
      {VideoCall::QueryVideoContext, "ID3D11VideoContext unsupported: " + detail},
  };
  for (const auto& [call, text] : cases) {
    video->fail(call, missing, 1);
    try {
      // The context and the video interfaces are fetched in the constructor, so a device that
      // lacks them is rejected before a frame is handed over.
      Nv12Converter broken(device, 160, 90, 30);
      ADD_FAILURE() << "no failure: " << text;
    } catch (const replay::ReplayError& e) {
      EXPECT_EQ(e.kind(), replay::ReplayError::Kind::EncoderInitFailed);
      EXPECT_EQ(e.text(), "Hardware encoder initialization failed: " + text);
    }
  }
}

TEST(EncodeSettings, SizesAndTimesFollowTheSettings) {
  struct Case {
    core::Resolution resolution;
    std::optional<EncodeSize> captured;
    EncodeSize expected;
  };
  // Fixed resolutions ignore the captured size; Native follows it and falls back to 1920 × 1080
  // when none is given. Odd sides round down to even, 769 to 768. Short sides are raised to 128
  // separately, so 100 × 50 becomes 128 × 128 and loses its 2:1 shape.
  const Case cases[] = {
      {core::Resolution::P720, EncodeSize{2560, 1440}, {1280, 720}},
      {core::Resolution::P1080, std::nullopt, {1920, 1080}},
      {core::Resolution::P1440, std::nullopt, {2560, 1440}},
      {core::Resolution::P4K, std::nullopt, {3840, 2160}},
      {core::Resolution::Native, std::nullopt, {1920, 1080}},
      {core::Resolution::Native, EncodeSize{2560, 1440}, {2560, 1440}},
      {core::Resolution::Native, EncodeSize{1366, 769}, {1366, 768}},
      {core::Resolution::Native, EncodeSize{100, 50}, {128, 128}},
      {core::Resolution::Native, EncodeSize{5120, 2880}, {3840, 2160}},
      {core::Resolution::Native, EncodeSize{129, 129}, {128, 128}},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_size(c.resolution, c.captured), c.expected);
  // Durations are truncated to whole microseconds: 1,000,000 / 60 is 16,666.67 and yields 16,666.
  EXPECT_EQ(frame_duration_us(core::Framerate::Fps30), 33'333u);
  EXPECT_EQ(frame_duration_us(core::Framerate::Fps60), 16'666u);
  EXPECT_EQ(frame_duration_us(core::Framerate::Fps120), 8'333u);
}

}  // namespace
}  // namespace pelko::encoder
