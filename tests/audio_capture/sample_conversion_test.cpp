#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/fake/audio/fake_audio.h"
#include "replay/audio_capture/sample_conversion.h"
#include "replay/audio_capture/sample_queue.h"

namespace pelko::audio_capture {
namespace {

using platform::WaveFormat;

template <class T>
std::vector<std::byte> bytes_of(const std::vector<T>& values) {
  std::vector<std::byte> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

std::vector<float> convert(const std::vector<std::byte>& data, std::uint32_t frames, const CaptureFormat& format,
                           std::uint32_t flags = 0) {
  std::vector<float> converted, out;
  platform::CapturePacket packet{data.empty() ? nullptr : data.data(), frames, flags};
  convert_packet(packet, format, converted, out);
  return out;
}

TEST(SampleConversion, EachLayoutBecomesStereoFloat) {
  struct Case {
    const char* name;
    CaptureFormat format;
    std::vector<std::byte> data;
    std::uint32_t frames;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"float stereo is copied", {48000, 2, 32, true}, bytes_of<float>({0.25F, -0.5F, 1.5F, 0.0F}), 2,
       {0.25F, -0.5F, 1.5F, 0.0F}},
      {"float mono on both sides", {48000, 1, 32, true}, bytes_of<float>({0.5F, -0.25F}), 2,
       {0.5F, 0.5F, -0.25F, -0.25F}},
      {"float 6 channels keeps the first two", {48000, 6, 32, true},
       bytes_of<float>({0.1F, 0.2F, 0.3F, 0.4F, 0.5F, 0.6F}), 1, {0.1F, 0.2F}},
      {"16-bit mono", {48000, 1, 16, false}, bytes_of<std::int16_t>({16384, -32768}), 2,
       {0.5F, 0.5F, -1.0F, -1.0F}},
      {"16-bit stereo", {48000, 2, 16, false}, bytes_of<std::int16_t>({8192, -8192}), 1, {0.25F, -0.25F}},
      {"32-bit integer stereo", {48000, 2, 32, false}, bytes_of<std::int32_t>({1 << 30, -(1 << 29)}), 1,
       {0.5F, -0.25F}},
      {"24-bit gives nothing", {48000, 2, 24, false}, std::vector<std::byte>(6), 1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert(c.data, c.frames, c.format), c.expected) << c.name;
  }
}

TEST(SampleConversion, SilentOrNullPacketsBecomeZerosAtTheMixRate) {
  struct Case {
    CaptureFormat format;
    std::uint32_t frames;
    bool null_data;
    std::size_t expected_frames;
  };
  const Case cases[] = {
      {{44100, 2, 16, false}, 441, false, 480},
      {{48000, 2, 32, true}, 100, true, 100},
      {{96000, 2, 32, true}, 1, false, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::byte> data(c.null_data ? 0 : c.frames * c.format.channels * c.format.bits_per_sample / 8,
                                std::byte{0x7F});
    auto out = convert(data, c.frames, c.format, c.null_data ? 0 : platform::kBufferFlagSilent);
    EXPECT_EQ(out, std::vector<float>(c.expected_frames * 2, 0.0F)) << c.format.sample_rate;
  }
}

TEST(SampleConversion, ResamplesEachPacketLinearly) {
  // A ramp at 44.1 kHz: 480 frames become floor(480 * 48000 / 44100) = 522, interpolated between
  // neighbours and starting afresh at the packet's first frame.
  std::vector<float> ramp;
  for (int i = 0; i < 480; ++i) ramp.insert(ramp.end(), {static_cast<float>(i), -static_cast<float>(i)});
  auto out = convert(bytes_of(ramp), 480, {44100, 2, 32, true});
  ASSERT_EQ(out.size(), 522U * 2);
  const double step = 480.0 / 522.0;
  for (std::size_t i : {0UL, 1UL, 100UL, 521UL}) {
    double pos = std::min(static_cast<double>(i) * step, 479.0);  // never past the last input frame
    EXPECT_NEAR(out[i * 2], pos, 1e-3) << i;
    EXPECT_NEAR(out[i * 2 + 1], -pos, 1e-3) << i;
  }
  // Fewer than one output frame still gives one.
  EXPECT_EQ(convert(bytes_of<float>({0.5F, 0.25F}), 1, {96000, 2, 32, true}), (std::vector<float>{0.5F, 0.25F}));
}

TEST(CaptureFormat, FollowsTheMixFormat) {
  struct Case {
    WaveFormat mix;
    CaptureFormat expected;
  };
  const Case cases[] = {
      {{WaveFormat::kTagPcm, 2, 44100, 16, false}, {44100, 2, 16, false}},
      {{WaveFormat::kTagIeeeFloat, 6, 48000, 32, false}, {48000, 6, 32, true}},
      {{WaveFormat::kTagExtensible, 2, 48000, 32, true}, {48000, 2, 32, true}},
      {{WaveFormat::kTagExtensible, 2, 48000, 32, false}, {48000, 2, 32, false}},
      {{0x55, 2, 48000, 32, false}, {48000, 2, 32, true}},
      {{0x55, 2, 48000, 16, false}, {48000, 2, 16, false}},
      {{WaveFormat::kTagPcm, 0, 4000, 8, false}, {8000, 1, 16, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(capture_format_from(c.mix), c.expected) << c.mix.format_tag;
}

TEST(CaptureFormat, NormalizesDeviceIds) {
  using Id = std::optional<std::string>;
  const std::pair<Id, Id> cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},          {"  Default \t", std::nullopt},
      {"DEFAULT", std::nullopt},    {" pelko_out ", "pelko_out"}, {"defaults", "defaults"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(normalize_device_id(in), expected) << in.value_or("<none>");
}

TEST(SampleQueue, CapsAtHalfASecondWithoutCuttingChunks) {
  struct Case {
    std::size_t held;
    std::size_t chunk;
    std::size_t expected;
    float expected_front;
  };
  // Queued samples are numbered so the test sees which ones were dropped.
  const Case cases[] = {
      {47000, 2000, 48000, 1000.0F},  // the 1,000 oldest go
      {10000, 50000, 50000, -1.0F},   // a chunk longer than the cap empties the queue first
      {46000, 2000, 48000, 0.0F},     // exactly at the cap: nothing goes
      {47999, 3, 48000, 2.0F},        // 48,002 over the cap: the two oldest go
  };
  for (const auto& c : cases) {
    SampleQueue queue;
    std::vector<float> held(c.held);
    for (std::size_t i = 0; i < held.size(); ++i) held[i] = static_cast<float>(i);
    queue.append(held);
    queue.append(std::vector<float>(c.chunk, -1.0F));
    EXPECT_EQ(queue.size(), c.expected) << c.held << "+" << c.chunk;
    std::vector<float> front(1, 0.0F);
    queue.mix_source_into(front, 1.0F);
    EXPECT_EQ(front[0], c.expected_front) << c.held << "+" << c.chunk;
  }
}

TEST(SampleQueue, MixesOneBlockWithItsGain) {
  struct Case {
    std::size_t held;
    float gain;
    std::size_t taken;
    float mixed;
  };
  const Case cases[] = {{3000, 2.0F, 2048, 1.0F}, {100, 1.0F, 100, 0.5F}, {3000, 0.00005F, 2048, 0.0F}};
  for (const auto& c : cases) {
    SampleQueue queue;
    queue.append(std::vector<float>(c.held, 0.5F));
    std::vector<float> mix(2048, 0.0F);
    EXPECT_EQ(queue.mix_source_into(mix, c.gain), c.taken);
    EXPECT_EQ(queue.size(), c.held - c.taken);
    EXPECT_FLOAT_EQ(mix[0], c.mixed);
    EXPECT_EQ(mix[2047], c.taken == 2048 ? c.mixed : 0.0F) << "a short queue fills only the block's beginning";
  }
}

class PushConvertedSamples : public ::testing::Test {
 protected:
  void SetUp() override {
    audio.add_endpoint({.id = "out", .name = "Out"});
    std::unique_ptr<platform::DeviceEnumerator> enumerator;
    std::unique_ptr<platform::AudioEndpoint> endpoint;
    ASSERT_TRUE(audio.create_device_enumerator(enumerator).succeeded());
    ASSERT_TRUE(enumerator->endpoint("out", endpoint).succeeded());
    ASSERT_TRUE(endpoint->activate_client(client).succeeded());
    ASSERT_TRUE(client->initialize(platform::kStreamFlagLoopback, 1'000'000, WaveFormat{}).succeeded());
    ASSERT_TRUE(client->capture_client(capture).succeeded());
  }
  std::optional<std::string> push() {
    return push_converted_samples(*capture, {48000, 2, 32, true}, converted, output, queue);
  }

  platform::fake::FakeAudioSystem audio;
  std::unique_ptr<platform::AudioClient> client;
  std::unique_ptr<platform::AudioCaptureClient> capture;
  std::vector<float> converted, output;
  SampleQueue queue;
};

TEST_F(PushConvertedSamples, DrainsEveryWaitingPacket) {
  audio.feed("out", {bytes_of<float>({0.1F, 0.2F}), 1, 0});
  audio.feed("out", {{}, 0, 0});  // an empty packet is released and skipped
  audio.feed("out", {{}, 3, platform::kBufferFlagSilent});
  EXPECT_EQ(push(), std::nullopt);
  EXPECT_EQ(queue.size(), 2U + 6U);
  EXPECT_EQ(push(), std::nullopt) << "nothing waiting is no error";
}

TEST_F(PushConvertedSamples, ABrokenStreamIsAnErrorNotSilence) {
  audio.remove_endpoint("out");
  auto error = push();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "GetNextPacketSize: the endpoint was removed (0x88890004)");
}

}  // namespace
}  // namespace pelko::audio_capture
