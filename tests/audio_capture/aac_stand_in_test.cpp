// The AAC encoder on this platform's media framework, checked by decoding its frames again.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

#include "aac_decode.h"
#include "platform/aac_transform.h"
#include "replay/audio_capture/aac_encoder.h"

namespace pelko::audio_capture {
namespace {

TEST(AacStandIn, AcceptsTheFourTiersOnly) {
  for (std::uint32_t tier : {96000U, 128000U, 160000U, 192000U}) {
    AacEncoder encoder;
    EXPECT_EQ(create_aac_encoder(platform::media_framework(), tier, encoder), std::nullopt) << tier;
    EXPECT_EQ(encoder.out_buffer_size, 4096U);
  }
  AacEncoder encoder;
  auto error = create_aac_encoder(platform::media_framework(), 100000, encoder);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "AAC SetOutputType: The data specified for the media type is invalid, inconsistent, or not "
                    "supported by this object. (0xC00D36B4)");
}

TEST(AacStandIn, EncodesAToneWithTheBlockTimes) {
  AacEncoder encoder;
  ASSERT_EQ(create_aac_encoder(platform::media_framework(), 192000, encoder), std::nullopt);
  std::vector<replay::AudioPacket> all;
  std::vector<replay::AudioPacket> packets;
  std::array<std::int16_t, kBlockSamples> pcm{};
  std::size_t sample = 0;
  for (std::uint64_t n = 0; n < 50; ++n) {
    for (std::size_t f = 0; f < kBlockFrames; ++f, ++sample) {
      auto v = static_cast<std::int16_t>(16384 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(sample) / 48000));
      pcm[f * 2] = pcm[f * 2 + 1] = v;
    }
    ASSERT_EQ(encode_block(encoder, pcm, n * 1'024'000'000 / 48'000, packets), std::nullopt);
    if (n == 0) {
      EXPECT_TRUE(packets.empty()) << "the encoder's delay: the first block gives no frame yet";
    }
    all.insert(all.end(), packets.begin(), packets.end());
  }
  ASSERT_GE(all.size(), 48U);
  // The first frame is the encoder's priming and decodes to the moment before the first block
  // (clamped at 0); every later frame carries the time of the block it decodes to.
  EXPECT_EQ(all[0].pts_us, 0U);
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i].pts_us, (i - 1) * 1'024'000'000 / 48'000) << "frame " << i << " carries its block's time";
    EXPECT_EQ(all[i].duration, 1024U);
  }
  // A 0.5 full-scale sine has an RMS of 0.354.
  EXPECT_NEAR(testing::decoded_rms(all, 4), 0.5 / std::numbers::sqrt2, 0.02);
  end_aac_encoder(encoder);
}

}  // namespace
}  // namespace pelko::audio_capture
